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
#   linux-amd64-64,  Pd64 builds (64-bit floats); run in Pd 0.56-5 built
#   windows-amd64-64 here from source with --with-floatsize=64, natively
#                    and under wine64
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

# Pd64: the same Pd with 64-bit floats. On Windows it builds as pd64.com,
# pd64.dll and the import library pd64.lib.
build_linux_pd64() {  # <version>
  local dir=$work/pd/linux64-$1
  build_pd "$dir" "$1" --with-floatsize=64 --disable-jack --disable-portaudio --disable-alsa \
    --disable-oss --disable-locales
  test -x "$dir/bin/pd"
}

build_windows_pd64() {  # <version>
  local dir=$work/pd/windows64-$1
  build_pd "$dir" "$1" --with-floatsize=64 --host=x86_64-w64-mingw32 --disable-asio \
    --disable-locales CPPFLAGS='-DWINVER=0x0600 -D_WIN32_WINNT=0x0600'
  cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$dir/src/"
  test -f "$dir/src/pd64.com" && test -f "$dir/src/pd64.dll" && test -f "$dir/src/pd64.lib"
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

# A Pd64 build into build-<platform>-64, against that Pd64's own headers
# (and, on Windows, its import library).
build_pd64() {  # <platform> <Pd64 dir>
  local b=$repo/build-$1-64 tc=()
  [ "$1" = linux-amd64 ] || tc=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$1.cmake")
  cmake -S "$repo" -B "$b" -DCMAKE_BUILD_TYPE=Release "${tc[@]}" \
    -DKESTRUM_FLOATSIZE=64 -DKESTRUM_PD_DIR="$2"
  cmake --build "$b" -j"$jobs"
}

# The binary of a build folder's name (build-<platform>[-64]).
binary_of() {  # <build name>
  case $1 in
    windows-amd64) echo kestrum.dll ;;
    linux-amd64-64) echo kestrum.linux-amd64-64.so ;;
    windows-amd64-64) echo kestrum.windows-amd64-64.dll ;;
    *) echo kestrum.pd_linux ;;
  esac
}

