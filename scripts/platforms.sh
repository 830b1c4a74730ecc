#!/usr/bin/env bash
# Builds the library for every platform it ships for, runs the real-host
# tests in each platform's own Pd, compares every output with the native
# run bit for bit, and builds one deken package per platform.
#   scripts/platforms.sh [pd-source-dir]   (default ../shared/pd-source)
#
#   linux-amd64    Debian's Pd 0.53.1 (the reference run) and Pd 0.51-4,
#                  0.52-2, 0.54-1, 0.55-2 and 0.56-5 built here from source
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
# reuses the sysroots found there. The Pd builds are kept outside the
# clone, in ${KESTRUM_CACHE:-~/.cache/kestrum}, for every clone to reuse.
# Lean on disk (about 1.8 GB at the peak; said and checked before it
# starts): a run's recordings go once they compared equal, the reference
# run's (scripts/debian.sh's too) and those that differ stay in
# build-platforms/runs/; wine's prefixes share their images and go at the
# end.
#
#   scripts/platforms.sh --pd <step> [pd-source-dir]
# makes one Pd of the table below (pd_builds) and stops. Installs what it needs
# from Debian's packages. Exits non-zero if any platform fails.
#
#   scripts/platforms.sh --self-check
# checks the step machinery alone (a step that fails midway must fail, and
# fail the script), in a folder of its own; run by CTest (package.platforms_steps).
set -euo pipefail
self_check=0
pd_only=
if [ "${1:-}" = --pd ]; then
  pd_only=$2
  shift 2
fi
if [ "${1:-}" = --self-check ]; then
  self_check=1
  shift
