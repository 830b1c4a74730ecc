#!/usr/bin/env bash
# Renders a recording through the effects in a real headless Pd:
#   scripts/render.sh <input.wav> <output folder> [<effect> [name=value ...] | chain]
# With no effect, every effect and the pedalboard's chain. Builds first.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh"
exec "$here/build/kestrum_render" "$@"
