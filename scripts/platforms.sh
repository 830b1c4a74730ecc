#!/usr/bin/env bash
# Builds the library for every platform it ships for, runs the real-host
# tests in each platform's own Pd, compares every output with the native
# run bit for bit, and builds one deken package per platform.
#   scripts/platforms.sh [pd-source-dir]   (default ../shared/pd-source)
#
#   linux-amd64    Debian's Pd 0.53.1 (the reference run) and Pd 0.56-5
#                  built here from source
#   windows-amd64  MinGW-w64 build, linked against Pd 0.53-1's import
#                  library; run under wine64 in Pd 0.53-1 and 0.56-5, both
#                  built here from source
#   linux-arm64,   cross builds; run under qemu-user-static in Debian's
#   linux-armv7    own arm64 / armhf Pd 0.53.1, unpacked into a sysroot
#
# Everything lands in build-platforms/ and build-<platform>/; a second run
# reuses the Pd builds and sysroots found there. Installs what it needs
# from Debian's packages. Exits non-zero if any platform fails.
set -euo pipefail
# A folder given is taken from where the script is called; the default
# lies beside the repository.
pdsrc=${1:+$(realpath "$1")}
cd "$(dirname "$0")/.."
repo=$PWD
pdsrc=${pdsrc:-$(realpath -m ../shared/pd-source)}
work=$repo/build-platforms
logs=$work/logs
cores=$(nproc)
jobs=$((cores < 6 ? cores : 6))
t_start=$SECONDS
mkdir -p "$logs"

for v in 0.53-1 0.56-5; do
  [ -f "$pdsrc/pure-data-$v.tar.gz" ] || { echo "platforms: no $pdsrc/pure-data-$v.tar.gz" >&2; exit 1; }
done

declare -A status detail
order=()
failed=0

# step <name> <command...>: runs the command in a subshell that stops at
# the first error, output to build-platforms/logs/<name>.log; on failure
# shows the log's end. Returns the command's status. Called with errexit
# off, as a plain command (inside && or if, bash would ignore the
# subshell's set -e).
step() {
  local name=$1 t0=$SECONDS rc
  shift
  ( set -e; "$@" ) >"$logs/$name.log" 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "platforms: $name done in $((SECONDS - t0)) s"
  else
    echo "platforms: $name FAILED after $((SECONDS - t0)) s (log: $logs/$name.log)"
    tail -n 40 "$logs/$name.log" | sed 's/^/    /'
  fi
  return $rc
}

result() {  # result <platform> <PASS|FAIL> <detail>
  order+=("$1")
  status[$1]=$2
  detail[$1]=$3
  [ "$2" = PASS ] || failed=1
}

