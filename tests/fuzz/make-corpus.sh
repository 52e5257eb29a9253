#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets (corpus/NAME) from our own small
# images and fixtures: a volume built by folder2hfs (a subfolder, a resource
# fork from an AppleDouble sidecar, a text file), the same volume behind an
# Apple partition map, and the MacBinary, BinHex and AppleDouble files that
# hfsutils and the sidecar convention make of its files.
# Usage: make-corpus.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$1/bin/folder2hfs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work"

src="$work/Seed"
mkdir -p "$src/Folder"
printf 'Hello from the seed volume.\n' > "$src/Read Me.txt"
printf 'inner\n' > "$src/Folder/inner.bin"
# An AppleDouble sidecar: Finder info (type TEXT, creator ttxt) and a small resource fork.
python3 - "$src/._Read Me.txt" <<'PY'
import struct, sys
finfo = b'TEXTttxt' + bytes(24)
rsrc = bytes(range(64))
entries = [(9, finfo), (2, rsrc)]
header = struct.pack('>IIH', 0x00051607, 0x00020000, 0) [:8] + bytes(16) + struct.pack('>H', len(entries))
offset = 26 + 12 * len(entries)
table = b''
body = b''
for eid, data in entries:
    table += struct.pack('>III', eid, offset + len(body), len(data))
    body += data
open(sys.argv[1], 'wb').write(header + table + body)
PY

mkdir -p "$here/corpus/image_list" "$here/corpus/checker" "$here/corpus/appledouble" \
         "$here/corpus/macbinary" "$here/corpus/binhex" "$here/corpus/partition_map"
cp "$src/._Read Me.txt" "$here/corpus/appledouble/appledouble-v2"
python3 - "$here/corpus/appledouble/applesingle-v2" <<'PY'
import struct, sys
data = b'data fork\n'
entries = [(1, data), (3, b'Seed'), (9, b'TEXTttxt' + bytes(24))]
offset = 26 + 12 * len(entries)
table = b''; body = b''
for eid, d in entries:
    table += struct.pack('>III', eid, offset + len(body), len(d)); body += d
open(sys.argv[1], 'wb').write(struct.pack('>II', 0x00051600, 0x00020000) + bytes(16) +
                             struct.pack('>H', len(entries)) + table + body)
PY

"$tool" build -q --no-check -o "$work/full.img" "$src"
# The volume's structures lie in its first 40 KiB; the rest is zeros and the
# alternate MDB. Cut short, the seeds stay small and the mutations land on
# structures; the checker also gets the whole volume.
head -c 40960 "$work/full.img" > "$work/seed.img"
cp "$work/seed.img" "$here/corpus/image_list/bare-volume.img"
cp "$work/seed.img" "$here/corpus/checker/bare-volume-cut.img"
cp "$work/full.img" "$here/corpus/checker/bare-volume.img"
# The same volume behind a partition map: the map entry at block 1, the volume at block 64.
python3 - "$work/seed.img" "$work/mapped.img" <<'PY'
import struct, sys
vol = open(sys.argv[1], 'rb').read()
def entry(kind, start, count):
    e = struct.pack('>HHIII', 0x504D, 0, 2, start, count) + kind.ljust(32, b'\0')[:32] + kind.ljust(32, b'\0')[:32]
    return e.ljust(512, b'\0')
disk = bytes(512) + entry(b'Apple_partition_map', 1, 63) + entry(b'Apple_HFS', 64, len(vol) // 512)
disk = disk.ljust(64 * 512, b'\0') + vol
open(sys.argv[2], 'wb').write(disk)
PY
cp "$work/mapped.img" "$here/corpus/image_list/partitioned.img"
head -c 2048 "$work/mapped.img" > "$here/corpus/partition_map/map-and-entries"
dd if="$work/seed.img" bs=512 skip=2 count=1 status=none > "$here/corpus/partition_map/mdb"

hmount "$work/full.img" >/dev/null
hcopy -m ":Read Me.txt" "$here/corpus/macbinary/with-resource-fork.bin"
hcopy -m ":Folder:inner.bin" "$here/corpus/macbinary/data-only.bin"
hcopy -b ":Read Me.txt" "$here/corpus/binhex/with-resource-fork.hqx"
hcopy -b ":Folder:inner.bin" "$here/corpus/binhex/data-only.hqx"
humount >/dev/null
cp "$here/corpus/binhex/data-only.hqx" "$here/corpus/macbinary/binhex.hqx"
