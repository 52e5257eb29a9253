#!/usr/bin/env bash
# Times `folder2hfs build --convert-text` of a folder holding one text of
# 1 MiB of CJK (UTF-8, a line end every 30 to 80 characters) against ICU's own
# `uconv -x "Any-Latin; Latin-ASCII"` of the same text, in the same run: the
# transliteration dominates both, so a build that converts the text once
# takes about as long as uconv (ratio near 1), one that converts it twice
# about double. One warm-up each, then 3 alternating rounds; prints the
# medians and their ratio. Needs uconv (Debian: icu-devtools).
# Usage: bench/compare-convert-text.sh [path/to/folder2hfs]
set -euo pipefail

. "$(dirname "$0")/bench-common.sh"
bench_tool compare-convert-text "${1:-}"
command -v uconv >/dev/null || { echo "compare-convert-text: needs uconv (apt-get install icu-devtools)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/folder2hfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Texts"
python3 - "$work/Texts/cjk.txt" <<'PY'
import random, sys
rng = random.Random(20261218)
lines, size = [], 0
while size < 1 << 20:
    n = rng.randint(30, 80)
    line = ''.join(chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(n))
    cut = rng.randint(5, n - 5)
    line = (line[:cut] + '\uFF0C' + line[cut:] + '\u3002\n').encode('utf-8')
    lines.append(line)
    size += len(line)
open(sys.argv[1], 'wb').write(b''.join(lines))
PY

ours() { rm -f "$work/out.img"; "$tool" build --no-check -q --convert-text -o "$work/out.img" "$work/Texts" >/dev/null 2>&1; }
theirs() { uconv -f UTF-8 -t UTF-8 -x "Any-Latin; Latin-ASCII" "$work/Texts/cjk.txt" > "$work/out.txt"; }

paired_medians 3 ours theirs
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "folder2hfs build --convert-text: median %.2f s\nuconv -x Any-Latin:             median %.2f s\nratio:                          %.2f\n", a, b, a / b }'
