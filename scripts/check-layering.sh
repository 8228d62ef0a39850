#!/usr/bin/env bash
# Refuses an include of a project folder that the including folder's library
# does not link. The table comes from the build (generated/layering.txt): one
# line per folder, the folder first, then the folders it may include.
# A folder's sub-folders belong to its library, and tests/<folder> mirrors
# them. Tests in tests/<folder> may include what that folder may, and
# tests/support; the support library's own sources link only common.
# Usage: check-layering.sh SOURCE_DIR LAYERING_TABLE
set -euo pipefail
src=${1:?source folder}
table=${2:?layering table}

declare -A allowed
while read -r folder rest; do
    [[ -n "$folder" ]] && allowed[$folder]="$folder $rest"
done <"$table"
allowed[tests/support]="common tests/support"

bad=0
check_file() {  # file, allowed folders
    local file=$1 may=$2 target top
    while IFS= read -r target; do
        [[ "$target" != */* ]] && continue  # generated headers
        top=${target%%/*}
        if [[ "$top" == tests ]]; then
            top=${target#tests/}
            top=tests/${top%%/*}
        fi
        if [[ " $may " != *" ${top} "* ]]; then
            echo "${file#"$src"/}: includes \"$target\", but its folder does not link ${top}" >&2
            bad=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

for folder in "${!allowed[@]}"; do
    [[ "$folder" == tests/support ]] && continue
    while IFS= read -r -d '' file; do
        check_file "$file" "${allowed[$folder]}"
    done < <(find "$src/$folder" \( -name '*.h' -o -name '*.cpp' \) -print0)
    [[ -d "$src/tests/$folder" ]] || continue
    while IFS= read -r -d '' file; do
        check_file "$file" "${allowed[$folder]} tests/$folder tests/support"
    done < <(find "$src/tests/$folder" \( -name '*.h' -o -name '*.cpp' \) -print0)
done
# A sub-folder may use what the top of its folder holds, but only where that
# file does not include the sub-folder back: the top builds on its parts,
# not the other way round.
check_back_includes() {  # folder
    local folder=$1 file sub target
    while IFS= read -r -d '' file; do
        sub=${file#"$src/$folder"/}
        sub=${sub%%/*}
        while IFS= read -r target; do
            [[ "$target" == "$folder"/* && "${target#"$folder"/}" != */* ]] || continue
            [[ -f "$src/$target" ]] || continue
            if grep -Eq "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$folder/$sub/" "$src/$target"; then
                echo "${file#"$src"/}: includes \"$target\", which includes $folder/$sub back" >&2
                bad=1
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done < <(find "$src/$folder" -mindepth 2 \( -name '*.h' -o -name '*.cpp' \) -print0)
}
# The folders held to it so far (session/'s handshake family still leans on
# the session that includes it).
for folder in agent; do
    check_back_includes "$folder"
done

for file in "$src/tests/support"/*.cpp; do
    [[ -e "$file" ]] && check_file "$file" "${allowed[tests/support]}"
done

if ((bad)); then
    echo "layering check failed" >&2
    exit 1
fi
echo "layering check passed: every include stays within the folders its library links"
