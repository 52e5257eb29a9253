// NDIF (DiskCopy 6) images made here from the format's layout: the small
// volume in zero, raw and ADC chunks, the block map ('bcem' 128) in a
// resource fork given as MacBinary, as BinHex, as an AppleDouble ._NAME file
// and as the resource fork attribute; a missing fork; damaged maps.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <string>
#include <vector>

#include "codec/BigEndian.h"
#include "diskimage/DiskImageTestSupport.h"
#include "diskimage/HFSImageVolumes.h"
#include "macfiles/BinHex.h"
#include "support/MacFileWriters.h"
#include "support/ResourceForkWriter.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// Builds a DiskCopy 6 image from the small volume in two parts, a data fork of stored chunks and
// the block map that locates them, and has the tool read it back. makeNDIF cuts the disk and
// returns both parts; forkOf then puts the map into a resource fork, which a test packs with the
// data fork or beside it. The damage tests change the map between those two steps, so the fork
// around it stays well formed. smallVolume() must not be empty, which each test asserts first.
struct NDIFChunk {
    uint8_t type;  // 0 zeros, 2 raw, 0x83 ADC
    uint64_t sectors;
};

// Literal runs only: the simplest valid ADC stream.
Bytes adcLiterals(std::span<const uint8_t> bytes) {
    // Each run is a control byte, 0x80 plus the length less one, and then up to 128 bytes as they
    // are. 300 bytes become runs of 128, 128 and 44 with control bytes 0xFF, 0xFF and 0xAB; empty
    // input gives an empty stream.
    Bytes out;
    for (size_t i = 0; i < bytes.size(); i += 128) {
        const size_t n = std::min<size_t>(128, bytes.size() - i);
        out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
        out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(i), bytes.begin() + static_cast<ptrdiff_t>(i + n));
    }
    return out;
}

// The stored chunks back to back, and the contents of the block map resource, not yet wrapped in a
// fork.
struct NDIF {
    Bytes data, bcem;
};

// The data fork and the block map of `disk` cut as `chunks` says (the last repeated to the end).
NDIF makeNDIF(const Bytes& disk, const std::vector<NDIFChunk>& chunks) {
    NDIF image;
    const uint64_t sectors = disk.size() / 512;
    std::vector<std::array<uint64_t, 4>> entries;  // sector, type, offset, length
    for (uint64_t sector = 0, c = 0; sector < sectors; ++c) {
        // Past the end of `chunks` the index stays on the last one, so the list must hold at least
        // one chunk, and the last must cover at least one sector or the loop would not advance.
        const NDIFChunk& chunk = chunks[std::min<size_t>(c, chunks.size() - 1)];
        const uint64_t n = std::min(chunk.sectors, sectors - sector);
        const auto bytes = std::span<const uint8_t>(disk).subspan(sector * 512, n * 512);
        // A zero chunk stores no bytes: its entry has length 0 and the next chunk gets the same
        // offset. Types other than 0 and 2 are stored as ADC literals.
        const Bytes stored = chunk.type == 0 ? Bytes() : chunk.type == 2 ? Bytes(bytes.begin(), bytes.end()) : adcLiterals(bytes);
        entries.push_back({sector, chunk.type, image.data.size(), stored.size()});
        image.data.insert(image.data.end(), stored.begin(), stored.end());
        sector += n;
    }
    // An entry holds its first sector but no sector count, so a chunk ends where the next entry
    // starts. This closing entry, at the disk's sector count, gives the last chunk its end.
    entries.push_back({sectors, 0xFF, image.data.size(), 0});
    // A 128-byte header and 12 bytes for each entry, the closing one included: five entries make
    // 188 bytes.
    image.bcem.assign(128 + entries.size() * 12, 0);
    BigEndianWriter w(image.bcem);
    w.u16(0, 11);
    // The name is a Pascal string: its length, 4, then the four letters.
    w.u8(4, 4);
    w.bytes(5, "Disk", 4);
    w.u32(68, static_cast<uint32_t>(sectors));
    w.u32(72, 64);
    w.u32(124, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t at = 128 + i * 12;
        // The start sector takes 24 bits, the high byte first and then the low 16: sector 0x012345
        // is written as 0x01 and 0x2345. The type fills the fourth byte of the entry.
        w.u8(at, static_cast<uint8_t>(entries[i][0] >> 16));
        w.u16(at + 1, static_cast<uint16_t>(entries[i][0]));
        w.u8(at + 3, static_cast<uint8_t>(entries[i][1]));
        w.u32(at + 4, static_cast<uint32_t>(entries[i][2]));
        w.u32(at + 8, static_cast<uint32_t>(entries[i][3]));
    }
    return image;
}