fi
# A folder given is taken from where the script is called; the default
# lies beside the repository.
pdsrc=${1:+$(realpath "$1")}
cd "$(dirname "$0")/.."
repo=$PWD
pdsrc=${pdsrc:-$(realpath -m ../shared/pd-source)}
work=$repo/build-platforms
cache=${KESTRUM_CACHE:-$HOME/.cache/kestrum}
if [ $self_check = 1 ]; then
  work=$(mktemp -d /tmp/kestrum-platforms-check-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
logs=$work/logs
cores=$(nproc)
jobs=$((cores < 6 ? cores : 6))
t_start=$SECONDS
mkdir -p "$logs"

# The step engine (run, step, passed) and the suite's run in one Pd
# (pd_suite), shared with scripts/debian.sh.
steps_label=platforms
source "$repo/scripts/steps.sh"

declare -A status detail
order=()
failed=0

result() {  # result <platform> <PASS|FAIL|SKIP> <detail>; SKIP: not asked for
  order+=("$1")
  status[$1]=$2
  detail[$1]=$3
  [ "$2" = PASS ] || [ "$2" = SKIP ] || failed=1
}

summary() {  # the last lines: one per platform; exits 1 if any failed
  echo
  echo "== platforms ($((SECONDS - t_start)) s on $cores cores)"
  for p in "${order[@]}"; do
    echo "${status[$p]} $p: ${detail[$p]}"
  done
  exit $failed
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
    g++-arm-linux-gnueabihf autoconf automake libtool gettext jq
}

# --- Pd from source ----------------------------------------------------
# build_pd <dir> <version> <configure flags...>: Pd built from its source
# tarball, kept in the cache outside the clone (${KESTRUM_CACHE:-
# ~/.cache/kestrum}/pd-<name>-<key>, the key being the digest of the
# tarball and the configure flags) so that a fresh clone's run reuses it;
# <dir> is a link to it. KT_PD_MAKE_TARGET limits the make to one folder
# (src: the pd binary and its links in bin/, no GUI, docs or extras).
build_pd() {
  local dir=$1 version=$2 key cached tmp
  shift 2
  key=$( { sha256sum <"$pdsrc/pure-data-$version.tar.gz"; echo "$*"; } | sha256sum | cut -c1-16)
  cached=$cache/pd-$(basename "$dir")-$key
  mkdir -p "$(dirname "$dir")" "$cache"
  if [ -f "$cached/.built" ]; then
    echo "reusing $cached"
  else
    tmp=$(mktemp -d "$cache/.pd-XXXXXX")
    tar -xzf "$pdsrc/pure-data-$version.tar.gz" -C "$tmp" --strip-components=1
    # Pd's build puts its own folder into nothing it builds: the tree can
    # be moved once built (Pd finds its files from where its binary is).
    (
      cd "$tmp"
      ./autogen.sh
      ./configure "$@"
      # Pd's own Windows build script does the same: the generated libtool
      # links msvcrt twice.
      sed -i '/-lmsvcrt/s/-lmsvcrt//g' libtool
      if [ -n "${KT_PD_MAKE_TARGET:-}" ]; then
        make -j"$jobs" -C "$KT_PD_MAKE_TARGET"
      else
        make -j"$jobs"
      fi
    )
    touch "$tmp/.built"
    rm -rf "$cached"
    mv "$tmp" "$cached"
  fi
  rm -rf "$dir"
  ln -s "$cached" "$dir"
  cd "$dir"
}

# pd.dll is linked against MinGW's thread library, put beside it. The Pd
# tree is the cache's, which other clones' runs may be starting Pds from:
# a copy over the file while wine loads it fails that start ("Loading
# library libwinpthread-1.dll ... failed (error c0000005)"). So it is
# written only when it differs, and then put in place by a rename.
put_winpthread() {  # <Pd tree>
  local from=/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll to=$1/src/libwinpthread-1.dll
  cmp -s "$from" "$to" && return 0
  cp "$from" "$to.new-$$"
  mv -f "$to.new-$$" "$to"
}

build_windows_pd() {  # <version>
  local dir=$work/pd/windows-$1
  build_pd "$dir" "$1" --host=x86_64-w64-mingw32 --disable-asio --disable-locales \
    CPPFLAGS='-DWINVER=0x0600 -D_WIN32_WINNT=0x0600'
  put_winpthread "$dir"
  test -f "$dir/src/pd.com" && test -f "$dir/src/pd.dll" && test -f "$dir/src/pd.lib"
}

build_linux_pd() {  # <version>
  local dir=$work/pd/linux-$1
  KT_PD_MAKE_TARGET=src build_pd "$dir" "$1" --disable-jack --disable-portaudio --disable-alsa \
    --disable-oss --disable-locales
  test -x "$dir/bin/pd"
}

# Pd64: the same Pd with 64-bit floats. On Windows it builds as pd64.com,
# pd64.dll and the import library pd64.lib.
build_linux_pd64() {  # <version>
  local dir=$work/pd/linux64-$1
  KT_PD_MAKE_TARGET=src build_pd "$dir" "$1" --with-floatsize=64 --disable-jack --disable-portaudio --disable-alsa \
    --disable-oss --disable-locales
  test -x "$dir/bin/pd"
}

build_windows_pd64() {  # <version>
  local dir=$work/pd/windows64-$1
  build_pd "$dir" "$1" --with-floatsize=64 --host=x86_64-w64-mingw32 --disable-asio \
    --disable-locales CPPFLAGS='-DWINVER=0x0600 -D_WIN32_WINNT=0x0600'
  put_winpthread "$dir"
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
# Every Pd runs the whole suite (pd_suite, scripts/steps.sh); a test that
# cannot run in it skips itself and says why (harness/where.h), from what
# the fixture asks of the Pd itself (its version, float size, multichannel
# signals) and reads from its command line (wine or qemu before it), and
# from what the run is: KT_LIBRARY_DIR naming another build (the tests
# that read or install the native build: check_binary and the deken
# package cover each platform's binary, its relocations included) and
# KT_EMULATED_REFERENCE (the native run in Debian's Pd whose recordings the
# emulated runs are compared with leaves out what they leave out).

compare() {  # <name>
  "$repo/build-linux-amd64/kestrum_compare_runs" "$work/runs/native" "$work/runs/$1" "$1" |
    tee "$work/runs/$1.compare"
}

# test_run <name> <floats> <host: -, ref, wine or qemu> <library dir>
#   <Pd command>: the suite in one Pd. A 32-bit run is compared bit for
# bit with the native reference run; a Pd64 run checks every output
# against its own models (the native outputs are 32-bit).
test_run() {
  local name=$1 floats=$2 host=$3 rc=0 shown=1
  export KT_LIBRARY_DIR=$4 KT_PD=$5
  unset KT_EMULATED_REFERENCE
  case $host in
    ref) export KT_EMULATED_REFERENCE=1 ;;
    wine) wine_setup ;;
  esac
  run pd_suite "$name" "$work/runs" || rc=1
  if [ "$floats" = 32 ] && [ "$host" != ref ]; then
    if run compare "$name"; then shown=0; else rc=1; fi
  elif [ $rc -eq 0 ]; then
    shown=0  # a Pd64 run's outputs: each checked by its test
  fi
  # The recordings (300-450 MB a run) are kept only where they are still
  # read: the reference run's (every other run's comparison, and
  # scripts/debian.sh's), and those not shown right, to be looked at. A
  # run that compared equal holds nothing the reference does not, a failed
  # test there having failed on what it printed.
  if [ $shown -eq 0 ] && [ "$host" != ref ]; then rm -rf "${work:?}/runs/$name"; fi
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
#
# Every wine start is deterministic:
# - It runs under `setarch -R` (wine_run): Debian's wine64 has no
#   preloader, so nothing reserves the fixed addresses Windows needs
#   before the loader's own heap is placed. The loader is linked at
#   0x7d000000 and the kernel puts its brk heap anywhere in the GiB above
#   it; about one start in 5000 the heap covers 0x7ffe0000, where
#   the shared user data must go, and wine exits at once with status 1
#   ("err:virtual:virtual_alloc_first_teb wine: failed to map the shared
#   user data: c0000018", hidden by WINEDEBUG=-all). Without address
#   randomisation the heap starts right after the loader, far below.
# - WINEDEBUG keeps the messages of the virtual memory and module loader
#   channels, so that a start that fails says why; a run that works
#   prints none of them.
# - A prefix is made once, under a lock, in a folder of its own that is
#   renamed into place only when it is whole and a program runs in it; a
#   prefix left half made by an interrupted run is made anew. A failure
#   is not tried again: it fails the step with what wine said.
# - wineboot makes the first prefix (695 MB, nearly all of it the PE
#   images wine copies into drive_c); the others are that one copied with
#   its images hard-linked (a few MB each). Wine only reads those; what it
#   writes it writes in place (the registry files: wineserver rewrites
#   user.reg in the file itself), so every other file is a copy of its own.
#   The prefixes go when the script ends (wine_done): made anew, they cost
#   a few seconds, and they would hold 0.7 GB through scripts/debian.sh.
# - Pd 0.53-1 lists the sound devices at start, -nosound or not (its
#   sys_set_audio_settings asks winmm), and wine's winmm then loads the
#   MMDevice API, which starts a notification thread that lives until the
#   process ends. About one Pd in 160 under load, that thread, killed as Pd
#   exits, prints "wine client error:<thread>: sendmsg: Bad file
#   descriptor" (or "Socket operation on non-socket") after Pd's last
#   line, with status 0. Its run disables mmdevapi (then winmm has no
#   devices and nothing starts a thread; Pd prints what it printed).
#   Pd 0.56-5 lists no devices with -nosound and starts no thread; with
#   mmdevapi disabled it would print an error, so it keeps it.
# - Each prefix's wineserver is kept running for good (wineserver -p) from
#   before the first Pd to wine_stop. Debian's wineserver wrapper passes
#   -p0: a server started by a wine ends the moment its last client does,
#   and the next start would start a new server and wineboot again.
wine_run() { setarch -R /usr/lib/wine/wine64 "$@"; }
wine_setup() {
  export WINEPREFIX=$work/wine/prefix WINEDEBUG=-all,err+virtual,err+module WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  [ "${1:-}" = boot ] || { wine_keep; return 0; }
  local i
  mkdir -p "$work/wine"
  wine_prefix "$work/wine/prefix-0"
  for ((i = 1; i < jobs; i++)); do
    wine_prefix "$work/wine/prefix-$i" "$work/wine/prefix-0"
  done
  wine_keep
  echo "wine: $jobs prefixes, $(mb_of "$work/wine") MB in all"
}

# wine_prefix <folder> [<prefix to copy>]: the prefix made, whole, once
# (see wine_setup): by wineboot, or as a copy of a whole one.
wine_prefix() {
  local p=$1 from=${2:-} new=$1.new
  (
    flock 9
    [ -f "$p/.ready" ] && exit 0
    rm -rf "$p" "$new"
    if [ -n "$from" ]; then
      made() {
        cp -al "$from" "$new" && rm -f "$new/.ready" &&
          find "$new" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.sys' -o -iname '*.drv' \
            -o -iname '*.nls' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.tlb' \
            -o -iname '*.ds' -o -iname '*.ax' -o -iname '*.com' \) \
            -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv "$f.copy" "$f" || exit 1; done' sh {} +
      }
    else
      made() {
        WINEPREFIX=$new wine_run wineboot -i &&
          WINEPREFIX=$new /usr/lib/wine/wineserver -w &&
          # No audio driver to probe: Pd runs with -nosound.
          WINEPREFIX=$new wine_run reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f
      }
    fi
    if made &&
      WINEPREFIX=$new wine_run cmd /c exit 0 &&
      WINEPREFIX=$new /usr/lib/wine/wineserver -w &&
      [ -s "$new/system.reg" ] && [ -s "$new/user.reg" ]; then
      touch "$new/.ready"
      mv "$new" "$p"
      exit 0
    fi
    echo "wine: making the prefix $p failed (what wine said is above)"
    WINEPREFIX=$new /usr/lib/wine/wineserver -k 2>/dev/null || true
    WINEPREFIX=$new /usr/lib/wine/wineserver -w 2>/dev/null || true
    exit 1
  ) 9>"$p.lock"
}

