#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets (corpus/NAME) from our own small
# images and fixtures: a volume built by folder2hfs (a subfolder, a resource
# fork from an AppleDouble sidecar, a text file), the same volume behind an
# Apple partition map and inside a DiskCopy 4.2 header, and the MacBinary,
# BinHex and AppleDouble files that hfsutils and the sidecar convention make
# of its files; a resource fork; a driver template as a Mac's formatter lays
# one out, and the partitioned disk folder2hfs builds with its drivers; for
# extraction the same volumes and one with cross-linked files, option values,
# and trees of sidecars.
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
         "$here/corpus/macbinary" "$here/corpus/binhex" "$here/corpus/partition_map" \
         "$here/corpus/resource_map" "$here/corpus/diskcopy" "$here/corpus/driver_template"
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

# A resource fork as the Resource Manager lays one out: data from byte 256,
# then the map (header, type list, reference lists, names): boot blocks, two
# strings (one named), a version; and a map without types.
python3 - "$here/corpus/resource_map" <<'PY'
import struct, sys
def fork(resources):
    data = b''; offsets = []
    for _, _, _, body in resources:
        offsets.append(len(data)); data += struct.pack('>I', len(body)) + body
    types = []
    for t, _, _, _ in resources:
        if t not in types: types.append(t)
    refs_at = 2 + 8 * len(types)
    type_list = struct.pack('>H', (len(types) - 1) & 0xFFFF)
    refs = b''; names = b''
    for t in types:
        mine = [i for i, r in enumerate(resources) if r[0] == t]
        type_list += t + struct.pack('>HH', len(mine) - 1, refs_at + len(refs))
        for i in mine:
            _, rid, name, _ = resources[i]
            name_at = 0xFFFF
            if name is not None:
                name_at = len(names); names += bytes([len(name)]) + name
            refs += struct.pack('>hHB', rid, name_at, 0) + offsets[i].to_bytes(3, 'big') + bytes(4)
    map_offset = 256 + len(data)
    map_body = type_list + refs
    map_header = bytes(16) + bytes(4) + bytes(2) + struct.pack('>HHH', 0, 28, 28 + len(map_body))
    rmap = map_header + map_body + names
    header = struct.pack('>IIII', 256, map_offset, len(data), len(rmap))
    return header + bytes(240) + data + rmap
out = sys.argv[1]
open(out + '/boot-strings-version', 'wb').write(fork([
    (b'boot', 1, None, bytes(range(48))), (b'STR ', 128, b'Hello', b'\x05Hello'),
    (b'STR ', 129, None, b'\x00'), (b'vers', 1, b'v', bytes([1, 0, 0x80, 0, 0, 0]))]))
open(out + '/no-types', 'wb').write(fork([]))
PY

# DiskCopy 4.2: a 400K floppy's header cut short with its volume (its size
# and checksum no longer match), and the same volume cut as in image_list,
# its header saying so (a disk of a size no floppy has, checksum right).
"$tool" build -q --no-check --format diskcopy --size 400K -o "$work/floppy.image" "$src"
head -c $((84 + 40960)) "$work/floppy.image" > "$here/corpus/diskcopy/floppy-cut.image"
python3 - "$work/floppy.image" "$here/corpus/diskcopy/small-disk.image" <<'PY'
import struct, sys
image = open(sys.argv[1], 'rb').read()
disk = image[84:84 + 40960]
checksum = 0
for i in range(0, len(disk), 2):
    checksum = (checksum + (disk[i] << 8 | disk[i + 1])) & 0xFFFFFFFF
    checksum = ((checksum >> 1) | (checksum << 31)) & 0xFFFFFFFF
header = image[:64] + struct.pack('>IIII', len(disk), 0, checksum, 0) + image[80:84]
open(sys.argv[2], 'wb').write(header + disk)
PY

# A driver template: the DDM with two descriptors into an Apple_Driver43
# partition at block 8, Apple_Patches at 16, free space after; then the disk
# folder2hfs builds with its drivers, up to its volume (a template again).
python3 - "$here/corpus/driver_template/formatter.img" <<'PY'
import struct, sys
def entry(count, start, blocks, name, kind, status):
    e = struct.pack('>HHIII', 0x504D, 0, count, start, blocks) + name.ljust(32, b'\0') + kind.ljust(32, b'\0')
    e += struct.pack('>IIII', 0, blocks, status, 0) + bytes(16) + bytes(4) + bytes(4)
    return e.ljust(512, b'\0')
ddm = struct.pack('>HHIHHIH', 0x4552, 512, 20, 1, 1, 0, 2) + struct.pack('>IHH', 8, 6, 1) + struct.pack('>IHH', 10, 2, 0xF8FF)
disk = ddm.ljust(512, b'\0')
disk += entry(4, 1, 7, b'Apple', b'Apple_partition_map', 0x37)
disk += entry(4, 8, 8, b'Macintosh', b'Apple_Driver43', 0x37F)
disk += entry(4, 16, 2, b'Patch Partition', b'Apple_Patches', 0x1)
disk += entry(4, 18, 2, b'Extra', b'Apple_Free', 0)
disk = disk.ljust(8 * 512, b'\0') + bytes((i * 7) & 0xFF for i in range(8 * 512)) + bytes([8]) * 1024
open(sys.argv[1], 'wb').write(disk.ljust(20 * 512, b'\0'))
PY
"$tool" build -q --no-check --driver-from "$here/corpus/driver_template/formatter.img" -o "$work/drivers.img" "$src"
head -c $(((64 + 10) * 512)) "$work/drivers.img" > "$here/corpus/driver_template/built-with-drivers.img"

