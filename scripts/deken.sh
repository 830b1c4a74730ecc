#!/usr/bin/env bash
# Builds the deken packages of one build folder, as deken itself makes
# them: <name>.dek (a zip of the installed kestrum/ folder), the Sources
# package (the files git tracks), and beside each a .sha256 (the bare hex
# digest) and a .txt objects list (name, tab, one-line description).
#
#   deken.sh <source dir> <build dir> <package file> <version> <classes> <all classes>
#   deken.sh --multi <out dir> <version> <classes> <platform>=<build dir>...
#   deken.sh --binary-name <platform>
#
# The second form makes one package for several machines (a shared patch
# folder, a USB stick): the first build's kestrum/ folder with every
# build's binary in bin/ under the name that Pd 0.53 and later look for on
# its machine (binary_name), named after all of them:
# kestrum[v<version>](Linux-amd64-32)(Linux-arm64-32)...dek. <platform> is
# deken's (Linux-amd64-32); the list is open, in the order given.
#
# <classes> are those compiled into this build, <all classes> those of the
# source tree, each as a CMake list ("a;b;c"). The same source gives the
# same bytes: every file gets one fixed time (SOURCE_DATE_EPOCH, or
# 2026-01-01 00:00 UTC), normalised permissions, and a place in byte order
# of its name; zip stores no owner or extra attributes (-X), no folder
# entries (-D), and its local times in UTC.
set -euo pipefail
multi=0
if [ "${1:-}" = --binary-name ]; then
    query=$2
elif [ "${1:-}" = --multi ]; then
    multi=1
    shift
    build=$1 version=$2
    IFS=';' read -r -a classes <<<"$3"
    shift 3
    platforms=("$@")
else
    src=$1 build=$2 package=$3 version=$4
fi
if [ $multi -eq 0 ] && [ -z "${query:-}" ]; then
    IFS=';' read -r -a classes <<<"$5"
    IFS=';' read -r -a allClasses <<<"$6"
fi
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

# The name under which Pd finds the library on one machine, shared by
# every Pd from 0.53 on (0.56 also tries its own .linux-amd64-32.so names
# first, then these); .pd_linux and .dll would be taken by every machine
# of that system alike.
binary_name()
{
    case $1 in
        Linux-amd64-32) echo kestrum.l_amd64 ;;
        Linux-arm64-32) echo kestrum.l_arm64 ;;
        Linux-armv7-32) echo kestrum.l_arm ;;
        Windows-amd64-32) echo kestrum.m_amd64 ;;
        # Pd64 finds only its own names, which no other machine takes.
        Linux-amd64-64) echo kestrum.linux-amd64-64.so ;;
        Windows-amd64-64) echo kestrum.windows-amd64-64.dll ;;
        *) echo "deken: no binary name for $1" >&2; return 1 ;;
    esac
}

if [ -n "${query:-}" ]; then
    binary_name "$query"
    exit
fi

if [ $multi -eq 1 ]; then
    [ ${#platforms[@]} -gt 0 ] || { echo "deken: --multi needs <platform>=<build dir>" >&2; exit 1; }
    stage=$build/deken-multi-stage
    rm -rf "$stage"
    name="kestrum[v$version]"
    first=1
    for p in "${platforms[@]}"; do
        plat=${p%%=*} dir=${p#*=}
        bin=$(binary_name "$plat")
        if [ $first -eq 1 ]; then
            cmake --install "$dir" --prefix "$stage" >/dev/null
            rm -f "$stage"/kestrum/bin/*
            first=0
        fi
        built=("$dir"/kestrum.pd_linux "$dir"/kestrum.dll "$dir"/kestrum.linux-amd64-64.so
            "$dir"/kestrum.windows-amd64-64.dll)
        found=""
        for b in "${built[@]}"; do [ -f "$b" ] && found=$b; done
        [ -n "$found" ] || { echo "deken: no library in $dir" >&2; exit 1; }
        cp "$found" "$stage/kestrum/bin/$bin"
        name+="($plat)"
    done
    mkdir -p "$build"
    pack "$stage" "$build/$name.dek" "$stage/kestrum/help" "${classes[@]}"
    exit 0
fi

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
