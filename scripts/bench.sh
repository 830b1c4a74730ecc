#!/usr/bin/env bash
# Benchmarks (not part of the tests): the perform routines in-process with
# Google Benchmark, then the real-host comparison against Pd's own objects;
# then, where scripts/platforms.sh has built them, the same comparison in
# Windows Pd 0.56-5 under wine64 with the Windows build of the library.
#   scripts/bench.sh [pairs] [phase scale] [class filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh libbenchmark-dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=ON -DKESTRUM_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
echo "== machine"
echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; $(uname -sr); $(pd -version 2>&1 | head -1 | cut -d' ' -f1); $(g++ --version | head -1)"
echo
echo "== in-process: time per sample (per_sample) of each perform routine"
build-bench/bench/kestrum_bench --benchmark_min_time=0.5
echo
echo "== in a real Pd: 64 kestrum objects against 64 vanilla equivalents"
build-bench/kestrum_pd_bench "${1:-5}" "${2:-1}" "${3:-}"

winpd=$PWD/build-platforms/pd/windows-0.56-5/src/pd.com
windll=$PWD/build-windows-amd64/kestrum.dll
if [ -f "$winpd" ] && [ -f "$windll" ] && [ -x /usr/lib/wine/wine64 ]; then
  echo
  echo "== in Windows Pd 0.56-5 under wine64: the same, with build-windows-amd64/kestrum.dll"
  export WINEPREFIX=$PWD/build-platforms/wine/bench WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f >/dev/null 2>&1
    touch "$WINEPREFIX/.ready"
  fi
  KT_PD="/usr/lib/wine/wine64 $winpd" KT_LIBRARY_DIR=$(dirname "$windll") \
    build-bench/kestrum_pd_bench "${1:-5}" "${2:-1}" "${3:-}"
  /usr/lib/wine/wineserver -k 2>/dev/null || true
else
  echo
  echo "(no Windows Pd 0.56-5 and kestrum.dll from scripts/platforms.sh here: the Windows rows are left out)"
fi
echo
echo "== the renderer: a one-minute stereo recording"
scripts/bench_render.sh build-bench