# The wineserver of every prefix, started for good (a no-op where it runs).
wine_keep() {
  local i
  for ((i = 0; i < jobs; i++)); do
    if [ -f "$work/wine/prefix-$i/.ready" ]; then
      WINEPREFIX=$work/wine/prefix-$i /usr/lib/wine/wineserver -p 2>/dev/null || true
    fi
  done
}

# tremolo~'s fast paths against its own reference loop with MinGW-w64's
# sin, under wine (tools/tremolo_equivalence.cpp: 10^8 samples of random
# and adversarial settings per path, hard cases searched for that sin,
# arguments near multiples of pi); about 20 s.
tremolo_windows() {
  wine_setup
  WINEPREFIX=$work/wine/prefix-0 wine_run \
    "$repo/build-windows-amd64/kestrum_tremolo_equivalence.exe" 100 16
}

wine_stop() {  # the wine servers this started, one per prefix, waited for
  local i
  for ((i = 0; i < jobs; i++)); do
    [ -d "$work/wine/prefix-$i" ] || continue
    WINEPREFIX=$work/wine/prefix-$i /usr/lib/wine/wineserver -k 2>/dev/null || true
    WINEPREFIX=$work/wine/prefix-$i /usr/lib/wine/wineserver -w 2>/dev/null || true
  done
}

wine_done() {  # the servers stopped, the prefixes removed (see wine_setup)
  wine_stop
  rm -rf "${work:?}"/wine/prefix-*
}

# build_library <platform>: the library built for one platform into
# build-<platform>, from the CMake preset of the platform's name
# (CMakePresets.json: its toolchain, floats and the Pd tree or sysroot
# under build-platforms/ it is built against). The native build also
# builds the tests and tools every platform's runs use.
build_library() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j"$jobs"
}

