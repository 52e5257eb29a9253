#!/usr/bin/env bash
# Build time and peak memory at scale: `folder2hfs build --no-check` against
# `tar cf` of the same tree, in the same run, on trees made with a fixed seed:
#   10k ... 65k     10 000, 20 000, 40 000, 65 000 files of 0-4 KiB, 100 per folder
#   65k-tiny        65 000 files of 0-300 bytes, 100 per folder
#   65k-flat        65 000 files of 0-300 bytes in one folder
#   2k+64M          2000 files of 0-20 KB in 20 folders and one 64 MiB file
#   6x256M          1.5 GiB in 6 files
# Each tree: one warm-up of each command (the tree is then in the page cache),
# then ROUNDS alternating runs. An output left by the previous run is removed
# and synced before the clock starts, for both commands: each build writes a
# new target, as a first build does. An image that replaces an earlier one is
# synced to disk before it takes its place, and tar's archive never is, so the
# table also gives tar followed by `sync` of its archive.
# Prints a Markdown table: median seconds, the ratios, and our peak resident
# memory (the largest of the runs, from /usr/bin/time).
# Usage: bench/compare-scale.sh [path/to/folder2hfs] [tree names...]
set -euo pipefail

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-scale "${1:-}"
shift || true
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(10k 20k 40k 65k 65k-tiny 65k-flat 2k+64M 6x256M)
rounds=${ROUNDS:-5}
[ -x /usr/bin/time ] || { echo "compare-scale: /usr/bin/time is needed (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_tree() {  # name -> $work/src-name/Tree
  python3 - "$work/src-$1/Tree" "$1" <<'PY'
import os, random, sys
root, kind = sys.argv[1], sys.argv[2]
rng = random.Random(20261218)
os.makedirs(root)
def small_files(count, largest, per_folder=100):
    for d in range(count // per_folder):
        folder = os.path.join(root, f"Folder {d:03}")
        os.mkdir(folder)
        for f in range(per_folder):
            with open(os.path.join(folder, f"file {f:03}.dat"), "wb") as out:
                out.write(rng.randbytes(rng.randint(0, largest)))
if kind == "65k-tiny":
    small_files(65000, 300)
elif kind == "65k-flat":
    small_files(65000, 300, per_folder=65000)
elif kind.endswith("k") and kind[:-1].isdigit():
    small_files(int(kind[:-1]) * 1000, 4096)
elif kind == "2k+64M":
    small_files(2000, 20 * 1024)
    with open(os.path.join(root, "large.bin"), "wb") as out:
        block = rng.randbytes(1 << 20)
        for _ in range(64):
            out.write(block)
elif kind == "6x256M":
    block = rng.randbytes(1 << 20)
    for i in range(6):
        with open(os.path.join(root, f"part {i}.bin"), "wb") as out:
            for _ in range(256):
                out.write(block)
else:
    sys.exit(f"unknown tree {kind}")
PY
}

# Seconds of one run of "$@", its peak RSS (KiB) appended to $work/rss.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f %M -a -o "$work/rss" "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

echo "| tree | folder2hfs | tar cf | ratio | tar cf + sync | ratio | peak memory |"
echo "|---|---|---|---|---|---|---|"
for tree in "${trees[@]}"; do
  make_tree "$tree"
  src="$work/src-$tree"
  sync
  # The previous output is removed and the removal synced first: freeing its
  # blocks would otherwise be part of the next fsync.
  ours() { rm -f "$work/out.img"; sync; timed "$tool" build --no-check -q -o "$work/out.img" "$src/Tree"; }
  theirs() { rm -f "$work/out.tar"; sync; timed tar cf "$work/out.tar" -C "$src" Tree; }
  durable() { rm -f "$work/out.tar"; sync; timed sh -c 'tar cf "$1" -C "$2" Tree && sync "$1"' sh "$work/out.tar" "$src"; }
  ours >/dev/null; theirs >/dev/null
  : >"$work/rss"
  a=(); b=(); c=()
  for _ in $(seq "$rounds"); do
    a+=("$(ours)")
    rss=$(tail -n 1 "$work/rss")
    echo "$rss" >>"$work/ours-rss"
    b+=("$(theirs)")
    c+=("$(durable)")
  done
  peak=$(sort -n "$work/ours-rss" | tail -n 1)
  rm -f "$work/ours-rss" "$work/out.img" "$work/out.tar"
  ma=$(median "${a[@]}"); mb=$(median "${b[@]}"); mc=$(median "${c[@]}")
  awk -v t="$tree" -v a="$ma" -v b="$mb" -v c="$mc" -v m="$peak" 'BEGIN {
    printf "| %s | %.2f s | %.2f s | %.2f | %.2f s | %.2f | %.1f MiB |\n", t, a, b, a / b, c, a / c, m / 1024 }'
  rm -rf "$src"
done
