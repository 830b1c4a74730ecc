#!/usr/bin/env bash
# Builds the deken package and checks its name and layout.
set -euo pipefail
build=$1
cmake --build "$build" --target deken >/dev/null
dek=$(ls "$build"/kestrum\[v*\]\(Linux-*-32\).dek)
listing=$(unzip -Z1 "$dek")
for f in kestrum/bin/kestrum.pd_linux kestrum/help/eco~-help.pd kestrum/help/flanger~-help.pd \
         kestrum/examples/pedalboard.pd kestrum/README.md; do
  grep -qxF "$f" <<<"$listing" || { echo "missing $f in $dek"; exit 1; }
done
if grep -v '^kestrum/' <<<"$listing"; then echo "files outside kestrum/ in $dek"; exit 1; fi
echo "ok: $(basename "$dek")"