# KT_PLATFORMS="windows-amd64 windows-amd64-64" (say) keeps those platforms
# alone, with linux-amd64's build and reference run, which every other
# needs, and the Pds they run in; unset, every platform and run.
kept() {  # <platform>
  [ -z "${KT_PLATFORMS:-}" ] || [ "$1" = linux-amd64 ] || [[ " ${KT_PLATFORMS//,/ } " == *" $1 "* ]]
}
only_platforms() { while read -r line; do if kept "${line%% *}"; then echo "$line"; fi; done; }
only_runs() {  # of linux-amd64, the reference run alone
  while read -r a b rest; do
    if kept "$b" && { [ -z "${KT_PLATFORMS:-}" ] || [ "$b" != linux-amd64 ] || [ "$a" = native ]; }; then
      echo "$a $b $rest"
    fi
  done
}
only_builds() {
  local needed
  needed=" $(pd_runs | awk '{ print $3 }' | tr '\n' ' ') $(platforms | awk '{ print $3 }' | tr '\n' ' ') "
  while read -r name rest; do if [[ "$needed" == *" $name "* ]]; then echo "$name $rest"; fi; done
}
# --- the platforms -----------------------------------------------------
# One row per platform: the library built for it into build-<platform>
# from the CMake preset of its name (its toolchain, and the Pd tree or
# sysroot under build-platforms/ whose m_pd.h, and on Windows import
# library, it is built against), its floats (64: a Pd64 build), the step
# that makes that Pd tree or sysroot ("-": none), and a check of its own
# ("-": none). Each is checked (check_binary), run in its Pds (below) and
# packaged; "PASS" when every one of those steps passed.
platforms() {
  only_platforms <<'TABLE'
linux-amd64       32  -                    -
linux-amd64-64    64  pd64-linux-0.56-5    -
windows-amd64     32  pd-windows-0.53-1    tremolo_windows
windows-amd64-64  64  pd64-windows-0.56-5  -
linux-arm64       32  sysroot-arm64        -
linux-armv7       32  sysroot-armhf        -
TABLE
}

# One row per Pd run: its name, the platform whose library it loads, the
# step that makes that Pd ("-": Debian's own), the host (ref: Debian's Pd
# 0.53.1 with the native build, the reference every other 32-bit run is
# compared with, leaving out what the emulated hosts leave out; wine or
# qemu: emulated; -: native), and the Pd command line (KT_PD). The whole
# suite runs in each; the tests that cannot run there skip themselves
# (see test_run).
# -nrt under qemu: as root Pd would start its watchdog, which qemu cannot run.
pd_runs() {
  local wine="setarch -R /usr/lib/wine/wine64"  # see wine_setup
  # Pd 0.53-1 lists the sound devices at start even with -nosound (see
  # wine_setup): without wine's MMDevice API nothing starts a thread.
  local wine_no_devices="setarch -R env WINEDLLOVERRIDES=mscoree,mshtml,mmdevapi= /usr/lib/wine/wine64"
  only_runs <<TABLE
native                     linux-amd64       -                    ref   pd
linux-amd64-pd0.51-4       linux-amd64       pd-linux-0.51-4      -     $work/pd/linux-0.51-4/bin/pd
linux-amd64-pd0.52-2       linux-amd64       pd-linux-0.52-2      -     $work/pd/linux-0.52-2/bin/pd
linux-amd64-pd0.54-1       linux-amd64       pd-linux-0.54-1      -     $work/pd/linux-0.54-1/bin/pd
linux-amd64-pd0.55-2       linux-amd64       pd-linux-0.55-2      -     $work/pd/linux-0.55-2/bin/pd
linux-amd64-pd0.56-5       linux-amd64       pd-linux-0.56-5      -     $work/pd/linux-0.56-5/bin/pd
linux-amd64-64-pd0.56-5    linux-amd64-64    pd64-linux-0.56-5    -     $work/pd/linux64-0.56-5/bin/pd
windows-amd64-pd0.56-5     windows-amd64     pd-windows-0.56-5    wine  $wine $work/pd/windows-0.56-5/src/pd.com
windows-amd64-pd0.53-1     windows-amd64     pd-windows-0.53-1    wine  $wine_no_devices $work/pd/windows-0.53-1/src/pd.com
windows-amd64-64-pd0.56-5  windows-amd64-64  pd64-windows-0.56-5  wine  $wine $work/pd/windows64-0.56-5/src/pd64.com
linux-arm64                linux-arm64       sysroot-arm64        qemu  qemu-aarch64-static -L $work/sysroot-arm64 $work/sysroot-arm64/usr/lib/puredata/bin/pd -nrt
linux-armv7                linux-armv7       sysroot-armhf        qemu  qemu-arm-static -L $work/sysroot-armhf $work/sysroot-armhf/usr/lib/puredata/bin/pd -nrt
TABLE
}

# The Pds to build or unpack: the step's name and what makes it.
pd_builds() {
  only_builds <<'TABLE'
pd-windows-0.53-1    build_windows_pd 0.53-1
pd-windows-0.56-5    build_windows_pd 0.56-5
pd-linux-0.51-4      build_linux_pd 0.51-4
pd-linux-0.52-2      build_linux_pd 0.52-2
pd-linux-0.54-1      build_linux_pd 0.54-1
pd-linux-0.55-2      build_linux_pd 0.55-2
pd-linux-0.56-5      build_linux_pd 0.56-5
pd64-linux-0.56-5    build_linux_pd64 0.56-5
pd64-windows-0.56-5  build_windows_pd64 0.56-5
sysroot-arm64        make_sysroot arm64
sysroot-armhf        make_sysroot armhf
TABLE
}

# deken <platform>: the package; its name for the summary in $dek.
deken() {
  dek="no package"
  step deken-$1 deken_package $1 || return 1
  dek=$(basename "$(tail -n 1 "$logs/deken-$1.log")")
}

# Whether a step has run and passed ("-" stands for none).
passed() { [ "$1" = - ] || [ "${ok[$1]:-1}" = 0 ]; }

