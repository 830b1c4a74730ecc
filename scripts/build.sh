#!/usr/bin/env bash
# Configures and builds the library, its tests and tools into build/, from
# the CMake preset "default" (CMakePresets.json), or the one KESTRUM_PRESET
# names: CI's "ci" builds the same with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
preset=${KESTRUM_PRESET:-default}
log=$(mktemp)
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "build failed" >&2
  exit 1
fi
grep -E 'warning:' "$log" || true
rm -f "$log"
