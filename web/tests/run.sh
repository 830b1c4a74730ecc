#!/usr/bin/env bash
# The web build's checks (scripts/web.sh test runs this after the build):
# node against the native twin, then the page in headless Chromium.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

echo "== web: the WebAssembly build under node against the native build"
# node 20 runs emscripten 3.1.6's loader only without its experimental fetch
# (a time limit: a loop that never returns in the audio path would hang, not fail)
timeout 300 node --no-experimental-fetch --test --test-reporter=tap web/tests/node_test.mjs

echo "== web: the page in headless Chromium"
npm_dir="${KESTRUM_CACHE:-$HOME/.cache/kestrum}/web-npm-playwright-core-1.66.1"
if [ ! -f "$npm_dir/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$npm_dir"
  # the driver only: it never downloads a browser (Debian's chromium runs)
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$npm_dir" --no-audit --no-fund --silent \
    playwright-core@1.66.1 >/dev/null
fi
# the native render the page is held to (the project's renderer, a real Pd)
[ -x build/kestrum_render ] || scripts/build.sh
PLAYWRIGHT_CORE="$npm_dir/node_modules/playwright-core" SHOTS="$here/build-web/screenshots" \
  timeout 600 node --test --test-reporter=tap web/tests/browser_test.mjs
echo "web: screenshots in build-web/screenshots"
