#!/usr/bin/env bash
# folder2hfs mount against references in the same run (a Release build; needs
# /dev/fuse and fusermount3):
#  (a) `tar cf` of a mounted image of 20 000 files of 0-4 KiB (200 folders of
#      100), against `folder2hfs extract` of the same image into a new folder;
#      the goal is at most 1.5 times the extract;
#  (b) copying a 300 MiB file into a mounted empty image and back out
#      (cp, then `folder2hfs unmount` so that the image is complete), against
#      cp of the same file between two host folders and back; the goal is at
#      most 2 times.
# One warm-up each, then 5 alternating rounds; medians and ratios.
# Usage: bench/compare-mount.sh [path/to/folder2hfs]
set -euo pipefail

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-mount "${1:-}"
[ -w /dev/fuse ] && command -v fusermount3 >/dev/null || { echo "compare-mount: needs /dev/fuse and fusermount3" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench.XXXXXX")
cleanup() {
  for m in "$work"/mnt*; do mountpoint -q "$m" 2>/dev/null && "$tool" unmount "$m" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
src="$work/Tree"
mkdir -p "$src" "$work/empty" "$work/mnt" "$work/mnt2" "$work/host-a" "$work/host-b"

bench_tree "$src" 20260629 "$work/big.bin" $((300 << 20))
"$tool" build --no-check -q --name Tree -o "$work/tree.img" "$src"
"$tool" build --no-check -q --size 400M --name Empty -o "$work/empty.img" "$work/empty"
sync

# (a) A fresh mount each round, so that the kernel's cache of the mount holds nothing.
tarred() {
  "$tool" mount --read-only "$work/tree.img" "$work/mnt" >/dev/null
  # Into a file: GNU tar reads nothing of the files when its archive is /dev/null.
  tar cf "$work/tree.tar" -C "$work/mnt" .
  rm -f "$work/tree.tar"
  "$tool" unmount "$work/mnt"
}
extracted() { rm -rf "$work/out"; "$tool" extract -q -o "$work/out" "$work/tree.img" >/dev/null; }
paired_medians 5 tarred extracted
tar_s=$ma extract_s=$mb

# (b) The image is copied and mounted before the clock starts, and checked
# after it stops; the unmount, which waits for the image to be complete, is timed.
copy_in_out() {
  cp "$work/big.bin" "$work/mnt2/big.bin"
  cp "$work/mnt2/big.bin" "$work/host-b/back.bin"
  "$tool" unmount "$work/mnt2"
}
host_in_out() {
  cp "$work/big.bin" "$work/host-a/big.bin"
  cp "$work/host-a/big.bin" "$work/host-b/back.bin"
}
m=() h=()
for ((i = 0; i < 6; i++)); do
  cp --sparse=always "$work/empty.img" "$work/copy.img"
  "$tool" mount "$work/copy.img" "$work/mnt2" >/dev/null
  t=$(seconds copy_in_out)
  cmp -s "$work/big.bin" "$work/host-b/back.bin" || { echo "compare-mount: the copy out of the mount differs" >&2; exit 1; }
  rm -f "$work/host-b/back.bin" "$work/host-a/big.bin"
  t2=$(seconds host_in_out)
  rm -f "$work/host-b/back.bin" "$work/host-a/big.bin"
  # The first round warms up.
  if [ "$i" -gt 0 ]; then m+=("$t"); h+=("$t2"); fi
done
mcopy_s=$(median "${m[@]}") hcopy_s=$(median "${h[@]}")

awk -v a="$tar_s" -v b="$extract_s" -v c="$mcopy_s" -v d="$hcopy_s" 'BEGIN {
  printf "(a) tar cf of the mounted 20 000-file image: median %.3f s\n", a
  printf "    folder2hfs extract of the same image:    median %.3f s\n", b
  printf "    ratio tar / extract:                     %.2f (goal: at most 1.50)\n", a / b
  printf "(b) 300 MiB into the mount and out again:    median %.3f s\n", c
  printf "    cp between two host folders and back:    median %.3f s\n", d
  printf "    ratio mount / cp:                        %.2f (goal: at most 2.00)\n", c / d
}'
