#!/usr/bin/env bash
# Benchmarks (not part of the tests): the perform routines in-process with
# Google Benchmark, then the real-host comparison against Pd's own objects
# in Debian's Pd, in Pd 0.56-5 built for Linux (with the multichannel rows:
# one object on N channels against N one-channel objects) and in Windows
# Pd 0.56-5 under wine64 with the Windows build of the library, one after
# the other in one go; then the renderer.
#   scripts/bench.sh [pairs] [least CPU seconds per phase] [row filter]
# Each ratio is the median of the pairs with its quartiles and range; the
# machine, its load and the Pds are printed first, to go with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh libbenchmark-dev pd-bsaylor puredata-extra  # partconv~ beside cabinet~, sigmund~ beside tuner~
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=ON -DKESTRUM_TOOLS=ON -DKESTRUM_TESTS=OFF >/dev/null
cmake --build build-bench -j 4 >/dev/null
pairs=${1:-9} least=${2:-1} filter=${3:-}
linpd=$PWD/build-platforms/pd/linux-0.56-5/bin/pd
winpd=$PWD/build-platforms/pd/windows-0.56-5/src/pd.com
windll=$PWD/build-windows-amd64/kestrum.dll
echo "== machine"
echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; $(uname -sr); $(g++ --version | head -1)"
echo "vector units: $(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -E '^(sse4_2|avx|avx2|fma|avx512f)$' | tr '\n' ' ')"
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(ps -e --no-headers | wc -l) processes"
echo
if [ -z "$filter" ]; then
  echo "== in-process: time per sample (per_sample) of each perform routine"
  build-bench/bench/kestrum_bench --benchmark_min_time=0.5
  echo
fi
echo "== Linux, Debian's $(pd -version 2>&1 | head -1 | cut -d' ' -f1-2): 64 kestrum objects against 64 vanilla equivalents"
build-bench/kestrum_pd_bench "$pairs" "$least" "$filter" || true
if [ -x "$linpd" ]; then
  echo
  echo "== Linux, Pd 0.56-5 (build-platforms): the same, and the multichannel rows"
  KT_PD=$linpd build-bench/kestrum_pd_bench "$pairs" "$least" "$filter" || true
else
  echo
  echo "(no Pd 0.56-5 for Linux from scripts/platforms.sh here: the multichannel rows are left out)"
fi
if [ -f "$winpd" ] && [ -f "$windll" ] && [ -x /usr/lib/wine/wine64 ]; then
  echo
  echo "== Windows Pd 0.56-5 under wine64, build-windows-amd64/kestrum.dll: the same"
  export WINEPREFIX=$PWD/build-platforms/wine/bench WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # setarch -R: see wine_setup in scripts/platforms.sh.
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    mkdir -p "$WINEPREFIX"
    (unset DISPLAY; setarch -R /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1)
    (unset DISPLAY; setarch -R /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f >/dev/null 2>&1)
    touch "$WINEPREFIX/.ready"
  fi
  # The multichannel rows are Linux's: under wine they would measure wine.
  (unset DISPLAY; KT_BENCH_ONE_CHANNEL=1 KT_PD="setarch -R /usr/lib/wine/wine64 $winpd" \
    KT_LIBRARY_DIR=$(dirname "$windll") build-bench/kestrum_pd_bench "$pairs" "$least" "$filter" || true)
  /usr/lib/wine/wineserver -k 2>/dev/null || true
else
  echo
  echo "(no Windows Pd 0.56-5 and kestrum.dll from scripts/platforms.sh here: the Windows rows are left out)"
fi
echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -z "$filter" ]; then
  echo
  echo "== the renderer: a one-minute stereo recording"
  scripts/bench_render.sh build-bench
fi
