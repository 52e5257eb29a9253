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
