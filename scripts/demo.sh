#!/usr/bin/env bash
# The main job: builds the library, then renders a built-in guitar phrase
# (out/phrase.wav) through every effect and the pedalboard's chain in a real
# headless Pd, at the pedalboard's defaults (examples/pedalboard-defaults.txt):
# out/phrase-<effect>.wav, out/phrase-effects.png and the table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
mkdir -p out
build/kestrum_render --phrase out/phrase.wav
exec build/kestrum_render out/phrase.wav out
