#!/usr/bin/env bash
# The in-place editor against references in the same run (a Release build):
#  (a) `folder2hfs add --no-check` of 20 000 files of 0-4 KiB (200 folders of
#      100) into a new copy of an empty 160 MiB image, against
#      `folder2hfs build --no-check --size 160M` of the same tree into a new
#      target; the goal is at most 1.5 times the build;
#  (b) the bytes that `folder2hfs add --no-check` of one 1 KiB file to a 1 GiB
#      image holding that tree hands to the kernel to write (every write and
#      pwrite of the process, the journal's included, counted by strace); the
#      goal is at most 256 KiB;
#  (c) hfsutils doing (a): hmount, hmkdir of each folder, `hcopy -r` of its
#      files, humount;
#  (d) the peak resident memory of (a) and of its build (/usr/bin/time), one
#      run each.
# One warm-up each, then 7 alternating rounds; medians and ratios.
# Usage: bench/compare-edit.sh [path/to/folder2hfs]
set -euo pipefail

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-edit "${1:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/Tree"
mkdir -p "$src" "$work/empty" "$work/one"
export HOME="$work"  # hfsutils keeps its mounted volume in ~/.hcwd

bench_tree "$src" 20260624 "$work/one/note.txt" 1024
"$tool" build --no-check -q --size 160M --name Tree -o "$work/empty.img" "$work/empty"
sync

# (a) and (c)
added() { cp --sparse=always "$work/empty.img" "$work/add.img"; "$tool" add --no-check -q "$work/add.img" "$src"/* >/dev/null; }
built() { rm -f "$work/built.img"; "$tool" build --no-check -q --size 160M --name Tree -o "$work/built.img" "$src" >/dev/null; }
hfsutils() {
  cp --sparse=always "$work/empty.img" "$work/hcopy.img"
  hmount "$work/hcopy.img" >/dev/null
  for folder in "$src"/*; do
    name=$(basename "$folder")
    hmkdir ":$name"
    hcopy -r "$folder"/* ":$name:"
  done
  humount >/dev/null
}
paired_medians 7 added built
add_s=$ma build_s=$mb
paired_medians 5 hfsutils built
hcopy_s=$ma

# (d)
peak() { /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null; cat "$work/peak"; }
cp --sparse=always "$work/empty.img" "$work/add.img"
add_kib=$(peak "$tool" add --no-check -q "$work/add.img" "$src"/*)
rm -f "$work/built.img"
build_kib=$(peak "$tool" build --no-check -q --size 160M --name Tree -o "$work/built.img" "$src")

# (b)
"$tool" build --no-check -q --size 1G --name Big -o "$work/big.img" "$src"
strace -f -qq -e trace=write,pwrite64,writev,pwritev,pwritev2 -o "$work/writes" \
  "$tool" add --no-check -q "$work/big.img" "$work/one/note.txt"
written=$(awk '/= [0-9]+$/ { n += $NF } END { print n + 0 }' "$work/writes")
calls=$(grep -c '= [0-9]*$' "$work/writes" || true)

awk -v a="$add_s" -v b="$build_s" -v c="$hcopy_s" -v w="$written" -v n="$calls" -v ra="$add_kib" -v rb="$build_kib" 'BEGIN {
  printf "(a) add of 20 000 files to an empty image: median %.3f s\n", a
  printf "    build of the same files:              median %.3f s\n", b
  printf "    ratio add / build:                    %.2f (goal: at most 1.50)\n", a / b
  printf "(b) add of one 1 KiB file to a 1 GiB image: %d bytes written in %d calls, %.1f KiB (goal: at most 256 KiB)\n", w, n, w / 1024
  printf "(c) hfsutils hcopy of the same files:     median %.3f s (%.2f times our add)\n", c, c / a
  printf "(d) peak memory: add %.1f MiB, build %.1f MiB\n", ra / 1024, rb / 1024
}'