Bytes forkOf(const Bytes& bcem) { return makeResourceFork({{0x6263656D, 128, std::nullopt, bcem}}); }

// The zero chunk covers sectors 0 and 1, the ADC chunk 2 to 101 and the raw one 102 to 161; from
// 162 on, ADC chunks of 300 sectors run to the end. The first chunk must stay within the zeroed
// boot blocks, or the volume would not read back the same.
const std::vector<NDIFChunk> kMixed{{0, 2}, {0x83, 100}, {2, 60}, {0x83, 300}};

enum class Fork { macBinary, appleDouble, attribute, binHex };

// The lengths of both forks are given before their bytes, and the data fork must be added before
// the resource fork. A failure of the writer gives an empty result, which the test then sees as an
// unreadable image.
Bytes binHexOf(const Bytes& data, const Bytes& fork) {
    MacItemInfo item;
    item.macName = {'d', 'i', 's', 'k'};
    Bytes text;
    BinHexWriter writer([&text](std::span<const uint8_t> bytes) { text.insert(text.end(), bytes.begin(), bytes.end()); });
    if (!writer.begin(item, data.size(), fork.size())) return {};
    writer.add(data);
    writer.add(fork);
    if (!writer.finish()) return {};
    return text;
}

class NDIFForkTest : public ::testing::TestWithParam<Fork> {};