# test_platform <platform> <floats> <needs> <check>: every step of one
# platform; its summary line.
test_platform() {
  local plat=$1 floats=$2 needs=$3 extra=$4 r=0 d="" name rplat rneeds host cmd
  if ! passed "$needs"; then
    result "$plat" FAIL "not built: $needs failed"
    return 0
  fi
  step build-$plat build_library "$plat" || r=1
  [ $r -eq 0 ] && { step check-$plat check_binary $plat || r=1; }
  if [ $r -ne 0 ]; then
    result "$plat" FAIL "the library did not build or its binary is wrong"
    return 0
  fi
  if [ "$extra" = tremolo_windows ]; then
    if passed wine && step tremolo-$plat tremolo_windows; then :; else r=1; fi
    d+="tremolo~ fast paths: $(grep -c ' 0 differ, 0 states differ' "$logs/tremolo-$plat.log" || true) of 6 checks the same bits as its sin loop; "
  fi
  while read -r name rplat rneeds host cmd; do
    [ "$rplat" = "$plat" ] || continue
    if ! passed "$rneeds" || { [ "$host" = wine ] && ! passed wine; }; then
      r=1 d+="$name: not run, its Pd is missing; "
      continue
    fi
    step test-$name test_run "$name" "$floats" "$host" "$repo/build-$plat" "$cmd" || r=1
    d+="$name: $(summary_of "$name"); "
  done < <(pd_runs)
  deken $plat || r=1
  d+=$dek
  # The Pd64 package as the native one is checked: the same bytes again,
  # and from its Sources package built elsewhere.
  if [ "$plat" = linux-amd64-64 ]; then
    step deken-check-$plat tests/check_deken.sh "$repo/build-$plat" || r=1
  fi
  result "$plat" "$([ $r -eq 0 ] && echo PASS || echo FAIL)" "$d"
}

# --- one package for every machine ------------------------------------
# Built from the per-platform builds above (deken.sh --multi); its
# objects list and digest checked as the others' (tests/check_deken.sh).
# Each Pd then loads it, unzipped as a user's externals folder, from a
# patch elsewhere with the README's declare line, and renders every class;
# the same patch with that platform's own package must give the same bytes.
multi_package() {  # <out dir> <deken platform>=<build dir>...
  local out=$1 classes version
  shift
  classes=$(sed -n 's/^KESTRUM_CLASSES:[A-Z]*=//p' "$repo/build-linux-amd64/CMakeCache.txt")
  rm -rf "$out"
  mkdir -p "$out"
  version=$(ls "$repo"/build-linux-amd64/kestrum\[v*\]\(Linux-amd64-32\).dek | sed 's/.*kestrum\[v\([^]]*\)\].*/\1/')
  bash "$repo/scripts/deken.sh" --multi "$out" "$version" "$classes" "$@"
  bash "$repo/tests/check_deken.sh" --multi "$out"/kestrum*.dek "$repo/build-linux-amd64"
}

