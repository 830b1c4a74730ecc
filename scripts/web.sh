#!/usr/bin/env bash
# kestrum in a web browser: builds the page's WebAssembly (libpd 0.16.1
# with Pd 0.56-5 and the classes, Debian's emscripten) into web/dist/,
# and a native build of the same layer for the checks.
#   scripts/web.sh          build web/dist (then: python3 -m http.server -d web)
#   scripts/web.sh test     build, then the checks: node against the native
#                           build, then the page in headless Chromium
# libpd is built once per machine into ${KESTRUM_CACHE:-~/.cache/kestrum}.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
mode="${1:-build}"
case "$mode" in build|test) ;; *) echo "usage: scripts/web.sh [build|test]" >&2; exit 2 ;; esac

pkgs=(emscripten node-acorn)
if [ "$mode" = test ]; then
  pkgs+=(chromium sox libsox-fmt-mp3)
  # npm comes with a node that is not Debian's; Debian's only where none is
  command -v npm >/dev/null || pkgs+=(npm)
fi
scripts/bootstrap.sh "${pkgs[@]}"

# The node on the path may not be Debian's: emscripten's tools need
# Debian's acorn all the same.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# The sources beside the clone (CI lays shared/ next to it), or KESTRUM_SHARED.
shared=
for d in ${KESTRUM_SHARED:+"$KESTRUM_SHARED"} "$here/../shared" "$here/../../shared"; do
  if [ -f "$d/libpd-source/libpd-0.16.1.tar.gz" ]; then shared="$d"; break; fi
done
if [ -z "$shared" ]; then
  echo "web.sh: no shared/libpd-source/libpd-0.16.1.tar.gz beside the clone (set KESTRUM_SHARED)" >&2
  exit 1
fi
libpd_tar="$shared/libpd-source/libpd-0.16.1.tar.gz"
pd_tar="$shared/pd-source/pure-data-0.56-5.tar.gz"
[ -f "$pd_tar" ] || { echo "web.sh: missing $pd_tar" >&2; exit 1; }
emcc_version=$(emcc --version | sed -n '1s/.* \([0-9][0-9.]*\) .*/\1/p')
# Exact arithmetic in Pd's own objects too (libpd's Release flags add
# the fast-math flag): the same flags for both builds.
cflags="-O2 -ffp-contract=off -fno-fast-math"
key=$(printf '%s\n' "$cflags" "$emcc_version" "$(sha256sum "$libpd_tar" "$pd_tar" | cut -c1-16)" v2 | sha256sum | cut -c1-12)
cache="${KESTRUM_CACHE:-$HOME/.cache/kestrum}/web-libpd-0.16.1-pd-0.56-5-emcc-$emcc_version-$key"
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4

log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {  # quiet unless it fails
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; echo "web.sh: failed: $*" >&2; exit 1; fi
}