# The exports each binary must show: on Linux those of the native build
# (exports.map), on Windows the entry alone; a DLL must need nothing
# beyond Windows itself, its C runtime and Pd.
check_binary() {  # <build name: platform, -64 for Pd64>
  local b=$repo/build-$1 got want pd=pd.dll
  [ "$1" = windows-amd64-64 ] && pd=pd64.dll
  case $1 in
    windows-*)
      local dll=$b/$(binary_of $1)
      got=$(x86_64-w64-mingw32-objdump -p "$dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NR > 1 && NF { print $NF }')
      [ "$got" = kestrum_setup ] || { echo "$dll exports: $got"; return 1; }
      got=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ { print $3 }' | sort | tr '\n' ' ')
      [ "$got" = "KERNEL32.dll msvcrt.dll $pd " ] || { echo "$dll needs: $got"; return 1; }
      ;;
    *)
      local tools='' bin=$b/$(binary_of $1) relocs own
      [ "$1" = linux-arm64 ] && tools=aarch64-linux-gnu-
      [ "$1" = linux-armv7 ] && tools=arm-linux-gnueabihf-
      want=$(nm -D --defined-only "$repo/build-linux-amd64/kestrum.pd_linux" | awk '{ print $3 }' | sort)
      got=$(${tools}nm -D --defined-only "$bin" | awk '{ print $3 }' | sort)
      [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got"); return 1; }
      # Every routine exported, none reached through the dynamic linker:
      # no dynamic relocation (JUMP_SLOT, GLOB_DAT) names one of them.
      relocs=$(${tools}objdump -R "$bin" | awk 'NR > 5 && NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u)
      [ -n "$(grep -x dsp_add <<<"$relocs")" ] || { echo "no relocations read from $bin"; return 1; }
      own=$(comm -12 <(echo "$want") <(echo "$relocs"))
      [ -z "$own" ] || { echo "$bin reaches its own routines through the dynamic linker: $own"; return 1; }
      echo "relocations of $1: none names a kestrum routine"
      ;;
  esac
  echo "exports of $1: $(echo $got)"
}

deken_package() {  # <build name>
  local b=$repo/build-$1 bin
  bin=$(binary_of $1)
  cmake --build "$b" --target deken
  local dek files
  dek=$(ls "$b"/kestrum\[v*\]\(*-*-[36][24]\).dek)
  # The binary, the licence, the digest and the objects list beside it.
  # (The listing is read whole first: grep -q stopping early would kill
  # unzip with SIGPIPE, a failure under pipefail.)
  files=$(unzip -Z1 "$dek")
  grep -qx "kestrum/bin/$bin" <<<"$files" &&
    grep -qx "kestrum/LICENSE" <<<"$files" &&
    [ "$(cat "$dek.sha256")" = "$(sha256sum "$dek" | cut -c1-64)" ] &&
    [ "$(wc -l < "$dek.txt")" -eq "$(wc -l < "$b/classes.txt")" ] &&
    echo "$dek"
}

# --- the real-host suite in each Pd ------------------------------------
# Left out where the Pd is not the build machine's own:
#  Library.ExportsExactlyItsRoutines, Library.SubsetBuildHoldsOnlyItsClass,
#  Library.CallsItsOwnRoutinesDirectly, Install.*: they read or install the
#   native build (check_binary and the deken package cover each platform's
#   binary, its relocations included);
#  Library.NoOtherLibraryRunsInItsPlace: its rival library is native code;
#  Reliability.CreateAndDeleteUnderValgrind: valgrind checks native code
#   only; Reliability.LoadOfEveryClassAtOnce: 60 s of audio, a speed
#   figure, 7-15 times slower emulated;
#  *Render*: the renderer is a tool of the build machine, run in its own Pd.
cross_filter='-Library.ExportsExactlyItsRoutines:Library.SubsetBuildHoldsOnlyItsClass:Library.CallsItsOwnRoutinesDirectly:Library.NoOtherLibraryRunsInItsPlace:Install.*:Reliability.CreateAndDeleteUnderValgrind:Reliability.LoadOfEveryClassAtOnce:*Render*'
# Pd 0.56-5 on Linux runs the native library: the whole suite.
amd64_filter='*'
# Pd64 runs the Pd64 tests (64-bit samples against models in double), the
# loading and help tests, which read no exact 32-bit output.
pd64_filter='Pd64.*:Library.EveryClassCreatesWithAndWithoutArgument:Library.HelpOpensFromTheBuildTree:Help.*'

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
  # Pd 0.56 has multichannel signals: their tests must run there, not skip.
  case $1 in
    *pd0.56*) export KT_EXPECT_MULTICHANNEL=1 ;;
    *) unset KT_EXPECT_MULTICHANNEL ;;
  esac
  local rc=0
  suite "$1" "$2" || rc=1
  compare "$1" || rc=1
  return $rc
}