# multi_render_patch <file>: every class fed a sine, with settings, each
# output recorded and written as 32-bit float o<k>.wav beside the patch
# (tuner~'s its pitch, held from block to block; looper~ records the sine
# and plays it under it).
multi_render_patch() {
  local classes=(volumepedal~ tremolo~ overdrive~ octaverup~ noisegate~ flanger~ eco~ tuner~ looper~) k o
  local last=$((${#classes[@]} - 1)) m=$((11 + 3 * ${#classes[@]}))
  {
    echo "#N canvas 0 0 1200 700 12;"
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
    for ((k = 0; k <= last; k++)); do echo -n " write -bytes 4 -wave o$k.wav a$k"; [ $k -lt $last ] && echo -n " \,"; done
    echo ";"
    echo "#X msg 450 160 \; pd quit;"                           # 9
    echo "#X obj 300 130 t b b;"                                # 10
    for ((k = 0; k <= last; k++)); do                           # 11 + 3k ...
      echo "#X obj $((10 + 120 * k)) 300 ${classes[$k]};"
      echo "#X obj $((10 + 120 * k)) 330 tabwrite~ a$k;"
      echo "#X obj $((10 + 120 * k)) 360 table a$k 4410;"
    done
    echo "#X msg 10 250 0.5;"                                   # m
    echo "#X msg 130 250 31.4;"                                 # m + 1
    echo "#X msg 190 250 0.8;"                                  # m + 2
    echo "#X msg 250 230 limiar 0.3 \, fator 150;"              # m + 3
    echo "#X msg 490 250 verbose 0;"                            # m + 4
    echo "#X msg 730 250 10;"                                   # m + 5
    echo "#X msg 770 250 0.5;"                                  # m + 6
    echo "#X msg 850 250 reference 442;"                        # m + 7
    echo "#X msg 970 250 record;"                               # m + 8
    echo "#X obj 970 220 delay 50;"                             # m + 9
    echo "#X connect 1 0 2 0;"
    echo "#X connect 3 0 4 0;"
    for ((o = m; o <= m + 8; o++)); do echo "#X connect 4 2 $o 0;"; done
    echo "#X connect 4 2 $((m + 9)) 0;"
    echo "#X connect $((m + 9)) 0 $((m + 8)) 0;"
    echo "#X connect 4 1 5 0;"
    echo "#X connect 4 0 6 0;"
    echo "#X connect 6 0 10 0;"
    echo "#X connect 10 1 8 0;"
    echo "#X connect 10 0 9 0;"
    echo "#X connect 8 0 7 0;"
    for ((k = 0; k <= last; k++)); do
      echo "#X connect 2 0 $((11 + 3 * k)) 0;"
      echo "#X connect $((11 + 3 * k)) 0 $((12 + 3 * k)) 0;"
      echo "#X connect 4 1 $((12 + 3 * k)) 0;"
    done
    echo "#X connect $m 0 11 1;"
    echo "#X connect $((m + 1)) 0 14 1;"
    echo "#X connect $((m + 2)) 0 14 2;"
    echo "#X connect $((m + 3)) 0 17 0;"
    echo "#X connect $((m + 4)) 0 23 0;"
    echo "#X connect $((m + 5)) 0 29 1;"
    echo "#X connect $((m + 6)) 0 29 2;"
    echo "#X connect $((m + 7)) 0 32 0;"
    echo "#X connect $((m + 8)) 0 35 0;"
  } >"$1"
}

# multi_check <name> <Pd command> <that platform's own package> <deken platform>
#   <package for several machines>
multi_check() {
  local name=$1 pd=$2 own=$3 fat=$5 dir=$work/multi/$1 which k verbose bin rc
  bin=$(bash "$repo/scripts/deken.sh" --binary-name "$4")
  rm -rf "$dir"
  for which in multi own; do
    mkdir -p "$dir/$which/externals" "$dir/$which/patches"
    if [ $which = multi ]; then
      (cd "$dir/$which/externals" && unzip -q "$fat")
    else
      (cd "$dir/$which/externals" && unzip -q "$own")
    fi
    multi_render_patch "$dir/$which/patches/render.pd"
    # -verbose names the file Pd loaded.
    verbose=""
    [ $which = multi ] && verbose=-verbose
    rc=0
    (cd "$dir/$which/patches" && timeout 600 $pd -nogui -nosound -batch -noprefs -stderr $verbose \
      -path "$dir/$which/externals" render.pd) >"$dir/$which/console.txt" 2>&1 || rc=$?
    if [ $rc -ne 0 ]; then
      echo "$name: $which package: Pd exited with status $rc; its console (and what wine said):"
      cat "$dir/$which/console.txt"
      return 1
    fi
    if [ $which = multi ] && ! grep -aq "kestrum/bin/$bin and succeeded" "$dir/$which/console.txt"; then
      echo "$name: Pd did not load kestrum/bin/$bin"
      grep -a kestrum "$dir/$which/console.txt"
      return 1
    fi
    if grep -aE "couldn't create|can't load|error|no such|bad arguments" "$dir/$which/console.txt"; then
      echo "$name: $which package: Pd reported a problem"
      return 1
    fi
    for k in 0 1 2 3 4 5 6 7 8; do
      [ -s "$dir/$which/patches/o$k.wav" ] || { echo "$name: $which package wrote no o$k.wav"; cat "$dir/$which/console.txt"; return 1; }
      [ "$(tail -c 8000 "$dir/$which/patches/o$k.wav" | tr -d '\0' | wc -c)" -gt 0 ] ||
        { echo "$name: $which package: o$k.wav is silent"; return 1; }
    done
  done
  for k in 0 1 2 3 4 5 6 7 8; do
    cmp "$dir/multi/patches/o$k.wav" "$dir/own/patches/o$k.wav" ||
      { echo "$name: o$k.wav differs between the packages"; return 1; }
  done
  echo "$name: every class loaded from the package for every machine ($bin), 9 outputs identical to its own package's"
}

# --- the step machinery checked on itself (--self-check) --------------
# Functions that fail midway, each in another way; none may go on past the
# failing command (the mark it would leave is looked for).
check_fails_midway() { true; false; touch "$work/went-on"; }
check_fails_in_a_pipe() { false | cat; touch "$work/went-on"; }
check_fails_in_a_substitution() { local x; x=$(false; echo y); touch "$work/went-on"; }
check_fails_in_a_called_function() { check_fails_midway; touch "$work/went-on"; }

self_check() {
  local bad=0 f rc flow
  # expect <what> <status> <step>: the step failed, was reported FAILED
  # and did not go on.
  expect() {
    if [ "$2" -eq 0 ] || [ "${ok[$3]:-}" != 1 ] || [ -e "$work/went-on" ]; then
      echo "self-check: $1: the step was not failed (status $2, went on: $([ -e "$work/went-on" ] && echo yes || echo no))"
      bad=1
    else
      echo "self-check: $1: FAILED as it must"
    fi
    rm -f "$work/went-on"
  }
  for f in check_fails_midway check_fails_in_a_pipe check_fails_in_a_substitution \
    check_fails_in_a_called_function; do
    rc=0; step plain-$f $f || rc=$?
    expect "$f, called plainly" $rc plain-$f
    rc=0; if step if-$f $f; then rc=0; else rc=1; fi
    expect "$f, inside if" $rc if-$f
    rc=0; { step first-$f true && step and-$f $f; } || rc=1
    expect "$f, after &&" $rc and-$f
    rc=1; ! step not-$f $f || rc=0
    expect "$f, under !" $rc not-$f
  done
  # A step that ran out of disk stops the script with one line, and so
  # does a run that needs more than there is, before it starts.
  local out
  out=$( (steps_full_below_mb=$(( $(free_mb "$work") + 1024 ))
    step full bash -c 'echo "wineserver: could not save registry branch: No space left on device"; exit 1'
    echo went-on) 2>&1) && rc=0 || rc=$?
  if [ $rc -ne 0 ] && [ "$(grep -c 'the disk is full' <<<"$out")" = 1 ] && ! grep -q went-on <<<"$out"; then
    echo "self-check: a step that ran out of disk: stopped, one line"
  else
    echo "self-check: a step that ran out of disk did not stop the script (status $rc): $out"
    bad=1
  fi
  out=$(space_check check "$work" $(( $(free_mb "$work") + 1024 )) 2>&1) && rc=0 || rc=$?
  if [ $rc -ne 0 ] && [ "$(grep -c 'not enough disk space' <<<"$out")" = 1 ]; then
    echo "self-check: a run needing more disk than is free: refused, one line"
  else
    echo "self-check: a run needing more disk than is free was not refused (status $rc): $out"
    bad=1
  fi
  # A run's recordings go once they compared equal with the reference
  # run's and stay where they differ; the reference run's stay (a suite
  # and a comparison standing in).
  local cmp host want got
  for cmp in "true - removed" "false - kept" "true ref kept"; do
    read -r cmp host want <<<"$cmp"
    got=$(
      pd_suite() { mkdir -p "$work/runs/$1" && touch "$work/runs/$1/o.wav"; }
      compare() { $cmp; }
      export -f pd_suite compare
      export cmp
      test_run check-keep 32 "$host" "$work" pd >/dev/null 2>&1 || true
      if [ -e "$work/runs/check-keep/o.wav" ]; then echo kept; else echo removed; fi
    )
    rm -rf "$work/runs/check-keep"
    if [ "$got" = "$want" ]; then
      echo "self-check: recordings of a run ($host) whose comparison is $cmp: $got as they must be"
    else
      echo "self-check: recordings of a run ($host) whose comparison is $cmp: $got, not $want"
      bad=1
    fi
  done
  if step passes true && [ "${ok[passes]}" = 0 ]; then
    echo "self-check: a step that passes: done"
  else
    echo "self-check: a step that passes was failed"
    bad=1
  fi
  # A platform through the real flow (test_platform, then the summary),
  # with its build and package standing in, and a Pd run that fails
  # midway: it must be FAIL and the script's exit status non-zero.
  flow=$(
    build_library() { true; }
    check_binary() { true; }
    deken_package() { echo "$work/kestrum[v0](Check-amd64-32).dek"; }
    pd_runs() { echo "check-run  check-platform  -  -  pd"; }
    test_run() { true; false; touch "$work/went-on"; }
    export -f build_library check_binary deken_package pd_runs test_run
    test_platform check-platform 32 - -
    summary
  ) && rc=0 || rc=$?
  echo "$flow" | sed 's/^/    /'
  if [ $rc -eq 0 ] || ! grep -q '^FAIL check-platform: ' <<<"$flow" || [ -e "$work/went-on" ]; then
    echo "self-check: a platform whose Pd run failed midway did not fail the script (status $rc)"
    bad=1
  else
    echo "self-check: a platform whose Pd run failed midway: FAIL, the script's status $rc"
  fi
  # The suite's results as pd_suite reads them from gtest's JSON, with a
  # test program standing in that reports two tests, each process its
  # share: all passed must pass; a failed test, a process that wrote no
  # results and a test that never reported must fail.
  local outcome
  for outcome in passed failed silent unreported; do
    cat >"$work/fake_tests" <<'FAKE'
#!/usr/bin/env bash
# --gtest_list_tests --gtest_output=json:<file>, or --gtest_output=json:<file>
out=${!#}; out=${out#--gtest_output=json:}
if [ "$1" = --gtest_list_tests ]; then
  echo '{"testsuites": [{"name": "Check", "testsuite": [{"name": "A"}, {"name": "B"}]}]}' >"$out"
  exit 0
fi
a='{"name": "A", "result": "COMPLETED"}'
b='{"name": "B", "result": "COMPLETED"}'
[ "$outcome" = failed ] && b='{"name": "B", "result": "COMPLETED", "failures": [{"failure": "x"}]}'
case $GTEST_SHARD_INDEX in
  0) t=$a ;;
  1) t=$b; [ "$outcome" = silent ] && exit 1; [ "$outcome" = unreported ] && t= ;;
  *) t= ;;
esac
echo "{\"testsuites\": [{\"name\": \"Check\", \"testsuite\": [$t]}]}" >"$out"
FAKE
    chmod +x "$work/fake_tests"
    rc=0; outcome=$outcome suite_tests=$work/fake_tests step suite-$outcome pd_suite check-$outcome "$work" || rc=$?
    if { [ $outcome = passed ] && [ $rc -eq 0 ]; } || { [ $outcome != passed ] && [ $rc -ne 0 ]; }; then
      echo "self-check: a suite run whose tests $outcome: $([ $rc -eq 0 ] && echo passed || echo FAILED) as it must"
    else
      echo "self-check: a suite run whose tests $outcome: status $rc"
      bad=1
    fi
  done
  [ $bad -eq 0 ] && echo "self-check: passed" || echo "self-check: FAILED"
  exit $bad
}

# multi_run <host> <multi_check's arguments...>
multi_run() {
  if [ "$1" = wine ]; then
    wine_setup
    export WINEPREFIX=$work/wine/prefix-0
  fi
  shift
  multi_check "$@"
}

# --- run ---------------------------------------------------------------
# From here on every step reports for itself and the summary decides the
# exit status; a step that fails midway fails, whatever the context it is
# called in (see run).
steps_export work cores pdsrc cache

if [ "$self_check" = 1 ]; then
  self_check
fi
for v in 0.53-1 0.56-5; do
  [ -f "$pdsrc/pure-data-$v.tar.gz" ] || { echo "platforms: no $pdsrc/pure-data-$v.tar.gz" >&2; exit 1; }
done

if [ -n "$pd_only" ]; then
  what=$(pd_builds | awk -v n="$pd_only" '$1 == n { $1 = ""; print }')
  [ -n "$what" ] || { echo "platforms: no Pd build $pd_only" >&2; exit 1; }
  step "$pd_only" $what
  exit
fi
echo "platforms: $cores cores, $jobs jobs; Pd sources from $pdsrc${KT_PLATFORMS:+; only $KT_PLATFORMS}"
# The wine servers kept for good (wine_setup) end with the script, however
# it ends (stopped by a signal too: bash runs the EXIT trap on exit), and
# their prefixes with them.
trap wine_done EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
step packages install_packages || { echo "platforms: cannot install what the builds need"; exit 1; }

# The disk this run needs, said and checked before anything is built (apt
# checks its own). Measured on a fresh clone, with the recordings of every
# run but the reference one removed as it passes (test_run) and wine's
# prefixes sharing their images (wine_setup): at its peak, under wine,
# 1.8 GB, the reference run's recordings and another run's (0.95 GB), the
# prefixes (0.75 GB), the library builds and sysroots (0.15 GB), with a
# margin for the recordings a failed comparison keeps; less what a run
# before left here to be reused. The Pds missing from the cache add their
# build (60 MB each). The last run's recordings are not kept.
rm -rf "${work:?}/runs" "$work/multi"
fresh_mb=2200
here_mb=$(mb_of "$work" "$repo"/build-linux-* "$repo"/build-windows-* "$repo"/build-multi*)
missing_pds=0
while read -r name fn version; do
  case $fn in
    build_windows_pd) d=windows ;; build_linux_pd) d=linux ;;
    build_linux_pd64) d=linux64 ;; build_windows_pd64) d=windows64 ;; *) continue ;;
  esac
  ls "$cache/pd-$d-$version"-*/.built >/dev/null 2>&1 || missing_pds=$((missing_pds + 1))
