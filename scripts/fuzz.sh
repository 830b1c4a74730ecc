#!/usr/bin/env bash
# A longer fuzzing run than the test suite's: scripts/fuzz.sh [seconds] [jobs]
# New findings land in build/fuzz-corpus; crashes as crash-* in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cmake --build build --target fuzzer
seconds=${1:-1800}
jobs=${2:-$(nproc)}
mkdir -p build/fuzz-corpus
cd build
./kestrum_fuzz -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
  -jobs="$jobs" -workers="$jobs" fuzz-corpus ../fuzz/corpus
