#!/usr/bin/env bash
# Building from an image against building from the host folder, in the same
# run (a Release build): the tree of 20 000 files of 0-4 KiB (200 folders of
# 100) is built once into a 1 GiB image; then
#   `folder2hfs build --no-check --size 1G -o Copy.img Tree.img` (every item
#   keeping its catalog ID, the forks read extent by extent from the image)
# is timed against
#   `folder2hfs build --no-check --size 1G -o Fresh.img Tree/`.
# The goal is at most 1.2 times the build from the folder. Also the peak
# resident memory of each (from /usr/bin/time), and `resize` of the 1 GiB
# image to 2 GiB (with its check), for the figures.
# One warm-up each, then 5 alternating rounds; medians and ratios.
# Usage: bench/compare-image-source.sh [path/to/folder2hfs]
set -euo pipefail
[ -x /usr/bin/time ] || { echo "compare-image-source: /usr/bin/time is needed (Debian package time)" >&2; exit 1; }

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-image-source "${1:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/Tree"
mkdir -p "$src"

bench_tree "$src" 20260624
"$tool" build --no-check -q --size 1G -o "$work/Tree.img" "$src"
sync

from_image() { rm -f "$work/Copy.img"; "$tool" build --no-check -q --size 1G -o "$work/Copy.img" "$work/Tree.img" >/dev/null; }
from_folder() { rm -f "$work/Fresh.img"; "$tool" build --no-check -q --size 1G -o "$work/Fresh.img" "$src" >/dev/null; }
paired_medians 5 from_image from_folder
image_s=$ma folder_s=$mb

peak() { /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1; cat "$work/rss"; }
image_kib=$(peak "$tool" build --no-check -q --size 1G -o "$work/Copy2.img" "$work/Tree.img")
folder_kib=$(peak "$tool" build --no-check -q --size 1G -o "$work/Fresh2.img" "$src")

cp --sparse=always "$work/Tree.img" "$work/Resized.img"
resize_s=$(seconds "$tool" resize -q --size 2G "$work/Resized.img")

awk -v a="$image_s" -v b="$folder_s" -v r="$resize_s" -v mi="$image_kib" -v mf="$folder_kib" 'BEGIN {
  printf "build from the 1 GiB image of 20 000 files: median %.3f s\n", a
  printf "build from the host folder:                 median %.3f s\n", b
  printf "ratio image / folder:                       %.2f (goal: at most 1.20)\n", a / b
  printf "peak resident memory, image / folder:       %.1f MiB / %.1f MiB\n", mi / 1024, mf / 1024
  printf "resize of that image to 2 GiB, checked:     %.3f s\n", r
}'
