/*
 * Builds HFS volumes for the checker's tests by running hfsutils or unpacking a stored image, and
 * patches chosen fields in them. The editor keeps only the path and the file size. Its accessors
 * all go through read and write, which reopen the file, so an edit is visible to the next lookup.
 * Higher calls find their place from the primary MDB: block size and start give block offsets,
 * extents give catalog nodes, and nodes give leaf records. Damage to those fields therefore also
 * moves what later calls find.
 */
#include "check/CheckerTestImages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "codec/BigEndian.h"

namespace hfs::test {

std::string describe(const HFSCheckResult& r) {
    std::string out;
    // The line break comes first, so that the list starts below the assertion's own text.
    for (const HFSCheckFinding& f : r.findings) out += "\n  " + f.where + ": " + f.message;
    return out;
}

void expectOnly(const HFSCheckResult& r, HFSCheckProblem problem) {
    EXPECT_EQ(r.verdict, HFSCheckVerdict::problemsFound) << describe(r);
    // Without this an empty list would pass the loop unchecked. A fatal assertion leaves only this
    // function, and the calling test goes on.
    ASSERT_FALSE(r.findings.empty());
    for (const HFSCheckFinding& f : r.findings) {
        EXPECT_EQ(f.problem, problem) << describe(r);
    }
}

std::filesystem::path unpackKernelGrownFixture(const std::filesystem::path& folder) {
    const std::filesystem::path fixture =
        std::filesystem::path(FOLDER2HFS_SOURCE_DIR) / "tests/check/fixtures/kernel-grown-catalog.img.gz";
    const std::filesystem::path compressed = folder / "kernel.img.gz";
    // gzip -d replaces the compressed file with the unpacked one, so it works on a copy and the
    // fixture stays in the source tree.
    std::filesystem::copy_file(fixture, compressed, std::filesystem::copy_options::overwrite_existing);
    if (runCommand({"gzip", "-df", compressed.string()}).status != 0) return {};
    return folder / "kernel.img";
}

std::filesystem::path makeHFSUtilsImage(const TempDir& dir, const std::string& name, uint64_t sectors,
                                        const HFSUtilsContent& content) {
    const std::filesystem::path image = dir / (name + ".img");
    // One HOME for each image name keeps the current volume of one image from being taken for
    // another's.
    const std::filesystem::path home = dir / ("home-" + name);
    std::filesystem::create_directories(home);
    { std::ofstream(image, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(image, sectors * 512);
    const std::vector<std::string> env = {"HOME=" + home.string()};
    auto run = [&](const std::vector<std::string>& argv) {
        const CommandResult r = runCommand(argv, env);
        EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    };
    run({"hformat", "-l", name, image.string()});
    if (content.folders.empty() && content.files.empty()) return image;
    run({"hmount", image.string()});
    for (const std::string& folder : content.folders) run({"hmkdir", folder});
    int serial = 0;
    for (const auto& [path, size] : content.files) {
        const std::filesystem::path source = home / ("source" + std::to_string(serial++));
        std::vector<uint8_t> bytes(size);
        // The serial has already been raised, so the first file starts 1, 8, 15 and the second 2,
        // 9, 16. Files thus differ from their first byte on.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + serial);
        writeFile(source, bytes);
        run({"hcopy", "-r", source.string(), path});
    }
    for (const std::string& path : content.removed) run({"hdel", path});
    run({"humount"});
    return image;
}

// The size is taken once and fixes where the alternate MDB is sought. After resizing the image,
// make a new editor.
ImageEditor::ImageEditor(const std::filesystem::path& path) : path_(path), size_(std::filesystem::file_size(path)) {}

Bytes ImageEditor::read(uint64_t offset, size_t length) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // The buffer starts zeroed, so a short read fails the test but still returns the full length,
    // with zeros at the end.
    Bytes bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    EXPECT_TRUE(in.good()) << "reading " << length << " bytes at " << offset;
    return bytes;
}

void ImageEditor::write(uint64_t offset, const Bytes& bytes) {
    // Opening for input as well keeps the existing contents; output alone would truncate the
    // image.
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
}

uint8_t ImageEditor::u8(uint64_t offset) { return read(offset, 1)[0]; }
uint16_t ImageEditor::u16(uint64_t offset) {
    const Bytes b = read(offset, 2);
    return BigEndianReader(b).u16(0);
}
uint32_t ImageEditor::u32(uint64_t offset) {
    const Bytes b = read(offset, 4);
    return BigEndianReader(b).u32(0);
}
void ImageEditor::setU8(uint64_t offset, uint8_t value) { write(offset, Bytes{value}); }
void ImageEditor::setU16(uint64_t offset, uint16_t value) {
    Bytes b;
    BigEndianWriter(b).u16(0, value);
    write(offset, b);
}
void ImageEditor::setU32(uint64_t offset, uint32_t value) {
    Bytes b;
    BigEndianWriter(b).u32(0, value);
    write(offset, b);
}
// In a 1600-sector image the alternate MDB starts at 1598 * 512 = 818176, so field 34 is written
// at 1058 and at 818210.
void ImageEditor::setMDB16(uint64_t field, uint16_t value) {
    setU16(kPrimaryMDB + field, value);
    setU16(alternateMDB() + field, value);
}
void ImageEditor::setMDB32(uint64_t field, uint32_t value) {
    setU32(kPrimaryMDB + field, value);
    setU32(alternateMDB() + field, value);
}

uint64_t ImageEditor::blockOffset(uint32_t block) {
    // The start of the block area is stored in 512-byte sectors, the block size in bytes. With
    // start 16 and 1024-byte blocks, block 3 lies at 8192 + 3072 = 11264.
    return uint64_t{u16(kPrimaryMDB + 28)} * 512 + uint64_t{block} * u32(kPrimaryMDB + 20);
}

std::vector<std::pair<uint16_t, uint16_t>> ImageEditor::catalogExtents() {
    std::vector<std::pair<uint16_t, uint16_t>> extents;
    for (int i = 0; i < 3; ++i) {
        extents.emplace_back(u16(kPrimaryMDB + 150 + 4 * i), u16(kPrimaryMDB + 152 + 4 * i));
    }
    // The catalog's overflow records (file 4, data fork) along the extents
    // tree's leaves; hfsutils gives the extents file a single extent.
    const uint64_t extentsFile = blockOffset(u16(kPrimaryMDB + 134));
    std::set<uint32_t> seen;
    // The header record follows the 14-byte node descriptor and holds the first leaf's number at
    // offset 10. Node 0 ends the chain, and the set ends the walk if damaged links form a loop.
    for (uint32_t node = u32(extentsFile + 14 + 10); node != 0 && seen.insert(node).second;) {
        const Bytes bytes = read(extentsFile + uint64_t{node} * 512, 512);
        BigEndianReader r(bytes);
        for (uint16_t i = 0; i < r.u16(10); ++i) {
            // Record offsets are stored backwards from the node's end: record 0 at 510, record 1
            // at 508.
            const uint16_t start = r.u16(510 - 2 * i);
            if (r.u8(start + 1) != 0 || r.u32(start + 2) != 4) continue;
            // The key takes 8 bytes, then come three pairs of start and count. Keys sort by file
            // position, so appending in leaf order keeps the extents in file order.
            for (int e = 0; e < 3; ++e) extents.emplace_back(r.u16(start + 8 + 4 * e), r.u16(start + 10 + 4 * e));
        }
        node = r.u32(0);
    }
    return extents;
}

uint64_t ImageEditor::catalogNode(uint32_t node) {
    const uint32_t blockSize = u32(kPrimaryMDB + 20);
    uint64_t position = uint64_t{node} * 512;
    uint64_t end = 0;  // of the last extent: node totalNodes lies right after the file
    for (const auto& [start, count] : catalogExtents()) {
        const uint64_t length = uint64_t{count} * blockSize;
        // With 512-byte blocks and extents of 4 blocks at 10 and 4 at 50, node 5 starts at 2560.
        // Less the first extent's 2048 that leaves 512, so it is the second block of the extent at
        // 50. Unused extents have length 0 and never match.
        if (position < length) return blockOffset(start) + position;
        position -= length;
        if (count != 0) end = blockOffset(start) + length;
    }
    if (position == 0) return end;
    ADD_FAILURE() << "catalog node " << node << " lies beyond the catalog's extents";
    return 0;
}

bool ImageEditor::bit(uint32_t block) {
    const uint64_t offset = uint64_t{u16(kPrimaryMDB + 14)} * 512 + block / 8;
    // The highest bit of a byte stands for its lowest block: block 10 is in byte 1 under mask
    // 0x20.
    return (u8(offset) & (0x80 >> (block % 8))) != 0;
}

void ImageEditor::setBit(uint32_t block, bool value) {
    const uint64_t offset = uint64_t{u16(kPrimaryMDB + 14)} * 512 + block / 8;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (block % 8));
    setU8(offset, static_cast<uint8_t>(value ? (u8(offset) | mask) : (u8(offset) & ~mask)));
}

void ImageEditor::setAllocated(uint32_t block, bool value) {
    // A block already in the wanted state must not be counted again, or the free count would drift
    // from the bitmap.
    if (bit(block) == value) return;
    setBit(block, value);
    const uint16_t free = u16(kPrimaryMDB + 34);
    setMDB16(34, static_cast<uint16_t>(value ? free - 1 : free + 1));
}

std::vector<CatalogRecordRef> ImageEditor::catalogLeafRecords() {
    std::vector<CatalogRecordRef> records;
    std::set<uint32_t> seen;
    for (uint32_t node = u32(catalogHeader() + 10); node != 0 && seen.insert(node).second;) {
        const uint64_t base = catalogNode(node);
        const Bytes bytes = read(base, 512);
        BigEndianReader r(bytes);
        const uint16_t count = r.u16(10);
        for (uint16_t i = 0; i < count; ++i) {
            CatalogRecordRef ref;
            ref.node = node;
            ref.index = i;
            // A record ends where the next begins. For the last one the following entry is the
            // free space offset, so a node has count + 1 entries.
            const uint16_t start = r.u16(510 - 2 * i), end = r.u16(508 - 2 * i);
            ref.offset = base + start;
            ref.size = static_cast<uint16_t>(end - start);
            ref.parent = r.u32(start + 2);
            ref.name.assign(reinterpret_cast<const char*>(bytes.data()) + start + 7, r.u8(start + 6));
            // The key is its length byte plus that many bytes, padded to an even size. Lengths 10
            // and 11 both put the body at 12.
            ref.body = ref.offset + ((r.u8(start) + 2) & ~1u);
            ref.type = r.u16(ref.body - base);
            records.push_back(ref);
        }
        node = r.u32(0);
    }
    return records;
}

std::optional<CatalogRecordRef> ImageEditor::findRecord(uint32_t parent, const std::string& name, uint16_t type) {
    for (const CatalogRecordRef& r : catalogLeafRecords()) {
        // Names are compared byte for byte, so case matters here, although HFS itself ignores it.
        if (r.parent == parent && r.name == name && r.type == type) return r;
    }
    return std::nullopt;
}

// The reference must be fresh: removing a record shifts the later ones in its node, so references
// to those no longer fit.
void ImageEditor::removeRecord(const CatalogRecordRef& record) {
    const uint64_t base = catalogNode(record.node);
    Bytes node = read(base, 512);
    BigEndianReader r(node);
    const uint16_t count = r.u16(10);
    std::vector<uint16_t> offsets;
    for (uint16_t i = 0; i <= count; ++i) offsets.push_back(r.u16(510 - 2 * i));
    const uint16_t start = offsets[record.index], size = record.size;
    Bytes packed(node.begin(), node.begin() + start);
    packed.insert(packed.end(), node.begin() + start + size, node.begin() + offsets[count]);
    // Zero filling also clears the old offset table, which is then written anew.
    packed.resize(512, 0);
    BigEndianWriter w(packed);
    w.u16(10, static_cast<uint16_t>(count - 1));
    uint16_t slot = 0;
    for (uint16_t i = 0; i <= count; ++i) {
        if (i == record.index) continue;
        // Offsets 14, 100, 180, 250 without record 1, of 80 bytes, become 14, 100, 170. The last
        // is the new free space offset.
        w.u16(510 - 2 * slot++, static_cast<uint16_t>(i > record.index ? offsets[i] - size : offsets[i]));
    }
    write(base, packed);
    setU32(catalogHeader() + 6, u32(catalogHeader() + 6) - 1);
}

void ImageEditor::zeroFileStartBlocks() {
    for (const CatalogRecordRef& r : catalogLeafRecords()) {
        // Only file records hold start blocks at these offsets; in folder and thread records the
        // writes would hit other data.
        if (r.type != 0x0200) continue;
        setU16(r.body + 24, 0);
        setU16(r.body + 34, 0);
    }
}

}  // namespace hfs::test