# Extraction: the volumes above, and the bare one with its file records
# cross-linked (every file's data fork made the first one's).
mkdir -p "$here/corpus/extract" "$here/corpus/volume_finding" "$here/corpus/option_values" "$here/corpus/sidecar_build"
cp "$work/seed.img" "$here/corpus/extract/bare-volume.img"
cp "$work/mapped.img" "$here/corpus/extract/partitioned.img"
cp "$here/corpus/diskcopy/small-disk.image" "$here/corpus/extract/small-disk.image"
python3 - "$work/seed.img" "$here/corpus/extract/cross-linked-files.img" <<'PY'
import struct, sys
img = bytearray(open(sys.argv[1], 'rb').read())
mdb = 1024
block_size = struct.unpack('>I', img[mdb + 20:mdb + 24])[0]
first_block = struct.unpack('>H', img[mdb + 28:mdb + 30])[0]
catalog = first_block * 512 + struct.unpack('>H', img[mdb + 150:mdb + 152])[0] * block_size
nodes = struct.unpack('>I', img[catalog + 14 + 22:catalog + 14 + 26])[0]
files = []
for n in range(nodes):
    node = catalog + n * 512
    if node + 512 > len(img) or img[node + 8] != 0xFF:  # leaf nodes only
        continue
    for r in range(struct.unpack('>H', img[node + 10:node + 12])[0]):
        at = node + struct.unpack('>H', img[node + 510 - 2 * r:node + 512 - 2 * r])[0]
        body = at + 1 + img[at] + ((1 + img[at]) % 2)
        if img[body] == 2:
            files.append(body)
owner = next(b for b in files if struct.unpack('>I', img[b + 26:b + 30])[0] > 0)
for body in files:
    img[body + 26:body + 34] = img[owner + 26:owner + 34]   # logical and physical lengths
    img[body + 74:body + 86] = img[owner + 74:owner + 86]   # the first extent record
open(sys.argv[2], 'wb').write(img)
PY
# Volume finding: a map, a DiskCopy disk (the map reproducers are in regressions/).
cp "$work/mapped.img" "$here/corpus/volume_finding/partitioned.img"
cp "$here/corpus/diskcopy/small-disk.image" "$here/corpus/volume_finding/small-disk.image"
# Option values, as users give them.
printf '1440K' > "$here/corpus/option_values/size-floppy"
printf '20M' > "$here/corpus/option_values/size-mib"
printf '25%%' > "$here/corpus/option_values/free-percent"
printf 'TEXT' > "$here/corpus/option_values/code"
printf '# a map\npdf PDF  CARO\n.txt TEXT ttxt\n' > "$here/corpus/option_values/type-map"
# The values of set: dates (the first HFS instant, one past the last, one in
# Berlin's spring gap), a flag list, a code and a label.
mkdir -p "$here/corpus/finder_info_values"
printf '2024-06-24' > "$here/corpus/finder_info_values/date"
printf '2024-06-24 13:45' > "$here/corpus/finder_info_values/date-minutes"
printf '2024-03-31T02:30:59' > "$here/corpus/finder_info_values/date-summer-gap"
printf '1904-01-01 00:00:00' > "$here/corpus/finder_info_values/date-first"
printf '2040-02-06 06:28:16' > "$here/corpus/finder_info_values/date-clamped"
printf '+invisible,-locked,custom-icon' > "$here/corpus/finder_info_values/flags"
printf 'TEXT' > "$here/corpus/finder_info_values/code"
printf '7' > "$here/corpus/finder_info_values/label"
# Trees of sidecars, in sidecar_build.cpp's records: [path][length / 8][bytes].
python3 - "$here/corpus" <<'PY'
import sys
paths = ["Tree/X", "Tree/._X", "Tree/X.rsrc", "Tree/.AppleDouble/X", "Tree/.finf/X", "Tree/.rsrc/X", "Tree/Y",
         "Tree/._Y", "Tree/.AppleDouble/.Parent", "Tree/Sub/Z", "Tree/Sub/._Z", "Tree/._Sub", "Tree/.AppleDouble/Sub",
         "Tree/Sub/.finf/Z", "Tree/Sub/.rsrc/Z", "Tree/Y.bin", "Tree/W.hqx", "Tree/V.as"]
corpus = sys.argv[1]
def rec(path, content, last=False):
    if last:
        return bytes([paths.index(path), 255]) + content
    content += bytes((-len(content)) % 8)
    return bytes([paths.index(path), len(content) // 8]) + content
read = lambda name: open(corpus + '/' + name, 'rb').read()
ad, single = read('appledouble/appledouble-v2'), read('appledouble/applesingle-v2')
seeds = {
    'appledouble-beside': rec("Tree/X", b"hello world\n") + rec("Tree/._X", ad, True),
    'emulator-folders': rec("Tree/X", b"data fork") + rec("Tree/.finf/X", b"TEXTttxt" + bytes(24)) +
        rec("Tree/.rsrc/X", bytes(range(64))) + rec("Tree/Sub/Z", b"z") +
        rec("Tree/Sub/.finf/Z", b"APPLmine" + bytes(24), True),
    'netatalk-folder': rec("Tree/Y", b"why") + rec("Tree/.AppleDouble/X", ad) + rec("Tree/X", b"ex") +
        rec("Tree/.AppleDouble/.Parent", ad, True),
    'macbinary-binhex-applesingle': rec("Tree/Y.bin", read('macbinary/with-resource-fork.bin')) +
        rec("Tree/W.hqx", read('binhex/with-resource-fork.hqx')) + rec("Tree/V.as", single, True),
}
for name, data in seeds.items():
    open(corpus + '/sidecar_build/' + name, 'wb').write(data)
PY
