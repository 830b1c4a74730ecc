#!/usr/bin/env bash
# Configures and builds the library, its tests and tools into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
log=$(mktemp)
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TOOLS=ON &&
       cmake --build build -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "build failed" >&2
  exit 1
fi
grep -E 'warning:' "$log" || true
rm -f "$log"
