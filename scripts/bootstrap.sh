#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the
# main job need and this machine lacks. Quiet when everything is there.
set -euo pipefail

packages=(
  g++ make cmake binutils        # build
  puredata-core puredata-dev     # the host and its m_pd.h
  libgtest-dev                   # in-process and real-host tests
  gnuplot-nox                    # the main job's picture
  zip unzip                      # the deken package and its check
  clang libclang-rt-dev          # the fuzzer (libFuzzer, sanitizers)
  valgrind                       # memory checks in the real host
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
