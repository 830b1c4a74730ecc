#!/usr/bin/env bash
# Builds the deken packages and checks them as a user gets them: names and
# layout, the licence inside, the .sha256 digest, the objects list, the
# same bytes from a second build, and a Sources package that holds the
# sources, builds, and holds no build output.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
classes=(volumepedal~ tremolo~ overdrive~ octaverup~ noisegate~ flanger~ eco~)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The binary package lists the classes this build holds; the Sources package all.
IFS=';' read -r -a built <<<"$(cache KESTRUM_CLASSES)"
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "$build/deken-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target deken >/dev/null
shopt -s nullglob
binaries=("$build"/kestrum\[v*\]\(*-*-32\).dek)
sources=("$build"/kestrum\[v*\]\(Sources\).dek)
[ ${#binaries[@]} -eq 1 ] || fail "want one binary package in $build, found ${#binaries[@]}"
[ ${#sources[@]} -eq 1 ] || fail "want one Sources package in $build, found ${#sources[@]}"
dek=${binaries[0]} srcdek=${sources[0]}
version=$(basename "$dek" | sed -n 's/^kestrum\[v\([0-9][0-9.]*\)\](\([A-Za-z]*\)-\([a-z0-9_]*\)-32)\.dek$/\1/p')
[ -n "$version" ] || fail "not a deken name: $(basename "$dek")"
[ "$(basename "$srcdek")" = "kestrum[v$version](Sources).dek" ] || fail "Sources package named $(basename "$srcdek")"

# Files in byte order of their names, so that the order cannot depend on
# the file system.
for p in "$dek" "$srcdek"; do
  unzip -Z1 "$p" | LC_ALL=C sort -c || fail "$(basename "$p") is not in name order"
done

# What deken puts beside every package: the bare hex digest of the file
# and the objects list, exactly one line per class.
sidecars()
{
    local p=$1
    shift
    local listed=("$@")
    [ -f "$p.sha256" ] || fail "no $(basename "$p").sha256"
    [ "$(cat "$p.sha256")" = "$(sha256sum "$p" | cut -c1-64)" ] || fail "$(basename "$p").sha256 does not match"
    grep -qxE '[0-9a-f]{64}' "$p.sha256" || fail "$(basename "$p").sha256 is not a bare hex digest"
    [ -f "$p.txt" ] || fail "no $(basename "$p").txt"
    if grep -vP '^[^\t ]+\t[^\t]*\S[^\t]*$' "$p.txt"; then fail "$(basename "$p").txt: not name, tab, description"; fi
    [ "$(cut -f1 "$p.txt" | LC_ALL=C sort)" = "$(printf '%s\n' "${listed[@]}" | LC_ALL=C sort)" ] ||
        fail "$(basename "$p").txt does not list exactly ${listed[*]}: $(cut -f1 "$p.txt" | tr '\n' ' ')"
}
sidecars "$dek" "${built[@]}"
sidecars "$srcdek" "${classes[@]}"

listing=$(unzip -Z1 "$dek")
want=(kestrum/LICENSE kestrum/README.md kestrum/examples/pedalboard.pd kestrum/examples/crossfade~.pd)
for c in "${classes[@]}"; do want+=("kestrum/help/$c-help.pd"); done
for f in "${want[@]}"; do
  grep -qxF "$f" <<<"$listing" || fail "missing $f in $(basename "$dek")"
done
grep -qxE 'kestrum/bin/kestrum\.(pd_linux|dll|pd_darwin|so)' <<<"$listing" || fail "no library binary in $(basename "$dek")"
if grep -v '^kestrum/' <<<"$listing"; then fail "files outside kestrum/ in $(basename "$dek")"; fi
unzip -p "$dek" kestrum/LICENSE | cmp -s - "$src/LICENSE" || fail "the packaged LICENSE is not the source's"

srclisting=$(unzip -Z1 "$srcdek")
want=(kestrum/LICENSE kestrum/README.md kestrum/CMakeLists.txt kestrum/exports.map kestrum/kestrum.cpp
  kestrum/scripts/deken.sh kestrum/examples/pedalboard.pd kestrum/examples/crossfade~.pd)
for c in "${classes[@]}"; do want+=("kestrum/$c.cpp" "kestrum/help/$c-help.pd"); done
for f in "${want[@]}"; do
  grep -qxF "$f" <<<"$srclisting" || fail "missing $f in $(basename "$srcdek")"
done
if grep -v '^kestrum/' <<<"$srclisting"; then fail "files outside kestrum/ in $(basename "$srcdek")"; fi
if grep -E '\.(o|so|pd_linux|dll|dek|a)$|CMakeCache\.txt|CMakeFiles/|^kestrum/(build[^/]*|out)/' <<<"$srclisting"; then
  fail "build output in $(basename "$srcdek")"
fi

# The same bytes again. The Sources package, unpacked elsewhere, builds
# the very same binary package; the Sources package, made again a few
# seconds later (its staged copies then carry other times), is the same.
mkdir -p "$work/saved"
cp "$dek" "$dek.sha256" "$dek.txt" "$srcdek" "$srcdek.sha256" "$srcdek.txt" "$work/saved/"
flags=(-DKESTRUM_TESTS=OFF "-DCMAKE_BUILD_TYPE=$(cache CMAKE_BUILD_TYPE)"
  "-DCMAKE_CXX_COMPILER=$(cache CMAKE_CXX_COMPILER)" "-DKESTRUM_CLASSES=$(cache KESTRUM_CLASSES)")
toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
[ -z "$toolchain" ] || flags+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
(cd "$work" && unzip -q "$srcdek")
cmake -S "$work/kestrum" -B "$work/build" "${flags[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the Sources package does not configure"; }
cmake --build "$work/build" --target deken -j 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the Sources package does not build its deken package"; }
for f in "$dek" "$dek.sha256" "$dek.txt"; do
  cmp "$work/saved/$(basename "$f")" "$work/build/$(basename "$f")" ||
    fail "$(basename "$f") differs when built from the Sources package in another folder"
done
sleep 2
cmake --build "$build" --target deken >/dev/null
for f in "$dek" "$dek.sha256" "$dek.txt" "$srcdek" "$srcdek.sha256" "$srcdek.txt"; do
  cmp "$work/saved/$(basename "$f")" "$f" || fail "$(basename "$f") differs when made again"
done
echo "ok: $(basename "$dek") and $(basename "$srcdek"), $(cat "$dek.sha256")"
