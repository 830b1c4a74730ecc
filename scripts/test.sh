#!/usr/bin/env bash
# Builds everything and runs every test (in-process and in a real Pd)
# under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