# test_pd64 <name> <Pd command> <library dir>: the Pd64 tests, which
# check every output against its own models (no comparison with the
# native run, whose outputs are 32-bit).
test_pd64() {
  export KT_PD=$2 KT_LIBRARY_DIR=$3 KT_FLOATSIZE=64
  local rc=0
  suite "$1" "$pd64_filter" || rc=1
  # Skipped Pd64 tests would mean the host was not taken for Pd64.
  if cat "$work/runs/$1".shard*.log | grep -q '^\[  SKIPPED \] Pd64\.'; then
    echo "$1: Pd64 tests skipped"
    rc=1
  fi
  unset KT_FLOATSIZE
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
step pd64-linux-0.56-5 build_linux_pd64 0.56-5; ok_l64=$?
step pd64-windows-0.56-5 build_windows_pd64 0.56-5; ok_w64=$?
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

  # Pd64 on Linux: its own build, in Pd 0.56-5 with 64-bit floats.
  r=0 d=""
  [ $ok_l64 -eq 0 ] || r=1
  [ $r -eq 0 ] && { step build-linux-amd64-64 build_pd64 linux-amd64 "$work/pd/linux64-0.56-5"; r=$?; }
  [ $r -eq 0 ] && { step check-linux-amd64-64 check_binary linux-amd64-64; r=$?; }
  if [ $r -eq 0 ]; then
    step test-linux-amd64-64-pd0.56-5 test_pd64 linux-amd64-64-pd0.56-5 \
      "$work/pd/linux64-0.56-5/bin/pd" "$repo/build-linux-amd64-64"
    r=$?
    deken linux-amd64-64; r=$((r + $?))
    # The package as the native one is checked: the same bytes again, and
    # from its Sources package built elsewhere.
    step deken-check-linux-amd64-64 tests/check_deken.sh "$repo/build-linux-amd64-64"; r=$((r + $?))
    d="Pd64 0.56-5 from source: $(summary_of linux-amd64-64-pd0.56-5); $dek"
  else
    d="Pd64 0.56-5 or the library did not build"
  fi
  result linux-amd64-64 $([ $r -eq 0 ] && echo PASS || echo FAIL) "$d"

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
    # Pd64 for Windows: its own DLL, linked against Pd64's pd64.lib.
    r64=0 d64=""
    [ $ok_w64 -eq 0 ] || r64=1
    [ $r64 -eq 0 ] && { step build-windows-amd64-64 build_pd64 windows-amd64 "$work/pd/windows64-0.56-5"; r64=$?; }
    [ $r64 -eq 0 ] && { step check-windows-amd64-64 check_binary windows-amd64-64; r64=$?; }
    if [ $r64 -eq 0 ]; then
      step test-windows-amd64-64-pd0.56-5 test_pd64 windows-amd64-64-pd0.56-5 \
        "/usr/lib/wine/wine64 $work/pd/windows64-0.56-5/src/pd64.com" "$repo/build-windows-amd64-64"
      r64=$?
      d64="Pd64 0.56-5 under wine64: $(summary_of windows-amd64-64-pd0.56-5); "
    else
      d64="Pd64 0.56-5 for Windows or the library did not build; "
    fi
    wine_stop
    unset WINEPREFIX
    deken windows-amd64; r=$((r + $?))
    d+=$dek
    if [ -f "$repo/build-windows-amd64-64/$(binary_of windows-amd64-64)" ]; then
      deken windows-amd64-64; r64=$((r64 + $?))
      d64+=$dek
    fi
  else
    d="Pd 0.53-1 for Windows or the library did not build"
    r64=1 d64="not tried: the Windows build failed"
  fi
  result windows-amd64 $([ $r -eq 0 ] && echo PASS || echo FAIL) "$d"
  result windows-amd64-64 $([ $r64 -eq 0 ] && echo PASS || echo FAIL) "$d64"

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

# --- one package for every machine ------------------------------------
# Built from the per-platform builds above (deken.sh --multi); its
# objects list and digest checked as the others' (tests/check_deken.sh).
# Each Pd then loads it, unzipped as a user's externals folder, from a
# patch elsewhere with the README's declare line, and renders every class;
# the same patch with that platform's own package must give the same bytes.
# Pd64 builds would add their <platform>=<build dir> here.
multi_builds=(Linux-amd64-32=$repo/build-linux-amd64 Linux-arm64-32=$repo/build-linux-arm64
  Linux-armv7-32=$repo/build-linux-armv7 Windows-amd64-32=$repo/build-windows-amd64)

multi_package() {
  local out=$repo/build-multi classes version
  classes=$(sed -n 's/^KESTRUM_CLASSES:[A-Z]*=//p' "$repo/build-linux-amd64/CMakeCache.txt")
  rm -rf "$out"
  mkdir -p "$out"
  version=$(ls "$repo"/build-linux-amd64/kestrum\[v*\]\(Linux-amd64-32\).dek | sed 's/.*kestrum\[v\([^]]*\)\].*/\1/')
  bash "$repo/scripts/deken.sh" --multi "$out" "$version" "$classes" "${multi_builds[@]}"
  bash "$repo/tests/check_deken.sh" --multi "$out"/kestrum*.dek "$repo/build-linux-amd64"
}

# multi_render_patch <file>: every class fed a sine, with settings, each
# output recorded and written as 32-bit float o<k>.wav beside the patch.
multi_render_patch() {
  local classes=(volumepedal~ tremolo~ overdrive~ octaverup~ noisegate~ flanger~ eco~) k o
  {
    echo "#N canvas 0 0 900 700 12;"
    echo "#X declare -lib kestrum/bin/kestrum;"
    echo "#X obj 10 10 declare -lib kestrum/bin/kestrum;"        # 0
    echo "#X obj 10 40 osc~ 220;"                               # 1
    echo "#X obj 10 70 *~ 0.8;"                                 # 2
    echo "#X obj 300 10 loadbang;"                              # 3
    echo "#X obj 300 40 t b b b;"                               # 4
    echo "#X msg 300 70 \; pd dsp 1;"                           # 5
    echo "#X obj 300 100 delay 200;"                            # 6
    echo "#X obj 300 190 soundfiler;"                           # 7
    echo -n "#X msg 300 160"                                    # 8
    for k in 0 1 2 3 4 5 6; do echo -n " write -bytes 4 -wave o$k.wav a$k"; [ $k -lt 6 ] && echo -n " \,"; done
    echo ";"
    echo "#X msg 450 160 \; pd quit;"                           # 9
    echo "#X obj 300 130 t b b;"                                # 10
    for k in 0 1 2 3 4 5 6; do                                  # 11 + 3k ...
      echo "#X obj $((10 + 120 * k)) 300 ${classes[$k]};"
      echo "#X obj $((10 + 120 * k)) 330 tabwrite~ a$k;"
      echo "#X obj $((10 + 120 * k)) 360 table a$k 4410;"
    done
    echo "#X msg 10 250 0.5;"                                   # 32
    echo "#X msg 130 250 31.4;"                                 # 33
    echo "#X msg 190 250 0.8;"                                  # 34
    echo "#X msg 250 230 limiar 0.3 \, fator 150;"              # 35
    echo "#X msg 490 250 verbose 0;"                            # 36
    echo "#X msg 730 250 10;"                                   # 37
    echo "#X msg 770 250 0.5;"                                  # 38
    echo "#X connect 1 0 2 0;"
    echo "#X connect 3 0 4 0;"
    for o in 32 33 34 35 36 37 38; do echo "#X connect 4 2 $o 0;"; done
    echo "#X connect 4 1 5 0;"
    echo "#X connect 4 0 6 0;"
    echo "#X connect 6 0 10 0;"
    echo "#X connect 10 1 8 0;"
    echo "#X connect 10 0 9 0;"
    echo "#X connect 8 0 7 0;"
    for k in 0 1 2 3 4 5 6; do
      echo "#X connect 2 0 $((11 + 3 * k)) 0;"
      echo "#X connect $((11 + 3 * k)) 0 $((12 + 3 * k)) 0;"
      echo "#X connect 4 1 $((12 + 3 * k)) 0;"
    done
    echo "#X connect 32 0 11 1;"
    echo "#X connect 33 0 14 1;"
    echo "#X connect 34 0 14 2;"
    echo "#X connect 35 0 17 0;"
    echo "#X connect 36 0 23 0;"
    echo "#X connect 37 0 29 1;"
    echo "#X connect 38 0 29 2;"
  } >"$1"
}

# multi_check <name> <Pd command> <that platform's own package> <deken platform>
multi_check() {
  local name=$1 pd=$2 own=$3 dir=$work/multi/$1 which k verbose bin
  bin=$(bash "$repo/scripts/deken.sh" --binary-name "$4")
  rm -rf "$dir"
  for which in multi own; do
    mkdir -p "$dir/$which/externals" "$dir/$which/patches"
    if [ $which = multi ]; then
      (cd "$dir/$which/externals" && unzip -q "$repo"/build-multi/kestrum*.dek)
    else
      (cd "$dir/$which/externals" && unzip -q "$own")
    fi
    multi_render_patch "$dir/$which/patches/render.pd"
    # -verbose names the file Pd loaded.
    verbose=""
    [ $which = multi ] && verbose=-verbose
    (cd "$dir/$which/patches" && timeout 600 $pd -nogui -nosound -batch -noprefs -stderr $verbose \
      -path "$dir/$which/externals" render.pd) >"$dir/$which/console.txt" 2>&1 || true
    if [ $which = multi ] && ! grep -aq "kestrum/bin/$bin and succeeded" "$dir/$which/console.txt"; then
      echo "$name: Pd did not load kestrum/bin/$bin"
      grep -a kestrum "$dir/$which/console.txt"
      return 1
    fi
    if grep -aE "couldn't create|can't load|error|no such|bad arguments" "$dir/$which/console.txt"; then
      echo "$name: $which package: Pd reported a problem"
      return 1
    fi
    for k in 0 1 2 3 4 5 6; do
      [ -s "$dir/$which/patches/o$k.wav" ] || { echo "$name: $which package wrote no o$k.wav"; cat "$dir/$which/console.txt"; return 1; }
      [ "$(tail -c 8000 "$dir/$which/patches/o$k.wav" | tr -d '\0' | wc -c)" -gt 0 ] ||
        { echo "$name: $which package: o$k.wav is silent"; return 1; }
    done
  done
  for k in 0 1 2 3 4 5 6; do
    cmp "$dir/multi/patches/o$k.wav" "$dir/own/patches/o$k.wav" ||
      { echo "$name: o$k.wav differs between the packages"; return 1; }
  done
  echo "$name: every class loaded from the package for every machine ($bin), 7 outputs identical to its own package's"
}

if [ $failed -eq 0 ]; then
  r=0 d=""
  step deken-multi multi_package; r=$?
  if [ $r -eq 0 ]; then
    own() { ls "$repo/build-$1"/kestrum\[v*\]\(*-*-32\).dek; }
    wine_setup
    export WINEPREFIX=$work/wine/prefix-0
    for c in "native|pd|linux-amd64|Linux-amd64-32" \
      "linux-amd64-pd0.56-5|$work/pd/linux-0.56-5/bin/pd|linux-amd64|Linux-amd64-32" \
      "windows-amd64-pd0.53-1|/usr/lib/wine/wine64 $work/pd/windows-0.53-1/src/pd.com|windows-amd64|Windows-amd64-32" \
      "windows-amd64-pd0.56-5|/usr/lib/wine/wine64 $work/pd/windows-0.56-5/src/pd.com|windows-amd64|Windows-amd64-32" \
      "linux-arm64|qemu-aarch64-static -L $work/sysroot-arm64 $work/sysroot-arm64/usr/lib/puredata/bin/pd -nrt|linux-arm64|Linux-arm64-32" \
      "linux-armv7|qemu-arm-static -L $work/sysroot-armhf $work/sysroot-armhf/usr/lib/puredata/bin/pd -nrt|linux-armv7|Linux-armv7-32"; do
      IFS='|' read -r n cmd plat dplat <<<"$c"
      step multi-$n multi_check "$n" "$cmd" "$(own "$plat")" "$dplat"
      [ $? -eq 0 ] || r=1
    done
    wine_stop
    unset WINEPREFIX
    d="$(basename "$(ls "$repo"/build-multi/kestrum*.dek)"): loads in Debian's Pd 0.53.1, Pd 0.56-5 on Linux, Windows Pd 0.53-1 and 0.56-5, arm64 and armv7; the same bytes as each platform's own package"
  else
    d="the package for every machine did not build"
  fi
  result every-machine $([ $r -eq 0 ] && echo PASS || echo FAIL) "$d"
else
  result every-machine FAIL "not built: a platform above failed"
fi

echo
echo "== platforms ($((SECONDS - t_start)) s on $cores cores)"
for p in "${order[@]}"; do
  echo "${status[$p]} $p: ${detail[$p]}"
done
exit $failed
