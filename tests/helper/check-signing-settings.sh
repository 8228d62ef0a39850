#!/bin/sh
# The configure-time check of the two package-signing settings
# (cmake/VlmSigningKeyCheck.cmake, run on its own with cmake -P): a pair that
# belongs together passes, and every kind of wrong value stops with a
# message. A throw-away key is made in a private gpg home.
set -eu
src=$1
work=$(mktemp -d)
home=$work/gnupg
cleanup() {
    gpgconf --homedir "$home" --kill gpg-agent >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -m 700 "$home"
gpg --homedir "$home" --batch --pinentry-mode loopback --passphrase '' \
    --quick-gen-key 'check <check@example.invalid>' ed25519 sign never >/dev/null 2>&1
fpr=$(gpg --homedir "$home" --batch --with-colons --list-keys 2>/dev/null | sed -n 's/^fpr:*\([0-9A-F]*\):.*/\1/p' | head -n1)
key=$(gpg --homedir "$home" --batch --export "$fpr" | base64 -w0)
lower=$(printf '%s' "$fpr" | tr 'A-F' 'a-f')
# The same key's fingerprint with its last digit changed.
last=$(printf '%s' "$fpr" | cut -c40)
if [ "$last" = 0 ]; then other=1; else other=0; fi
wrong=$(printf '%s' "$fpr" | cut -c1-39)$other

failures=0
check() {
    expected=$1 pattern=$2 fingerprint=$3 value=$4
    if out=$(cmake -DVLM_PACKAGE_SIGNING_FINGERPRINT="$fingerprint" -DVLM_PACKAGE_SIGNING_KEY="$value" \
            -DVLM_SIGNING_CHECK_DIR="$work/check" -P "$src/cmake/VlmSigningKeyCheck.cmake" 2>&1); then
        result=pass
    else
        result=fail
    fi
    if [ "$result" != "$expected" ]; then
        echo "expected $expected, got $result for fingerprint '$fingerprint': $out" >&2
        failures=$((failures + 1))
    elif [ "$expected" = fail ] && ! printf '%s' "$out" | tr -s '\n ' '  ' | grep -q -- "$pattern"; then
        echo "no message '$pattern' for fingerprint '$fingerprint': $out" >&2
        failures=$((failures + 1))
    fi
}

check pass '' "$fpr" "$key"
check pass '' "$lower" "$key"
check pass '' '' ''
check fail 'is the key' "$wrong" "$key"
check fail 'has 39 hex digits, not 40' "$(printf '%s' "$fpr" | cut -c1-39)" "$key"
check fail 'has 41 hex digits, not 40' "${fpr}0" "$key"
check fail 'is not 40 hex digits (it holds other characters' "$(printf '%s' "$fpr" | cut -c1-39)G" "$key"
check fail 'is not 40 hex digits (it holds other characters' '' "$key"
check fail 'is empty' "$fpr" ''
check fail 'not Base64' "$fpr" 'not base64!'
check fail 'gpg can read' "$fpr" 'AAAAAAAA'
[ "$failures" -eq 0 ]
echo "signing settings checked"
