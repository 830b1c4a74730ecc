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
mkdir -p "$out"
flags=(-std=c++17 -O3 -Wall -Wextra -ffp-contract=off -I/usr/include/pd -Itests)
src=(tools/tremolo_equivalence.cpp "tremolo~.cpp")
g++ "${flags[@]}" "${src[@]}" -o "$out/tremolo_equivalence"
echo "== fallbacks at ordinary settings"
"$out/tremolo_equivalence" ordinary 100
status=0
for ((r = 1; r <= runs; r++)); do
  echo "== run $r: $millions million samples per path, seed $r"
  "$out/tremolo_equivalence" "$millions" "$r" || status=1
  echo "== run $r, glibc's other sin (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA)"
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$out/tremolo_equivalence" "$millions" "$((r + 1000))" || status=1
done
if [ "$cross" = cross ]; then
  scripts/bootstrap.sh g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static
  # qemu is slow: a tenth of the samples.
  small=$(awk "BEGIN { print $millions / 10 }")
  for t in aarch64-linux-gnu:aarch64 arm-linux-gnueabihf:arm; do
    triple=${t%%:*}
    "$triple-g++" "${flags[@]}" "${src[@]}" -o "$out/tremolo_equivalence-$triple"
    echo "== $triple under qemu: $small million samples per path"
    "qemu-${t##*:}-static" -L "/usr/$triple" "$out/tremolo_equivalence-$triple" "$small" 7 || status=1
  done
fi
exit $status
