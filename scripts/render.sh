#!/usr/bin/env bash
# Renders a recording through the effects in a real headless Pd:
#   scripts/render.sh [--format float|wav24|flac] [--tail <seconds> | --no-tail] [--strict]
#                     [--preset <1..8> [--presets <file>]]
#                     <input or folder> <output folder> [<effect> [name=value ...] | chain | board [name=value ...]]
# With no effect, every effect and the pedalboard's chain at the board's
# defaults (examples/pedalboard-defaults.txt); --help lists the rest. Builds first only when a
# source is newer than the renderer (or there is none yet).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tool="$here/build/kestrum_render"
stale() {
  [ -x "$tool" ] || return 0
  [ -n "$(find "$here" \( -path "$here/build" -o -path "$here/.git" -o -path "$here/out" \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.in' -o -name 'CMakeLists.txt' -o -name '*.cmake' \) \
      -newer "$tool" -print -quit)" ]
}
if stale; then "$here/scripts/build.sh"; fi
exec "$tool" "$@"
