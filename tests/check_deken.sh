#!/usr/bin/env bash
# Builds the deken packages and checks them as a user gets them: names and
# layout, the licence inside, the .sha256 digest, the objects list, the
# same bytes from a second build, and a Sources package that holds the
# sources, builds, and holds no build output.
#
#   check_deken.sh <build dir>
#   check_deken.sh --multi <package for several machines> <build dir>
#
# The second form checks a package that scripts/deken.sh --multi made: a
# binary for every platform in its name, each under the name Pd looks for
# on that machine, and nothing else in bin/. Every class of the library
# is read from the build (all-classes.txt, which CMake writes).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "${1:-}" = --multi ]; then classes_of=${3:-}; else classes_of=${1:-}; fi
[ -s "$classes_of/all-classes.txt" ] || fail "no all-classes.txt in the build folder '$classes_of'"
mapfile -t classes <"$classes_of/all-classes.txt"
# cabinet~'s speaker cabinets, installed beside the help.
cabinets=()
for c in cab-4x12-closed cab-1x12-open cab-2x12-bright; do
  for r in 44100 48000; do cabinets+=("$c-$r.wav"); done
done

if [ "${1:-}" = --multi ]; then
  dek=$2
  base=$(basename "$dek")
  [[ $base =~ ^kestrum\[v[0-9][0-9.]*\]((\([A-Za-z]+-[a-z0-9_]+-(32|64)\))+)\.dek$ ]] ||
    fail "not a deken name for several machines: $base"
  platforms=$(grep -o '([^)]*)' <<<"${BASH_REMATCH[1]}" | tr -d '()')
  [ "$(wc -l <<<"$platforms")" -ge 2 ] || fail "$base names one machine only"
  unzip -Z1 "$dek" | LC_ALL=C sort -c || fail "$base is not in name order"
  [ "$(cat "$dek.sha256")" = "$(sha256sum "$dek" | cut -c1-64)" ] || fail "$base.sha256 does not match"
  grep -qxE '[0-9a-f]{64}' "$dek.sha256" || fail "$base.sha256 is not a bare hex digest"
  if grep -vP '^[^\t ]+\t[^\t]*\S[^\t]*$' "$dek.txt"; then fail "$base.txt: not name, tab, description"; fi
  [ "$(cut -f1 "$dek.txt" | LC_ALL=C sort)" = "$(printf '%s\n' "${classes[@]}" | LC_ALL=C sort)" ] ||
    fail "$base.txt does not list exactly ${classes[*]}"
  listing=$(unzip -Z1 "$dek")
  want=(kestrum/LICENSE kestrum/README.md kestrum/README.deken.pd kestrum/examples/pedalboard.pd)
  for c in "${classes[@]}"; do want+=("kestrum/help/$c-help.pd"); done
  for f in "${cabinets[@]}"; do want+=("kestrum/cabinets/$f"); done
  bins=()
  while IFS= read -r p; do
    bins+=("kestrum/bin/$(bash "$src/scripts/deken.sh" --binary-name "$p")") || fail "no binary name for $p"
  done <<<"$platforms"
  for f in "${want[@]}" "${bins[@]}"; do
    grep -qxF "$f" <<<"$listing" || fail "missing $f in $base"
  done
  [ "$(grep '^kestrum/bin/' <<<"$listing" | LC_ALL=C sort)" = "$(printf '%s\n' "${bins[@]}" | LC_ALL=C sort)" ] ||
    fail "bin/ of $base holds $(grep '^kestrum/bin/' <<<"$listing" | tr '\n' ' ')"
  if grep -v '^kestrum/' <<<"$listing"; then fail "files outside kestrum/ in $base"; fi
  unzip -p "$dek" kestrum/LICENSE | cmp -s - "$src/LICENSE" || fail "the packaged LICENSE is not the source's"
  echo "ok: $base: $(echo "${bins[@]}" | sed 's|kestrum/bin/||g'), $(cat "$dek.sha256")"
  exit 0
fi

build=$(cd "$1" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The binary package lists the classes this build holds; the Sources package all.
IFS=';' read -r -a built <<<"$(cache KESTRUM_CLASSES)"

work=$(mktemp -d "$build/deken-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target deken >/dev/null
shopt -s nullglob
size=$(cache KESTRUM_FLOATSIZE)
size=${size:-32}
binaries=("$build"/kestrum\[v*\]\(*-*-$size\).dek)
sources=("$build"/kestrum\[v*\]\(Sources\).dek)
[ ${#binaries[@]} -eq 1 ] || fail "want one binary package in $build, found ${#binaries[@]}"
[ ${#sources[@]} -eq 1 ] || fail "want one Sources package in $build, found ${#sources[@]}"
dek=${binaries[0]} srcdek=${sources[0]}
version=$(basename "$dek" | sed -n 's/^kestrum\[v\([0-9][0-9.]*\)\](\([A-Za-z]*\)-\([a-z0-9_]*\)-'"$size"')\.dek$/\1/p')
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
want=(kestrum/LICENSE kestrum/README.md kestrum/README.deken.pd kestrum/examples/pedalboard.pd kestrum/examples/pedalboard~.pd kestrum/examples/crossfade~.pd)
for c in "${classes[@]}"; do want+=("kestrum/help/$c-help.pd"); done
for f in "${cabinets[@]}"; do want+=("kestrum/cabinets/$f"); done
for f in "${want[@]}"; do
  grep -qxF "$f" <<<"$listing" || fail "missing $f in $(basename "$dek")"
done
grep -qxE 'kestrum/bin/kestrum\.(pd_linux|dll|pd_darwin|so|[a-z]+-[a-z0-9]+-64\.(so|dll))' <<<"$listing" ||
  fail "no library binary in $(basename "$dek")"
if grep -v '^kestrum/' <<<"$listing"; then fail "files outside kestrum/ in $(basename "$dek")"; fi
unzip -p "$dek" kestrum/LICENSE | cmp -s - "$src/LICENSE" || fail "the packaged LICENSE is not the source's"

srclisting=$(unzip -Z1 "$srcdek")
want=(kestrum/LICENSE kestrum/README.md kestrum/CMakeLists.txt kestrum/exports.map kestrum/kestrum.cpp
  kestrum/scripts/deken.sh kestrum/examples/pedalboard.pd kestrum/examples/pedalboard~.pd kestrum/examples/crossfade~.pd
  kestrum/scripts/cabinets.py kestrum/cabinets/cabinets.txt)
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
  "-DCMAKE_CXX_COMPILER=$(cache CMAKE_CXX_COMPILER)" "-DKESTRUM_CLASSES=$(cache KESTRUM_CLASSES)"
  "-DKESTRUM_FLOATSIZE=$size" "-DKESTRUM_PD_DIR=$(cache KESTRUM_PD_DIR)")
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
