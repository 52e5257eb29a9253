#!/usr/bin/env bash
# Image sizes of catalog-heavy trees against hfsutils, in the same run: for
# each tree (fixed seeds), `folder2hfs build --no-check` (its image size, wall
# time and peak memory), then the smallest image hfsutils fills with the same
# files (hformat of a size, hcopy of every file; the size found by bisection
# in steps of 16 KiB). Prints one table row per tree.
# Usage: bench/compare-hfsutils-size.sh [path/to/folder2hfs] [tree ...]
# Trees: small20k (20 000 files of 0-4 KiB in 200 folders, the default),
#        tiny40k (40 000 files of 0-300 bytes in 400 folders),
#        tiny65k (65 000 files of 0-300 bytes in 650 folders).
set -euo pipefail

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-hfsutils-size "${1:-}"
shift || true
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(small20k)
for t in hformat hmount hcopy humount; do
  command -v "$t" >/dev/null || { echo "compare-hfsutils-size: $t (hfsutils) is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

make_tree() {  # name folders files-per-folder max-bytes
  python3 - "$work/$1" "$2" "$3" "$4" <<'PY'
import os, random, sys
root, folders, per, largest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(20261218)
for d in range(folders):
    folder = os.path.join(root, f"d{d}")
    os.makedirs(folder)
    for f in range(per):
        with open(os.path.join(folder, f"f{f}"), "wb") as out:
            out.write(rng.randbytes(rng.randint(0, largest)))
PY
}

# True when an hfsutils volume of $2 bytes takes every file of tree $1.
hfsutils_holds() {
  local tree=$1 bytes=$2 img="$work/hfsutils.img"
  rm -f "$img"
  truncate -s "$bytes" "$img"
  hformat -l Bench "$img" >/dev/null 2>&1 || return 1
  hmount "$img" >/dev/null 2>&1 || return 1
  local ok=0 d
  for d in "$work/$tree"/*/; do
    d=${d%/}
    hmkdir ":$(basename "$d")" >/dev/null 2>&1 || { ok=1; break; }
    (cd "$d" && hcopy -r -- * ":$(basename "$d"):") >/dev/null 2>&1 || { ok=1; break; }
  done
  humount >/dev/null 2>&1 || true
  return $ok
}

# The smallest multiple of 16 KiB between $2 and $3 that hfsutils fills with tree $1.
hfsutils_size() {
  local tree=$1 lo=$2 hi=$3 step=16384 mid
  hfsutils_holds "$tree" "$hi" || { echo "more than $hi"; return; }
  while [ $((hi - lo)) -gt $step ]; do
    mid=$(( (lo + hi) / 2 / step * step ))
    if hfsutils_holds "$tree" "$mid"; then hi=$mid; else lo=$mid; fi
  done
  echo "$hi"
}

printf '%-9s %8s %14s %14s %7s %9s %10s\n' tree files "ours (bytes)" "hfsutils" ratio "time (s)" "peak (MiB)"
for tree in "${trees[@]}"; do
  case $tree in
    small20k) make_tree "$tree" 200 100 4096 ;;
    tiny40k)  make_tree "$tree" 400 100 300 ;;
    tiny65k)  make_tree "$tree" 650 100 300 ;;
    *) echo "compare-hfsutils-size: unknown tree $tree" >&2; exit 2 ;;
  esac
  files=$(find "$work/$tree" -type f | wc -l)
  "$tool" build --no-check -q -o "$work/ours.img" "$work/$tree" >/dev/null 2>&1  # warm-up
  rm -f "$work/ours.img"
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$tool" build --no-check -q -o "$work/ours.img" "$work/$tree" \
    >/dev/null 2>&1
  read -r seconds kilobytes < "$work/time.txt"
  ours=$(stat -c %s "$work/ours.img")
  theirs=$(hfsutils_size "$tree" $((ours / 2)) $((ours * 3)))
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-9s %8d %14d %14s %7s %9.2f %10.1f\n' "$tree" "$files" "$ours" "$theirs" "$ratio" "$seconds" \
    "$(awk -v k="$kilobytes" 'BEGIN { print k / 1024 }')"
done
