#!/usr/bin/env bash
# Refuses an include of a project folder that the including folder's library
# does not link. The table comes from the build (generated/layering.txt): one
# line per folder, the folder first, then the folders it may include.
# Tests in tests/<folder> may include what that folder may, and tests/support;
# the support library's own sources link only common.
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
        top=${target%/*}
        [[ "$top" == "$target" ]] && continue  # generated headers
        [[ "$top" == tests/* ]] && top=tests/${top#tests/}
        if [[ " $may " != *" ${top} "* ]]; then
            echo "${file#"$src"/}: includes \"$target\", but its folder does not link ${top}" >&2
            bad=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

for folder in "${!allowed[@]}"; do
    [[ "$folder" == tests/support ]] && continue
    for file in "$src/$folder"/*.h "$src/$folder"/*.cpp; do
        [[ -e "$file" ]] && check_file "$file" "${allowed[$folder]}"
    done
    for file in "$src/tests/$folder"/*.h "$src/tests/$folder"/*.cpp; do
        [[ -e "$file" ]] && check_file "$file" "${allowed[$folder]} tests/$folder tests/support"
    done
done
for file in "$src/tests/support"/*.cpp; do
    [[ -e "$file" ]] && check_file "$file" "${allowed[tests/support]}"
done

if ((bad)); then
    echo "layering check failed" >&2
    exit 1
fi
echo "layering check passed: every include stays within the folders its library links"