if [ ! -f "$cache/done" ]; then
  echo "web.sh: building libpd for WebAssembly and natively into $cache"
  rm -rf "$cache.tmp"
  mkdir -p "$cache.tmp"
  tar -xzf "$libpd_tar" -C "$cache.tmp"
  src="$cache.tmp/libpd-0.16.1"
  rm -rf "$src/pure-data"
  tar -xzf "$pd_tar" -C "$src"
  mv "$src/pure-data-0.56-5" "$src/pure-data"
  # Pd sets a sample too small or too big to matter to 0 (PD_BIGORSMALL:
  # delwrite~, tabwrite~, its filters' states) only on the processors it
  # names; WebAssembly's floats are the same IEEE floats, and the same test
  # there keeps the page's board the desktop's, bit for bit.
  sed -i 's/^#if defined(__i386__) || defined(__x86_64__) || defined(__arm__) || defined(__aarch64__)$/& || defined(__wasm__)/' \
    "$src/pure-data/src/m_pd.h"
  grep -q '__aarch64__) || defined(__wasm__)$' "$src/pure-data/src/m_pd.h" ||
    { echo "web.sh: m_pd.h has no processor test to extend" >&2; exit 1; }
  common=(-DCMAKE_BUILD_TYPE= "-DCMAKE_C_FLAGS=$cflags" -DLIBPD_SHARED=OFF -DPD_UTILS=OFF -DPD_EXTRA=OFF)
  run emcmake cmake -S "$src" -B "$src/build-wasm" "${common[@]}"
  run cmake --build "$src/build-wasm" -j "$jobs"
  run cmake -S "$src" -B "$src/build-native" "${common[@]}"
  run cmake --build "$src/build-native" -j "$jobs"
  # Only what later builds need stays: the headers and the two libraries.
  mkdir -p "$cache.tmp/wasm" "$cache.tmp/native" "$cache.tmp/include"
  cp "$src/build-wasm/libpd.a" "$cache.tmp/wasm/"
  cp "$src/build-native/libpd.a" "$cache.tmp/native/"
  cp "$src"/pure-data/src/*.h "$cache.tmp/include/"
  cp "$src"/libpd_wrapper/*.h "$cache.tmp/include/"
  rm -rf "$src"
  touch "$cache.tmp/done"
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
fi

out="$here/web/dist"
obj="$here/build-web"
mkdir -p "$out" "$obj"
classes=(eco~ flanger~ looper~ noisegate~ octaverup~ overdrive~ tremolo~ tuner~ volumepedal~ cabinet~)
defs=()
for c in "${classes[@]}"; do
  n=${c%\~}; defs+=("-DKESTRUM_WITH_${n^^}")
done
sources=(kestrum.cpp "${classes[@]/%/.cpp}")
cxx_flags=(-std=c++17 -Wall -Wextra -Wno-cast-function-type $cflags -DPD=1 -I"$cache/include" -I"$here" "${defs[@]}")
c_flags=(-Wall -Wextra $cflags -DPD=1 -I"$cache/include")

# The WebAssembly module: a factory (createKestrumWasm) in kestrum-wasm.js,
# and the same as an ES module for the AudioWorklet (kestrum-wasm.mjs). Its
# memory grows as objects need it (a looper's minute of loop and its undo:
# 23 MB at 48 kHz), only while they are made; a failed growth is a
# failed allocation the class reports, not an abort.
exports='["_kw_init","_kw_open","_kw_close","_kw_float","_kw_message","_kw_text","_kw_process","_kw_in_buffer","_kw_out_buffer","_kw_max_ticks","_kw_block","_kw_console_text","_kw_console_length","_kw_console_lost","_kw_console_clear","_kw_bind","_kw_heard_words","_kw_heard_length","_kw_heard_lost","_kw_heard_clear","_kw_name"]'
run emcc "${c_flags[@]}" -c web/src/kestrum_web.c -o "$obj/wasm-kestrum_web.o"
run em++ "${cxx_flags[@]}" "${sources[@]}" "$obj/wasm-kestrum_web.o" "$cache/wasm/libpd.a" \
  -o "$obj/kestrum-wasm.js" \
  -sMODULARIZE=1 -sEXPORT_NAME=createKestrumWasm -sENVIRONMENT=web,worker,node,shell \
  -sINITIAL_MEMORY=67108864 -sALLOW_MEMORY_GROWTH=1 -sFORCE_FILESYSTEM=1 \
  -sEXPORTED_FUNCTIONS="$exports" -sEXPORTED_RUNTIME_METHODS='["FS","ccall","UTF8ToString"]'
cp "$obj/kestrum-wasm.wasm" "$out/"
cp "$obj/kestrum-wasm.js" "$out/"
{ cat "$obj/kestrum-wasm.js"; echo; echo 'export default createKestrumWasm;'; } >"$out/kestrum-wasm.mjs"

# The native twin: the same layer and classes on a native libpd.
for f in "${sources[@]}"; do
  run g++ "${cxx_flags[@]}" -c "$f" -o "$obj/native-${f%.cpp}.o"
done
run gcc "${c_flags[@]}" -c web/src/kestrum_web.c -o "$obj/native-kestrum_web.o"
run gcc "${c_flags[@]}" -c web/src/native_run.c -o "$obj/native-run.o"
run g++ -o "$obj/kestrum_web_native" "$obj"/native-*.o "$cache/native/libpd.a" -lpthread -lm -ldl

# The C library's sin on both sides, for the checks' count of where musl's
# and glibc's differ on tremolo~'s arguments.
run gcc -O2 -ffp-contract=off -fno-fast-math web/tests/sin_share.c -o "$obj/sin_share_native" -lm
run emcc -O2 -ffp-contract=off -fno-fast-math web/tests/sin_share.c -o "$obj/sin_share_wasm.js" -sNODERAWFS=1 -sENVIRONMENT=node

# The board: the table of controls for the page, the board's abstraction
# and the files beside it, and the page's patch around it.
run node web/tools/make_board.mjs controls.txt examples "$out"
echo "web.sh: built $out (serve it: python3 -m http.server -d web 8000, open http://localhost:8000/)"

if [ "$mode" = test ]; then
  exec "$here/web/tests/run.sh" "$obj"
fi
