#!/usr/bin/env bash
# A long run of tremolo~'s fast paths against its reference loop (the suite
# runs 10^8 samples per path): both of glibc's x86-64 sin variants, the
# fallback rate at ordinary settings, and, with "cross", arm64 and armv7
# under qemu.
#   scripts/tremolo_long.sh [millions of samples per path and run] [runs] [cross]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
millions=${1:-1000}
runs=${2:-4}
cross=${3:-}
out=build-tremolo-long
# tools/tremolo_equivalence.cpp, built by CMake with the library's flags.
build() {  # build <build folder> [cmake options...]
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF "$@" >"$dir/build.log" 2>&1 &&
    cmake --build "$dir" --target kestrum_tremolo_equivalence -j 4 >>"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; echo "build of $dir failed" >&2; exit 1; }
}
build "$out"
echo "== fallbacks at ordinary settings"
"$out/kestrum_tremolo_equivalence" ordinary 100
status=0
for ((r = 1; r <= runs; r++)); do
  echo "== run $r: $millions million samples per path, seed $r"
  "$out/kestrum_tremolo_equivalence" "$millions" "$r" || status=1
  echo "== run $r, glibc's other sin (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA)"
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$out/kestrum_tremolo_equivalence" "$millions" "$((r + 1000))" || status=1
done
if [ "$cross" = cross ]; then
  scripts/bootstrap.sh g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static
  # qemu is slow: a tenth of the samples.
  small=$(awk "BEGIN { print $millions / 10 }")
  for t in aarch64-linux-gnu:aarch64:arm64 arm-linux-gnueabihf:arm:armv7; do
    IFS=: read -r triple qemu platform <<<"$t"
    build "$out-$platform" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/linux-$platform.cmake"
    echo "== $triple under qemu: $small million samples per path"
    "qemu-$qemu-static" -L "/usr/$triple" "$out-$platform/kestrum_tremolo_equivalence" "$small" 7 || status=1
  done
fi
exit $status
