#!/usr/bin/env bash
# kestrum built into libpd hosts, tested: libpd 0.16.1 with Pd 0.56-5 as
# its pure-data folder, built twice (plain, and -DPD_MULTI=ON with
# PDINSTANCE and PDTHREADS), each linked with kestrum's static library of
# the same flavour (tests/libpd, which takes kestrum in by add_subdirectory
# as an app would). The plain test compares every class with a real Pd
# running the library of build/ (scripts/build.sh); the multi test also
# runs several instances in several threads at once.
#   scripts/libpd.sh [shared dir]   (default ../shared)
# The libpd builds are kept in ${KESTRUM_CACHE:-~/.cache/kestrum}, keyed by
# the tarballs' digests, so fresh clones reuse them.
set -euo pipefail
shared=${1:+$(realpath "$1")}
cd "$(dirname "$0")/.."
repo=$PWD
shared=${shared:-$(realpath -m ../shared)}
libpd_tar=$shared/libpd-source/libpd-0.16.1.tar.gz
pd_tar=$shared/pd-source/pure-data-0.56-5.tar.gz
cache=${KESTRUM_CACHE:-$HOME/.cache/kestrum}
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
key=$(cat "$libpd_tar" "$pd_tar" | sha256sum | cut -c1-16)
src=$cache/libpd-0.16.1-pd0.56-5-$key
mkdir -p "$cache"
if [ ! -f "$src/.built" ]; then
  tmp=$(mktemp -d "$cache/.libpd-XXXXXX")
  tar -xzf "$libpd_tar" -C "$tmp" --strip-components=1
  rm -rf "$tmp/pure-data"
  mkdir -p "$tmp/pure-data"
  tar -xzf "$pd_tar" -C "$tmp/pure-data" --strip-components=1
  for flavour in plain multi; do
    multi=OFF
    [ $flavour = plain ] || multi=ON
    cmake -S "$tmp" -B "$tmp/build-$flavour" -DCMAKE_BUILD_TYPE=Release -DPD_MULTI=$multi \
      -DLIBPD_SHARED=OFF -DPD_UTILS=OFF -DPD_EXTRA=OFF >/dev/null
    cmake --build "$tmp/build-$flavour" -j"$jobs" >/dev/null
  done
  touch "$tmp/.built"
  rm -rf "$src"
  mv "$tmp" "$src"   # another run may have made it meanwhile: either is whole
fi
echo "libpd: $src"
[ -f build/kestrum.pd_linux ] || scripts/build.sh
b=$repo/build-libpd
# The classes with warnings as errors, as CI builds every build of them.
cmake -S tests/libpd -B "$b" -DCMAKE_BUILD_TYPE=Release -DKESTRUM_WERROR=ON -DLIBPD_SOURCE_DIR="$src" \
  -DLIBPD_PLAIN="$src/build-plain/libs/libpd.a" -DLIBPD_MULTI="$src/build-multi/libs/libpd-multi.a" >/dev/null
cmake --build "$b" -j"$jobs" 2>&1 | { grep -E 'warning|error' || true; }
rc=0
for flavour in plain multi; do
  echo "== libpd ($flavour)"
  KT_MODULE_DIR=$repo/build "$b/libpd_${flavour}_test" || rc=1
done
exit $rc
