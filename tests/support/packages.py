#!/usr/bin/python3
"""Makes the update packages the helper's tests install, signed at run time
with throw-away keys (nothing secret lives in the repository).

Run:  /usr/bin/python3 packages.py DIR

Writes into DIR (which must exist):
  trusted.key / trusted.fpr   the trusted key (binary public key) and its
                              40-digit fingerprint; foreign.fpr likewise
                              for a second, untrusted key;
  good.deb        signed by the trusted key (_gpgorigin over debian-binary,
                  control.tar.gz and data.tar.gz, as debsigs lays it out);
  unsigned.deb    the same without _gpgorigin;
  foreign.deb     signed by the foreign key;
  tampered.deb    good.deb with one byte of data.tar.gz changed;
  extra.deb       good.deb with an unknown member added;
  duplicate.deb   good.deb with data.tar.gz given twice;
  twosigs.deb     the foreign key's _gpgorigin, then the trusted one's;
  good.rpm, unsigned.rpm, foreign.rpm   the same for rpm (only when
                  rpmbuild and rpmsign are installed).
Every tool is called by its absolute path, so the recording stand-ins on
PATH are never involved; the gpg agents it starts are stopped again.
"""

import os
import shutil
import subprocess
import sys
import tarfile
import io

GPG = "/usr/bin/gpg"


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, **kwargs)


def make_key(home, name):
    os.makedirs(home, mode=0o700, exist_ok=True)
    run([GPG, "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
         "--quick-gen-key", "%s <%s@example.invalid>" % (name, name), "rsa2048", "sign", "never"])
    out = run([GPG, "--homedir", home, "--batch", "--with-colons", "--list-keys"], text=True).stdout
    fpr = [line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:")][0]
    key = run([GPG, "--homedir", home, "--batch", "--export", fpr]).stdout
    return fpr, key


def stop_agent(home):
    subprocess.run(["/usr/bin/gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)


def tar_gz(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def ar(members):
    out = bytearray(b"!<arch>\n")
    for name, data in members:
        header = "%-16s%-12s%-6s%-6s%-8s%-10s`\n" % (name, "0", "0", "0", "100644", len(data))
        out += header.encode()
        out += data
        if len(data) % 2:
            out += b"\n"
    return bytes(out)


def detach_sign(home, fpr, data):
    return run([GPG, "--homedir", home, "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                "--local-user", fpr, "--detach-sign", "--output", "-"], input=data).stdout


def make_debs(folder, trusted, foreign):
    debian_binary = b"2.0\n"
    control = tar_gz([("./control", b"Package: vlmtest\nVersion: 1.0\nArchitecture: all\n"
                      b"Maintainer: Test <t@example.invalid>\nDescription: test package\n")])
    data = tar_gz([("./opt/vlmtest/README", b"test\n")])
    signed = debian_binary + control + data
    good_sig = detach_sign(trusted[0], trusted[1], signed)
    foreign_sig = detach_sign(foreign[0], foreign[1], signed)
    base = [("debian-binary", debian_binary), ("control.tar.gz", control), ("data.tar.gz", data)]
    tampered = bytearray(data)
    tampered[len(tampered) // 2] ^= 0x01
    variants = {
        "good.deb": base + [("_gpgorigin", good_sig)],
        "unsigned.deb": base,
        "foreign.deb": base + [("_gpgorigin", foreign_sig)],
        "tampered.deb": base[:2] + [("data.tar.gz", bytes(tampered)), ("_gpgorigin", good_sig)],
        "extra.deb": base + [("_gpgorigin", good_sig), ("postinst-extra", b"#!/bin/sh\n")],
        "duplicate.deb": base + [("data.tar.gz", data), ("_gpgorigin", good_sig)],
        "twosigs.deb": base + [("_gpgorigin", foreign_sig), ("_gpgorigin", good_sig)],
    }
    for name, members in variants.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(ar(members))


RECIPE = """Name: vlmtest
Version: 1.0
Release: 1
Summary: test package
License: none
BuildArch: noarch
%description
test package
%files
"""


def make_rpms(folder, trusted, foreign):
    if not (os.path.exists("/usr/bin/rpmbuild") and os.path.exists("/usr/bin/rpmsign")):
        return
    top = os.path.join(folder, "rpmbuild")
    os.makedirs(top)
    recipe = os.path.join(top, "vlmtest.recipe")
    with open(recipe, "w") as f:
        f.write(RECIPE)
    run(["/usr/bin/rpmbuild", "-bb", "--nodeps", "--define", "_topdir " + top, recipe])
    built = os.path.join(top, "RPMS", "noarch", "vlmtest-1.0-1.noarch.rpm")
    shutil.copy(built, os.path.join(folder, "unsigned.rpm"))
    for name, (home, fpr) in (("good.rpm", trusted), ("foreign.rpm", foreign)):
        target = os.path.join(folder, name)
        shutil.copy(built, target)
        run(["/usr/bin/rpmsign", "--addsign", "--define", "_gpg_name " + fpr, "--define", "_gpg_path " + home,
             "--define", "__gpg " + GPG, target])
    shutil.rmtree(top)


def main():
    folder = os.path.abspath(sys.argv[1])
    trusted_home = os.path.join(folder, "gnupg-trusted")
    foreign_home = os.path.join(folder, "gnupg-foreign")
    try:
        trusted_fpr, trusted_key = make_key(trusted_home, "trusted")
        foreign_fpr, _ = make_key(foreign_home, "foreign")
        with open(os.path.join(folder, "trusted.key"), "wb") as f:
            f.write(trusted_key)
        for name, fpr in (("trusted.fpr", trusted_fpr), ("foreign.fpr", foreign_fpr)):
            with open(os.path.join(folder, name), "w") as f:
                f.write(fpr)
        trusted = (trusted_home, trusted_fpr)
        foreign = (foreign_home, foreign_fpr)
        make_debs(folder, trusted, foreign)
        make_rpms(folder, trusted, foreign)
    finally:
        stop_agent(trusted_home)
        stop_agent(foreign_home)
        shutil.rmtree(trusted_home, ignore_errors=True)
        shutil.rmtree(foreign_home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
