#!/usr/bin/env bash
# Benchmarks (not part of the tests): the perform routines in-process with
# Google Benchmark, then the real-host comparison against Pd's own objects.
#   scripts/bench.sh [pairs] [phase scale]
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
build-bench/kestrum_pd_bench "${1:-5}" "${2:-1}"
echo
echo "== the renderer: a one-minute stereo recording"
scripts/bench_render.sh build-bench
