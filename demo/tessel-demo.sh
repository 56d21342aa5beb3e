#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# tessel's demo: make a sample image, pack it with tessel-pack (shuffled
# records), rebuild it with tessel from a pipe, check it byte for byte and
# print the figures.
#
#   bash tessel-demo.sh <tessel> <tessel-pack> <workdir>
set -euo pipefail

tessel=$1
pack=$2
work=$3
block=65536

mkdir -p "$work"
image=$work/sample.img
stream=$work/sample.zb
rebuilt=$work/rebuilt.img
rm -f "$image" "$stream" "$rebuilt"

# The sample: a small ext4 file system holding some of this machine's files
# when mke2fs can make one, else a mix of text, binary and empty stretches.
tree=$work/tree
rm -rf "$tree"
mkdir -p "$tree"
cp -r /usr/include/linux /usr/include/c++ /usr/share/doc/zlib1g* "$tree" 2>/dev/null || true
if command -v mke2fs >/dev/null 2>&1 &&
  mke2fs -q -F -t ext4 -b 4096 -d "$tree" "$image" 64M >/dev/null 2>&1; then
  kind="ext4 file system (mke2fs -d)"
else
  rm -f "$image"
  {
    for f in /usr/include/*.h; do cat "$f"; done 2>/dev/null | head -c 3000000
    head -c 2000000 /dev/zero
    head -c 1000000 /dev/urandom
  } >"$image"
  kind="mixed text, zeros and random bytes"
fi
rm -rf "$tree"

# The image's length rounded up to whole blocks: tessel-pack pads the last one.
size=$(stat -c %s "$image")
blocks=$(((size + block - 1) / block))
truncate -s $((blocks * block)) "$image"

"$pack" -b "$block" -s 42 "$image" >"$stream"

start=$(date +%s.%N)
status=0
cat "$stream" | "$tessel" >"$rebuilt" 2>"$work/tessel.err" || status=$?
end=$(date +%s.%N)

if [ "$status" -ne 0 ]; then
  echo "tessel-demo: tessel ended with status $status:" >&2
  cat "$work/tessel.err" >&2
  exit 1
fi
if ! cmp "$image" "$rebuilt"; then
  echo "tessel-demo: FAILED: the rebuilt image differs from the original" >&2
  exit 1
fi

ssize=$(stat -c %s "$stream")
used=$(($(stat -c %b "$rebuilt") * $(stat -c %B "$rebuilt")))
seconds=$(awk "BEGIN{print $end - $start}")
echo "tessel demo: $kind"
printf '  image        %12d bytes, %d blocks of %d bytes\n' "$size" "$blocks" "$block"
printf '  zblock stream %11d bytes (shuffled records, zlib level 6)\n' "$ssize"
printf '  rebuilt      %12d bytes, %d bytes allocated on disk\n' "$(stat -c %s "$rebuilt")" "$used"
printf '  tessel time  %12.3f s (from a pipe)\n' "$seconds"
echo "  rebuilt image is identical to the original (cmp)"
