# Sourced by the benchmarks here. bench_tool NAME [PATH]: the folder2hfs to
# time (PATH, default build/bin/folder2hfs), checked and made absolute in $tool.
bench_tool() {
  tool=${2:-build/bin/folder2hfs}
  [ -x "$tool" ] || { echo "$1: $tool is not built (run make first)" >&2; exit 1; }
  tool=$(realpath "$tool")
}
