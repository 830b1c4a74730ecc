#!/usr/bin/env bash
# The main job: builds the library and renders a guitar phrase through
# every effect in a real headless Pd, into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build/kestrum_render out