done < <(pd_builds)
need_mb=$((fresh_mb - here_mb))
[ $need_mb -ge 200 ] || need_mb=200
space_check platforms "$work" $need_mb "$cache" $((60 * missing_pds)) || exit 1

while read -r name what; do
  step "$name" $what || true
done < <(pd_builds)

# Every run uses the native build's tests and tools: it comes first, and
# without it nothing else is tried.
native_ok=0
while read -r plat floats needs extra; do
  if [ $native_ok -eq 0 ] && [ "$plat" != linux-amd64 ]; then
    result "$plat" FAIL "not tried: the native build failed"
    continue
  fi
  # One wine prefix per test process, made once, before the first step
  # that runs wine.
  if [ "$plat" = windows-amd64 ]; then step wine wine_setup boot || true; fi
  test_platform "$plat" "$floats" "$needs" "$extra"
  if [ "$plat" = linux-amd64 ] && passed check-linux-amd64; then
    native_ok=1
  fi
done < <(platforms)

# One package for every machine of each float size: the 32-bit Pds' and
# the Pd64s'. deken names a platform <OS>-<cpu>-<float size>; the Pd64
# platforms' names here end in -64 already.
deken_platform() {  # <platform> <float size>
  if [ "$2" = 32 ]; then echo "${1^}-32"; else echo "${1^}"; fi
}
platforms_failed=$failed
for size in 32 64; do
  result_name=every-machine
  [ $size = 32 ] || result_name=every-machine-64
  if [ $platforms_failed -ne 0 ]; then
    result $result_name FAIL "not built: a platform above failed"
    continue
  fi
  r=0 d=""
  builds=()
  while read -r plat floats rest; do
    if [ "$floats" = $size ]; then builds+=("$(deken_platform "$plat" $size)=$repo/build-$plat"); fi
  done < <(platforms | sort -k1,1)
  # KT_PLATFORMS may keep a single platform of this float size: no
  # package for several machines can be made of it.
  if [ ${#builds[@]} -lt 2 ]; then
    result $result_name SKIP "not built: only ${#builds[@]} platform of $size-bit floats kept (KT_PLATFORMS)"
    continue
  fi
  out=$repo/build-multi
  [ $size = 32 ] || out=$repo/build-multi-64
  if step deken-multi-$size multi_package "$out" "${builds[@]}"; then
    fat=$(ls "$out"/kestrum*.dek)
    # Every Pd above of this float size, with its platform's own package beside.
    runs=""
    while read -r name plat needs host cmd; do
      [ "$(platforms | awk -v p="$plat" '$1 == p { print $2 }')" = $size ] || continue
      own=$(ls "$repo/build-$plat"/kestrum\[v*\]\(*-*-$size\).dek || true)
      step multi-$name multi_run "$host" "$name" "$cmd" "$own" "$(deken_platform "$plat" $size)" "$fat" || r=1
      runs+="${runs:+, }$name"
    done < <(pd_runs)
    d="$(basename "$fat"): loads in $runs; the same bytes as each platform's own package"
  else
    r=1 d="the package for every machine did not build"
  fi
  result $result_name $([ $r -eq 0 ] && echo PASS || echo FAIL) "$d"
done
wine_done
summary