# --- what this needs from Debian ---------------------------------------
install_packages() {
  local archs update=0 a
  archs=$(dpkg --print-foreign-architectures)
  for a in arm64 armhf; do
    if ! grep -qx "$a" <<<"$archs"; then
      dpkg --add-architecture "$a"
      update=1
    fi
  done
  # The foreign package lists are needed to download the ARM Pds.
  ls /var/lib/apt/lists/*_binary-arm64_Packages* >/dev/null 2>&1 || update=1
  ls /var/lib/apt/lists/*_binary-armhf_Packages* >/dev/null 2>&1 || update=1
  [ $update -eq 0 ] || apt-get -o DPkg::Lock::Timeout=900 update -qq
  # wine64 alone: the wine metapackage would pull in foreign libraries.
  scripts/bootstrap.sh g++-mingw-w64-x86-64 wine64 qemu-user-static g++-aarch64-linux-gnu \
    g++-arm-linux-gnueabihf autoconf automake libtool gettext
}

# --- Pd from source ----------------------------------------------------
# build_pd <dir> <version> <configure flags...>
build_pd() {
  local dir=$1 version=$2
  shift 2
  [ -f "$dir/.built" ] && { echo "reusing $dir"; return 0; }
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$pdsrc/pure-data-$version.tar.gz" -C "$dir" --strip-components=1
  cd "$dir"
  ./autogen.sh
  ./configure "$@"
  # Pd's own Windows build script does the same: the generated libtool
  # links msvcrt twice.
  sed -i '/-lmsvcrt/s/-lmsvcrt//g' libtool
  make -j"$jobs"
  touch .built
}

build_windows_pd() {  # <version>
  local dir=$work/pd/windows-$1
  build_pd "$dir" "$1" --host=x86_64-w64-mingw32 --disable-asio --disable-locales \
    CPPFLAGS='-DWINVER=0x0600 -D_WIN32_WINNT=0x0600'
  # pd.dll is linked against MinGW's thread library.
  cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$dir/src/"
  test -f "$dir/src/pd.com" && test -f "$dir/src/pd.dll" && test -f "$dir/src/pd.lib"
}

build_linux_pd() {  # <version>
  local dir=$work/pd/linux-$1
  build_pd "$dir" "$1" --disable-jack --disable-portaudio --disable-alsa --disable-oss \
    --disable-locales
  test -x "$dir/bin/pd"
}

# --- Debian's foreign Pd, unpacked (never installed) -------------------
make_sysroot() {  # <debian architecture>
  local arch=$1 root=$work/sysroot-$1 debs=$work/debs-$1
  [ -f "$root/.made" ] && { echo "reusing $root"; return 0; }
  rm -rf "$root" "$debs"
  mkdir -p "$root" "$debs"
  # puredata-dev is architecture-independent: the m_pd.h of this very Pd.
  (cd "$debs" && apt-get download puredata-core:"$arch" puredata-dev \
     libc6:"$arch" libstdc++6:"$arch" libgcc-s1:"$arch" gcc-12-base:"$arch" \
     libasound2:"$arch" libjack-jackd2-0:"$arch" libportaudio2:"$arch" libdb5.3:"$arch" \
     libopus0:"$arch" libsamplerate0:"$arch")
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$root"; done
  test -x "$root/usr/lib/puredata/bin/pd" && test -f "$root/usr/include/pd/m_pd.h"
  touch "$root/.made"
}

# --- the library -------------------------------------------------------
build_native() {
  local b=$repo/build-linux-amd64
  cmake -S "$repo" -B "$b" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$b" -j"$jobs" --target kestrum kestrum_subset pd_tests kestrum_compare_runs
}

build_cross() {  # <platform> <Pd dir or sysroot>
  local b=$repo/build-$1
  cmake -S "$repo" -B "$b" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$1.cmake" -DKESTRUM_PD_DIR="$2"
  cmake --build "$b" -j"$jobs"
}

# The exports each binary must show: on Linux those of the native build
# (exports.map), on Windows the entry alone; a DLL must need nothing
# beyond Windows itself, its C runtime and Pd.
check_binary() {  # <platform>
  local b=$repo/build-$1 got want
  case $1 in
    windows-amd64)
      got=$(x86_64-w64-mingw32-objdump -p "$b/kestrum.dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF { print $NF }')
      [ "$got" = kestrum_setup ] || { echo "kestrum.dll exports: $got"; return 1; }
      got=$(x86_64-w64-mingw32-objdump -p "$b/kestrum.dll" | awk '/DLL Name:/ { print $3 }' | sort | tr '\n' ' ')
      [ "$got" = "KERNEL32.dll msvcrt.dll pd.dll " ] || { echo "kestrum.dll needs: $got"; return 1; }
      ;;
    *)
      local nm=nm
      [ "$1" = linux-arm64 ] && nm=aarch64-linux-gnu-nm
      [ "$1" = linux-armv7 ] && nm=arm-linux-gnueabihf-nm
      want=$(nm -D --defined-only "$repo/build-linux-amd64/kestrum.pd_linux" | awk '{ print $3 }' | sort)
      got=$($nm -D --defined-only "$b/kestrum.pd_linux" | awk '{ print $3 }' | sort)
      [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got"); return 1; }
      ;;
  esac
  echo "exports of $1: $(echo $got)"
}

deken_package() {  # <platform>
  local b=$repo/build-$1 bin=kestrum.pd_linux
  [ "$1" = windows-amd64 ] && bin=kestrum.dll
  cmake --build "$b" --target deken
  local dek files
  dek=$(ls "$b"/kestrum\[v*\]\(*-*-32\).dek)
  # The binary, the licence, the digest and the objects list beside it.
  # (The listing is read whole first: grep -q stopping early would kill
  # unzip with SIGPIPE, a failure under pipefail.)
  files=$(unzip -Z1 "$dek")
  grep -qx "kestrum/bin/$bin" <<<"$files" &&
    grep -qx "kestrum/LICENSE" <<<"$files" &&
    [ "$(cat "$dek.sha256")" = "$(sha256sum "$dek" | cut -c1-64)" ] &&
    [ "$(wc -l < "$dek.txt")" -eq 7 ] &&
    echo "$dek"
}

# --- the real-host suite in each Pd ------------------------------------
# Left out where the Pd is not the build machine's own:
#  Library.ExportsExactlyItsRoutines, Library.SubsetBuildHoldsOnlyItsClass,
#  Install.*: they read or install the native build (check_binary and the
#   deken package cover each platform's binary);
#  Reliability.CreateAndDeleteUnderValgrind: valgrind checks native code
#   only; Reliability.LoadOfEveryClassAtOnce: 60 s of audio, a speed
#   figure, 7-15 times slower emulated.
cross_filter='-Library.ExportsExactlyItsRoutines:Library.SubsetBuildHoldsOnlyItsClass:Install.*:Reliability.CreateAndDeleteUnderValgrind:Reliability.LoadOfEveryClassAtOnce'
# Pd 0.56-5 on Linux runs the native library: the whole suite.
amd64_filter='*'

# suite <name> <gtest filter>: the real-host tests, split over $jobs
# processes, with KT_PD and KT_LIBRARY_DIR from the caller; outputs are
# recorded into build-platforms/runs/<name>.
suite() {
  local name=$1 filter=$2 rec=$work/runs/$1 pids=() i rc=0
  rm -rf "$rec" "$work/runs/$1".shard*
  mkdir -p "$rec"
  for ((i = 0; i < jobs; i++)); do
    # Under wine each process has its own prefix (see wine_setup).
    env ${WINEPREFIX:+WINEPREFIX=$WINEPREFIX-$i} \
      GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i KT_RECORD_DIR=$rec \
      "$repo/build-linux-amd64/tests/pd_tests" --gtest_filter="$filter" \
      >"$work/runs/$name.shard$i.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  cat "$work/runs/$name".shard*.log
  local passed failed_tests
  passed=$(cat "$work/runs/$name".shard*.log | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
  failed_tests=$(cat "$work/runs/$name".shard*.log | grep -c '^\[  FAILED  \] .*(' || true)
  echo "$name: $passed tests passed, $failed_tests failed"
  echo "$passed passed, $failed_tests failed" >"$work/runs/$name.count"
  return $rc
}

compare() {  # <name>
  "$repo/build-linux-amd64/kestrum_compare_runs" "$work/runs/native" "$work/runs/$1" "$1" |
    tee "$work/runs/$1.compare"
  test "${PIPESTATUS[0]}" -eq 0
}

# test_platform <name> <filter> <Pd command> <library dir>
test_platform() {
  export KT_PD=$3 KT_LIBRARY_DIR=$4
  local rc=0
  suite "$1" "$2" || rc=1
  compare "$1" || rc=1
  return $rc
}

# A detail line for the summary: test counts and the comparison.
summary_of() {  # <name>
  local s
  s=$(cat "$work/runs/$1.count" 2>/dev/null || echo "no test run")
  if [ -f "$work/runs/$1.compare" ]; then
    s+="; $(grep -o '[0-9]* runs, [0-9]* samples compared: [0-9]* identical to the bit, [0-9]* differ only[^,]*, [0-9]* differ' "$work/runs/$1.compare" || true)"
  fi
  echo "$s"
}

# One wine prefix per test process: Windows Pd 0.53 marks "loading" in
# the registry while it loads its -lib libraries and skips them (as after
# a crash) if it finds the mark set, so two Pds starting at once in one
# prefix lose the library.
wine_setup() {
  export WINEPREFIX=$work/wine/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  [ "${1:-}" = boot ] || return 0
  local i
  mkdir -p "$work/wine"
  for ((i = 0; i < jobs; i++)); do
    export WINEPREFIX=$work/wine/prefix-$i
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      /usr/lib/wine/wine64 wineboot -i
      # No audio driver to probe: Pd runs with -nosound.
      /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f
      touch "$WINEPREFIX/.ready"
    fi
  done
}

# tremolo~'s fast paths against its own reference loop with MinGW-w64's
# sin, under wine (tools/tremolo_equivalence.cpp: 10^8 samples of random
# and adversarial settings per path, hard cases searched for that sin,
# arguments near multiples of pi); about 20 s.
tremolo_windows() {
  WINEPREFIX=$work/wine/prefix-0 /usr/lib/wine/wine64 \
    "$repo/build-windows-amd64/kestrum_tremolo_equivalence.exe" 100 16
}

wine_stop() {  # the wine servers this started, one per prefix
  local i
  for ((i = 0; i < jobs; i++)); do
    WINEPREFIX=$work/wine/prefix-$i /usr/lib/wine/wineserver -k 2>/dev/null || true
  done
}

# --- run ---------------------------------------------------------------
# From here on every step reports for itself and the summary decides the
# exit status. Steps are called as plain commands, never inside && or if,
# so that their own "stop at the first error" holds.
set +e
echo "platforms: $cores cores, $jobs jobs; Pd sources from $pdsrc"
step packages install_packages
[ $? -eq 0 ] || { echo "platforms: cannot install what the builds need"; exit 1; }

step pd-windows-0.53-1 build_windows_pd 0.53-1; ok_w53=$?
step pd-windows-0.56-5 build_windows_pd 0.56-5; ok_w56=$?
step pd-linux-0.56-5 build_linux_pd 0.56-5; ok_l56=$?
step sysroot-arm64 make_sysroot arm64; ok_arm64=$?
step sysroot-armhf make_sysroot armhf; ok_armhf=$?

# deken <platform>: the package, its name for the summary in $dek.
deken() {
  dek=""
  step deken-$1 deken_package $1
  [ $? -eq 0 ] || return 1
  dek=$(basename "$(tail -n 1 "$logs/deken-$1.log")")
}

step build-linux-amd64 build_native; ok=$?
[ $ok -eq 0 ] && { step check-linux-amd64 check_binary linux-amd64; ok=$?; }
if [ $ok -ne 0 ]; then
  result linux-amd64 FAIL "the native build (library and tests) failed"
  echo "platforms: without the native build and its tests nothing can be tested"
else
  # The reference: Debian's Pd with the native library, running the tests
  # that every other platform runs.
  step test-native suite native "$cross_filter"; r=$?
  if [ $ok_l56 -eq 0 ]; then
    step test-linux-amd64-pd0.56-5 test_platform linux-amd64-pd0.56-5 \
      "$amd64_filter" "$work/pd/linux-0.56-5/bin/pd" "$repo/build-linux-amd64"
    r=$((r + $?))
  else
    r=1
  fi
  deken linux-amd64; r=$((r + $?))
  result linux-amd64 $([ $r -eq 0 ] && echo PASS || echo FAIL) \
    "Debian Pd 0.53.1: $(summary_of native); Pd 0.56-5 from source: $(summary_of linux-amd64-pd0.56-5); $dek"

  # Windows: one DLL, linked against the oldest Pd, run in both.
  r=0 d=""
  [ $ok_w53 -eq 0 ] || r=1
  [ $r -eq 0 ] && { step build-windows-amd64 build_cross windows-amd64 "$work/pd/windows-0.53-1"; r=$?; }
  [ $r -eq 0 ] && { step check-windows-amd64 check_binary windows-amd64; r=$?; }
  [ $r -eq 0 ] && { step wine wine_setup boot; r=$?; }
  if [ $r -eq 0 ]; then
    wine_setup
    step tremolo-windows-amd64 tremolo_windows
    [ $? -eq 0 ] || r=1
    d+="tremolo~ fast paths: $(grep -c ' 0 differ, 0 states differ' "$logs/tremolo-windows-amd64.log") of 6 checks the same bits as its sin loop; "
    for v in 0.56-5 0.53-1; do
      dir=$work/pd/windows-$v
      if [ ! -f "$dir/.built" ]; then
        r=1 d+="Pd $v did not build; "
        continue
      fi
      step test-windows-amd64-pd$v test_platform windows-amd64-pd$v "$cross_filter" \
        "/usr/lib/wine/wine64 $dir/src/pd.com" "$repo/build-windows-amd64"
      r=$((r + $?))
      d+="Pd $v under wine64: $(summary_of windows-amd64-pd$v); "
    done
    wine_stop
    unset WINEPREFIX
    deken windows-amd64; r=$((r + $?))
    d+=$dek
  else
    d="Pd 0.53-1 for Windows or the library did not build"
  fi
  result windows-amd64 $([ $r -eq 0 ] && echo PASS || echo FAIL) "$d"

  # ARM: Debian's own Pd of each architecture under qemu.
  for p in linux-arm64:arm64:aarch64 linux-armv7:armhf:arm; do
    IFS=: read -r plat arch qemu <<<"$p"
    root=$work/sysroot-$arch
    r=0 d=""
    [ -f "$root/.made" ] || r=1
    [ $r -eq 0 ] && { step build-$plat build_cross $plat "$root"; r=$?; }
    [ $r -eq 0 ] && { step check-$plat check_binary $plat; r=$?; }
    if [ $r -eq 0 ]; then
      # -nrt: as root Pd would start its watchdog, which qemu cannot run.
      step test-$plat test_platform $plat "$cross_filter" \
        "qemu-$qemu-static -L $root $root/usr/lib/puredata/bin/pd -nrt" "$repo/build-$plat"
      r=$?
      deken $plat; r=$((r + $?))
      d="Debian Pd 0.53.1 ($arch) under qemu: $(summary_of $plat); $dek"
    else
      d="the $arch sysroot or the library did not build"
    fi
    result $plat $([ $r -eq 0 ] && echo PASS || echo FAIL) "$d"
  done
fi

echo
echo "== platforms ($((SECONDS - t_start)) s on $cores cores)"
for p in "${order[@]}"; do
  echo "${status[$p]} $p: ${detail[$p]}"
done
exit $failed
