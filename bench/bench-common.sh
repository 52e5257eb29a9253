# Sourced by the benchmarks here. bench_tool NAME [PATH]: the folder2hfs to
# time (PATH, default build/bin/folder2hfs), checked and made absolute in $tool.
bench_tool() {
  tool=${2:-build/bin/folder2hfs}
  [ -x "$tool" ] || { echo "$1: $tool is not built (run make first)" >&2; exit 1; }
  tool=$(realpath "$tool")
}

# median VALUES...: the middle value (the mean of the middle two for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# seconds COMMAND...: the wall seconds of one run.
seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }

# paired_medians ROUNDS OURS THEIRS: one warm-up of each command (a function),
# then ROUNDS alternating runs; their median seconds in $ma and $mb.
paired_medians() {
  local rounds=$1 ours=$2 theirs=$3 i
  local -a a=() b=()
  "$ours"; "$theirs"
  for ((i = 0; i < rounds; i++)); do
    a+=("$(seconds "$ours")")
    b+=("$(seconds "$theirs")")
  done
  ma=$(median "${a[@]}"); mb=$(median "${b[@]}")
}

# bench_tree ROOT SEED [FILE BYTES]...: in ROOT (which exists), 200 folders
# of 100 files of 0 to 4096 random bytes from the seed, then each FILE with
# BYTES more bytes of the same stream (in pieces of at most 1 MiB), so that
# every run measures the same tree.
bench_tree() {
  python3 - "$@" <<'PY'
import os, random, sys
root, seed, extra = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rng = random.Random(seed)
for d in range(200):
    folder = os.path.join(root, f"Folder {d:03}")
    os.mkdir(folder)
    for f in range(100):
        with open(os.path.join(folder, f"file {f:03}"), "wb") as out:
            out.write(rng.randbytes(rng.randint(0, 4096)))
for path, size in zip(extra[0::2], extra[1::2]):
    left = int(size)
    with open(path, "wb") as out:
        while left > 0:
            piece = min(left, 1 << 20)
            out.write(rng.randbytes(piece))
            left -= piece
PY
}
