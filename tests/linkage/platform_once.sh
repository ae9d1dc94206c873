#!/bin/sh
# Checks that no program or library carries a copy of the platform's code of its own:
# platform_once.sh NM libpelorin_platform.so FILE... fails when a FILE defines one of the
# functions or variables that libpelorin_platform.so exports, or when a FILE that is
# marked "uses:FILE" takes none from it.
set -eu
nm=$1
platform=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$nm" -D --defined-only "$platform" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u > "$work/platform"
if [ ! -s "$work/platform" ]; then
    echo "$platform exports nothing"
    exit 1
fi

status=0
for entry in "$@"; do
    case $entry in
        uses:*) file=${entry#uses:}; uses=1 ;;
        *) file=$entry; uses=0 ;;
    esac
    # Strong definitions only: inline functions of the platform's headers are weak.
    "$nm" --defined-only "$file" | awk 'NF == 3 && $2 ~ /^[TtDdBbRr]$/ { print $3 }' | sort -u > "$work/own"
    if [ ! -s "$work/own" ]; then
        echo "$file: no symbol table to check"
        status=1
        continue
    fi
    comm -12 "$work/platform" "$work/own" > "$work/both"
    if [ -s "$work/both" ]; then
        echo "$file holds its own copy of $(wc -l < "$work/both") platform symbols, among them:"
        head -n 5 "$work/both" | c++filt
        status=1
    fi
    if [ "$uses" = 1 ]; then
        "$nm" -D --undefined-only "$file" | awk '{ print $NF }' | sed 's/@.*//' | sort -u > "$work/taken"
        if [ -z "$(comm -12 "$work/platform" "$work/taken")" ]; then
            echo "$file takes nothing from $platform"
            status=1
        fi
    fi
done
[ "$status" = 0 ] && echo "the platform's code is in $platform alone"
exit "$status"