TEST_P(NDIFForkTest, TheVolumeIsReadThroughItsBlockMap) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    const NDIF ndif = makeNDIF(smallVolume(), kMixed);
    fs::path image = dir / "disk.img";
    switch (GetParam()) {
        case Fork::macBinary:
            image = dir / "disk.img.bin";
            writeFile(image, makeMacBinary("disk.img", 0x64496D67, 0x64436370, 0, ndif.data, forkOf(ndif.bcem)));
            break;
        case Fork::appleDouble:
            writeFile(image, ndif.data);
            // The sidecar must be named after the data file with "._" in front. It has
            // AppleSingle's layout under AppleDouble's magic number, and its one entry, id 2, is
            // the resource fork.
            writeFile(dir / "._disk.img", makeAppleSingle({{2, forkOf(ndif.bcem)}}, 0x00051607));
            break;
        case Fork::binHex:
            image = dir / "disk.img.hqx";
            writeFile(image, binHexOf(ndif.data, forkOf(ndif.bcem)));
            break;
        case Fork::attribute: {
            writeFile(image, ndif.data);
            const Bytes fork = forkOf(ndif.bcem);
            if (::setxattr(image.c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size(), 0) != 0)
                GTEST_SKIP() << "this file system keeps no user extended attributes";
            break;
        }
    }
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_FALSE(layout.problem) << layout.problemText;
    EXPECT_EQ(layout.encoding, HFSImageEncoding::ndif);
    ASSERT_EQ(layout.volumes.size(), 1u);
    Bytes expected = smallVolume();
    // Checks what kMixed relies on: two sectors, 1024 bytes, come back as zeros whatever the disk
    // held, so a volume with boot code would fail here and not in a puzzling comparison below.
    std::fill_n(expected.begin(), 1024, 0);  // the zero chunk: the boot blocks, zeros already
    EXPECT_EQ(expected, smallVolume());
    const CommandResult listed = tool({"ls", image.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    const CommandResult checked = tool({"check", image.string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    const CommandResult told = tool({"info", image.string()});
    EXPECT_NE(told.output.find("Stored in a DiskCopy 6 image"), std::string::npos) << told.output;
    ASSERT_EQ(tool({"extract", image.string(), "-o", (dir / "out").string()}).status, 0);
    EXPECT_EQ(readFile(dir / "out" / kSmallVolumeFile), smallVolumeContents());
    // Extracting compares one file only; the bare copy compares every byte of the disk, sectors of
    // no file included.
    ASSERT_EQ(tool({"convert", image.string(), "-o", (dir / "plain.img").string(), "--format", "bare"}).status, 0);
    EXPECT_EQ(readFile(dir / "plain.img"), smallVolume());
}

INSTANTIATE_TEST_SUITE_P(Forks, NDIFForkTest, ::testing::Values(Fork::macBinary, Fork::appleDouble, Fork::attribute, Fork::binHex),
                         [](const auto& info) {
                             return info.param == Fork::macBinary     ? "MacBinary"
                                    : info.param == Fork::appleDouble ? "AppleDouble"
                                    : info.param == Fork::binHex      ? "BinHex"
                                                                      : "Attribute";
                         });

TEST(NDIFImageTest, AMissingForkIsNamedWithWhereItCouldBe) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    // Only the data fork is written; the map that makeNDIF returns with it is dropped.
    writeFile(dir / "disk.img", makeNDIF(smallVolume(), {{0x83, 64}}).data);
    const CommandResult listed = tool({"ls", (dir / "disk.img").string()});
    EXPECT_EQ(listed.status, 1) << listed.output;
    EXPECT_NE(listed.output.find("DiskCopy 6"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(".bin"), std::string::npos) << listed.output;
    // Under another name the file is only no image.
    writeFile(dir / "notes.txt", makeNDIF(smallVolume(), {{0x83, 64}}).data);
    // The same bytes under a name that suggests no disk image: only the wording is checked, that
    // DiskCopy 6 is not mentioned.
    const CommandResult other = tool({"ls", (dir / "notes.txt").string()});
    EXPECT_EQ(other.output.find("DiskCopy 6"), std::string::npos) << other.output;
}

struct MapDamage {
    const char* name;
    void (*patch)(Bytes& bcem);
    const char* words;
};
void PrintTo(const MapDamage& c, std::ostream* out) { *out << c.name; }

class NDIFDamageTest : public ::testing::TestWithParam<MapDamage> {};

TEST_P(NDIFDamageTest, IsRefusedWithASentence) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    NDIF ndif = makeNDIF(smallVolume(), kMixed);
    // The map is changed before forkOf wraps it, so the resource's own length and place stay right
    // and the refusal must come from reading the map.
    GetParam().patch(ndif.bcem);
    writeFile(dir / "disk.bin", makeMacBinary("disk", 0x64496D67, 0x64436370, 0, ndif.data, forkOf(ndif.bcem)));
    const CommandResult listed = tool({"ls", (dir / "disk.bin").string()});
    EXPECT_EQ(listed.status, 1) << listed.output;
    EXPECT_NE(listed.output.find(GetParam().words), std::string::npos) << listed.output;
}

// Offset 124 is the entry count and 128 + 12 the second entry, kMixed's first ADC chunk: +1 is the
// low part of its start sector, +3 its type and +4 its data offset. A start of 0 repeats the first
// entry's start, so the order no longer rises.
INSTANTIATE_TEST_SUITE_P(
    Patches, NDIFDamageTest,
    ::testing::Values(MapDamage{"CountPastTheResource", [](Bytes& m) { BigEndianWriter(m).u32(124, 5000); },
                                "its chunks run past its end"},
                      MapDamage{"ChunkPastTheDataFork", [](Bytes& m) { BigEndianWriter(m).u32(128 + 12 + 4, 1u << 30); },
                                "lies outside the disk or the data fork"},
                      MapDamage{"ChunksOutOfOrder", [](Bytes& m) { BigEndianWriter(m).u16(128 + 12 + 1, 0); },
                                "out of order"},
                      MapDamage{"KenCode", [](Bytes& m) { m[128 + 12 + 3] = 0x80; }, "KenCode"},
                      MapDamage{"UndocumentedType", [](Bytes& m) { m[128 + 12 + 3] = 0x44; }, "undocumented type 0x44"},
                      MapDamage{"Encrypted", [](Bytes& m) { BigEndianWriter(m).u32(116, 1); }, "encrypted"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
