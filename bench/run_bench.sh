#!/usr/bin/env bash
# Times building an HFS image of two trees against `tar cf` of the same trees,
# in the same run: 10 000 small files, and 1 GiB in four large files.
#   bench/run_bench.sh [BUILD_DIR]     (default: build; needs bin/build_bench)
# Reports elapsed seconds and peak memory (GNU time's maximum resident set).
set -euo pipefail
build=${1:-build}
bench="$build/bin/build_bench"
[ -x "$bench" ] || { echo "run_bench: $bench not built (cmake -DFOLDER2HFS_BUILD_BENCH=ON)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making trees in $work"
small="$work/small"
mkdir -p "$small"
for d in $(seq 0 99); do
  mkdir "$small/folder $d"
  for f in $(seq 0 99); do
    head -c $(( (d * 100 + f) % 4000 + 100 )) /dev/urandom > "$small/folder $d/file $f.txt"
  done
done
large="$work/large"
mkdir -p "$large"
for f in 1 2 3 4; do head -c $((256 << 20)) /dev/urandom > "$large/part $f.bin"; done

measure() {  # label command...
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null
  read -r seconds kib < "$work/time"
  printf '%-28s %8.2f s %10d KiB peak\n' "$label" "$seconds" "$kib"
}

for tree in small large; do
  sync
  # One warm-up pass so that both commands read from the page cache.
  tar cf "$work/warm.tar" -C "$work" "$tree"; rm -f "$work/warm.tar"
  measure "tar cf ($tree)" tar cf "$work/$tree.tar" -C "$work" "$tree"
  measure "build_bench ($tree)" "$bench" "$work/$tree" "$work/$tree.img"
  ls -l "$work/$tree.tar" "$work/$tree.img" | awk '{print "  " $5 " bytes  " $9}'
  rm -f "$work/$tree.tar" "$work/$tree.img"
done
