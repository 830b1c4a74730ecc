#!/usr/bin/env bash
# The main job: builds the library, renders a guitar phrase through every
# effect in a real headless Pd into out/<effect>.wav, draws out/effects.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build/kestrum_render out
gnuplot -e "dir='out'" scripts/effects.gp
echo "wrote out/effects.png"
