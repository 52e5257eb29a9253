#!/usr/bin/env bash
# Times `folder2hfs build --no-check` against `tar cf` of the same tree, in the
# same run: a tree of 2000 files of 0 to 20 KB in 20 folders plus one 64 MiB
# file, one warm-up each, then 7 alternating rounds, each into a new target
# (the previous output removed first); prints the medians and their ratio
# (ours / tar's). Usage: bench/compare-tar.sh [path/to/folder2hfs]
set -euo pipefail

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-tar "${1:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
src="$work/Bench Tree"
mkdir -p "$src"

# A fixed seed, so that every run measures the same tree.
python3 - "$src" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261218)
for d in range(20):
    folder = os.path.join(root, f"Folder {d:02}")
    os.mkdir(folder)
    for f in range(100):
        with open(os.path.join(folder, f"file {f:03}.txt"), "wb") as out:
            out.write(rng.randbytes(rng.randint(0, 20 * 1024)))
with open(os.path.join(root, "large.bin"), "wb") as out:
    block = rng.randbytes(1 << 20)
    for _ in range(64):
        out.write(block)
PY
sync

ours() { rm -f "$work/out.img"; "$tool" build --no-check -q -o "$work/out.img" "$src" >/dev/null 2>&1; }
theirs() { rm -f "$work/out.tar"; tar cf "$work/out.tar" -C "$work" "Bench Tree"; }
# warm-up: the tree is in the page cache for both
paired_medians 7 ours theirs
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "folder2hfs build: median %.3f s\ntar cf:           median %.3f s\nratio:            %.2f\n", a, b, a / b }'
