#!/usr/bin/env bash
# Builds the deken packages of one build folder, as deken itself makes
# them: <name>.dek (a zip of the installed kestrum/ folder), the Sources
# package (the files git tracks), and beside each a .sha256 (the bare hex
# digest) and a .txt objects list (name, tab, one-line description).
#
#   deken.sh <source dir> <build dir> <package file> <version> <classes> <all classes>
#
# <classes> are those compiled into this build, <all classes> those of the
# source tree, each as a CMake list ("a;b;c"). The same source gives the
# same bytes: every file gets one fixed time (SOURCE_DATE_EPOCH, or
# 2026-01-01 00:00 UTC), normalised permissions, and a place in byte order
# of its name; zip stores no owner or extra attributes (-X), no folder
# entries (-D), and its local times in UTC.
set -euo pipefail
src=$1 build=$2 package=$3 version=$4
IFS=';' read -r -a classes <<<"$5"
IFS=';' read -r -a allClasses <<<"$6"
epoch=${SOURCE_DATE_EPOCH:-1767225600}

# The DESCRIPTION line of a help patch's META, as deken reads it.
description()
{
    local d
    d=$(tr '\n' ' ' <"$1" | tr -s ' ' |
        grep -o '#X text [0-9-]* [0-9-]* DESCRIPTION [^;]*' | head -n 1 |
        sed -e 's/^#X text [0-9-]* [0-9-]* DESCRIPTION //' -e 's/, f [0-9]* *$//' \
            -e 's/ *$//' -e 's/\\,/,/g' -e 's/\\\$/$/g') || true
    [ -n "$d" ] || { echo "deken: no DESCRIPTION in $1" >&2; exit 1; }
    printf '%s' "$d"
}

# pack <stage dir holding kestrum/> <package file> <help dir> <classes...>
pack()
{
    local stage=$1 out=$2 help=$3
    shift 3
    chmod -R u=rwX,go=rX "$stage"
    find "$stage" -exec touch -h -d "@$epoch" {} +
    rm -f "$out" "$out.sha256" "$out.txt" "$build/deken-package.zip"
    (cd "$stage" && find kestrum -type f | LC_ALL=C sort |
        TZ=UTC zip -X -D -q -@ "$build/deken-package.zip")
    mv "$build/deken-package.zip" "$out"
    sha256sum "$out" | cut -c1-64 | tr -d '\n' >"$out.sha256"
    : >"$out.txt"
    for c in "$@"; do
        printf '%s\t%s\n' "$c" "$(description "$help/$c-help.pd")" >>"$out.txt"
    done
    echo "built $out"
}

# The binary package: what cmake --install lays out.
stage=$build/deken-stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
pack "$stage" "$build/$package" "$stage/kestrum/help" "${classes[@]}"

# The Sources package: the tracked files as they are in the source folder.
if files=$(git -C "$src" ls-files 2>/dev/null) && [ -n "$files" ]; then
    stage=$build/deken-sources
    rm -rf "$stage"
    mkdir -p "$stage/kestrum"
    while IFS= read -r f; do
        [ -f "$src/$f" ] || continue  # deleted in the working tree
        mkdir -p "$stage/kestrum/$(dirname "$f")"
        cp -P "$src/$f" "$stage/kestrum/$f"
    done <<<"$files"
    pack "$stage" "$build/kestrum[v$version](Sources).dek" "$stage/kestrum/help" "${allClasses[@]}"
else
    echo "deken: $src is not a git checkout; no Sources package" >&2
fi
