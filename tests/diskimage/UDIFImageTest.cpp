// UDIF images: hand-made ones of the small volume (each chunk kind, a
// partitioned disk inside, damaged tables), read by UDIFImage and by the
// commands; and the images our writer makes, read back by our reader and, where
// installed, by 7-Zip (7zz) and dmg2img into the same bytes.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codec/BigEndian.h"
#include "diskimage/DiskImageTestSupport.h"
#include "diskimage/HFSImageVolumes.h"
#include "diskimage/UDIFImage.h"
#include "diskimage/UDIFWriter.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// ---- Hand-made images -------------------------------------------------------------

// An ADC stream of `bytes`: runs of one byte as a literal and a copy from one
// back (both copy codes), everything else as literal runs.
Bytes adcCompress(std::span<const uint8_t> bytes) {
    // A run is cut at 68 bytes: one literal byte and the longest copy, 67. Longer runs go on as
    // new ones, each with its own literal.
    Bytes out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i] && run < 68) ++run;
        // The shortest copy is 3 bytes, so with the literal before it a run needs at least 4;
        // shorter ones are stored as literals.
        if (run >= 4) {
            out.push_back(0x80);  // one literal byte
            out.push_back(bytes[i]);
            const size_t copy = run - 1;
            // The short code has four bits for the length less 3, so it reaches 18. A run of 10
            // leaves a copy of 9: (9 - 3) << 2 is 0x18, and the zero byte after it stands for
            // distance 1.
            if (copy <= 18) {
                out.push_back(static_cast<uint8_t>(((copy - 3) << 2) | 0));  // 00xxxxyy, distance 1
                out.push_back(0);
            } else {
                // Six bits hold the length less 4, so copies of 19 to 67 fit: a run of 68 gives
                // 0x40 | 63, which is 0x7F. This code has two distance bytes, again zero for one
                // back.
                out.push_back(static_cast<uint8_t>(0x40 | (copy - 4)));  // 01xxxxxx, distance 1
                out.push_back(0);
                out.push_back(0);
            }
            i += run;
            continue;
        }
        // Here `run` is 1 to 3 equal bytes and becomes a literal run of its own; neighbours are
        // not joined, so "AB" becomes 0x80 'A' 0x80 'B'.
        const size_t literal = std::min<size_t>(run, 128);
        out.push_back(static_cast<uint8_t>(0x80 | (literal - 1)));
        out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(i), bytes.begin() + static_cast<ptrdiff_t>(i + literal));
        i += literal;
    }
    return out;
}

// Returns the bytes to store for one chunk. Kinds without stored bytes, or not handled here, give
// an empty result; makeUDIF deals with zero-fill and ignored chunks before calling.
Bytes compressChunk(UDIFChunkType type, std::span<const uint8_t> bytes) {
    switch (type) {
        case UDIFChunkType::raw: return Bytes(bytes.begin(), bytes.end());
        case UDIFChunkType::adc: return adcCompress(bytes);
        case UDIFChunkType::zlib: {
            // `size` goes in as the room available, zlib's worst case, and comes back as the
            // length used. The buffer must be cut to it, because the block table records the
            // chunk's stored length from the vector's size.
            uLongf size = compressBound(static_cast<uLong>(bytes.size()));
            Bytes out(size);
            compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 6);
            out.resize(size);
            return out;
        }
        case UDIFChunkType::bzip2: {
            // bzip2 asks for room of one percent more than the input plus 600 bytes, so that data
            // it cannot shrink still fits. As with zlib, `size` returns the length used.
            auto size = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
            Bytes out(size);
            BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                                     static_cast<unsigned int>(bytes.size()), 9, 0, 0);
            out.resize(size);
            return out;
        }
        default: return {};
    }
}

// One chunk of the image: its type and how many of the disk's sectors it covers.
struct ChunkPlan {
    UDIFChunkType type;
    uint64_t sectors;
};

// Three bytes become four letters of six bits each. A missing byte counts as zero and its letter
// is replaced by '=': the single byte 0x4D gives "TQ==". Empty input gives an empty string.
std::string base64(std::span<const uint8_t> bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// A flattened UDIF image of `disk`: the chunks as `plans` cut it (the last
// plan repeated to the disk's end), one block table, the property list, the
// trailer. `patch` may change the table before it is encoded.
Bytes makeUDIF(const Bytes& disk, const std::vector<ChunkPlan>& plans, void (*patch)(Bytes& table) = nullptr) {
    const uint64_t sectors = disk.size() / 512;
    // The table starts as its 204-byte header, all zeros; the entries of 40 bytes follow from
    // offset 204. The header is filled in after the loop, when the number of entries is known.
    Bytes data, table(204, 0);
    BigEndianWriter t(table);
    uint64_t count = 0;
    for (uint64_t sector = 0, s = 0; sector < sectors; ++count) {
        // `s` stops mattering once it passes the last plan, which then repeats. `plans` must not
        // be empty, and the last plan must cover at least one sector, or the loop would not end.
        const ChunkPlan& plan = plans[std::min<size_t>(s++, plans.size() - 1)];
        const uint64_t n = std::min(plan.sectors, sectors - sector);
        const auto bytes = std::span<const uint8_t>(disk).subspan(sector * 512, n * 512);
        // Zero-fill and ignored chunks store nothing, so they get length 0 and the offset at which
        // the next stored chunk begins.
        const Bytes stored = plan.type == UDIFChunkType::zero || plan.type == UDIFChunkType::ignore
                                 ? Bytes() : compressChunk(plan.type, bytes);
        const uint64_t at = 204 + count * 40;
        t.u32(at, static_cast<uint32_t>(plan.type));
        t.u64(at + 8, sector);
        t.u64(at + 16, n);
        // The offset is the data's size before this chunk is appended, so the entry must be
        // written before the insert below. It counts from the start of the data fork, which is
        // also the start of the file.
        t.u64(at + 24, data.size());
        t.u64(at + 32, stored.size());
        data.insert(data.end(), stored.begin(), stored.end());
        sector += n;
    }
    // The terminator entry takes the place after the last chunk and starts at the disk's end.
    t.u32(204 + count * 40, 0xFFFFFFFF);
    t.u64(204 + count * 40 + 8, sectors);
    t.u32(0, kUDIFTableSignature);
    t.u32(4, 1);
    t.u64(16, sectors);
    // The count includes the terminator: three chunks are recorded as 4, and the table is then 204
    // + 4 * 40 = 364 bytes long.
    t.u32(200, static_cast<uint32_t>(count + 1));
    table.resize(204 + (count + 1) * 40, 0);
    // The patch sees the finished table and comes before the base64 step, so the property list and
    // the trailer around a damaged table are still correct.
    if (patch) patch(table);
    // The property list carries one block table under "blkx", which is why the refusals below
    // speak of block table 1.
    const std::string xml = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>resource-fork</key><dict>"
                            "<key>blkx</key><array><dict><key>Data</key><data>" + base64(table) +
                            "</data><key>Name</key><string>disk</string></dict></array></dict></dict></plist>\n";
    // The file is the data fork, then the property list, then the trailer in the last 512 bytes,
    // where a reader looks first.
    Bytes image = data;
    image.insert(image.end(), xml.begin(), xml.end());
    Bytes koly(512, 0);
    BigEndianWriter k(koly);
    k.u32(0, kUDIFTrailerSignature);
    k.u32(4, 4);
    k.u32(8, 512);
    // The data fork's length is also the property list's offset, because the list follows it
    // directly. The data fork's own offset and the other fields not set here stay zero.
    k.u64(32, data.size());
    k.u64(216, data.size());
    k.u64(224, xml.size());
    k.u64(492, sectors);
    image.insert(image.end(), koly.begin(), koly.end());
    return image;
}

// What the image decodes to: the disk with its zero-fill and ignored chunks as zeros.
Bytes expectedDisk(const Bytes& disk, const std::vector<ChunkPlan>& plans) {
    Bytes expected = disk;
    uint64_t sector = 0;
    for (size_t s = 0; sector < disk.size() / 512; ++s) {
        // Cuts the disk just as makeUDIF does, last plan repeated and last chunk shortened, so
        // that both agree on which sectors a plan covers.
        const ChunkPlan& plan = plans[std::min(s, plans.size() - 1)];
        const uint64_t n = std::min(plan.sectors, disk.size() / 512 - sector);
        if (plan.type == UDIFChunkType::zero || plan.type == UDIFChunkType::ignore)
            std::fill_n(expected.begin() + static_cast<ptrdiff_t>(sector * 512), n * 512, 0);
        sector += n;
    }
    return expected;
}

// Reads the whole decoded disk. An image that does not open gives an empty result, which the
// callers' comparison with a disk that is not empty reports.
Bytes readAll(const fs::path& image) {
    Error error;
    auto contents = HFSOpenImageContents(image, &error);
    if (!contents) return {};
    // The size of the decoded disk is the position of its end; the second seek goes back, or the
    // read would start there and find nothing.
    const uint64_t size = contents->seekToEndOfFile();
    contents->seekToFileOffset(0);
    return contents->readDataOfLength(static_cast<size_t>(size));
}

// `partitioned` puts two copies of the volume into a partitioned disk before it is cut into
// chunks; otherwise the volume alone is the disk.
struct ChunkCase {
    const char* name;
    std::vector<ChunkPlan> plans;
    bool partitioned;
};
void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class UDIFChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(UDIFChunkTest, ReadsTheDiskAndItsVolumes) {
    const ChunkCase& c = GetParam();
    ASSERT_FALSE(smallVolume().empty());
    const Bytes disk = c.partitioned ? diskWithTwoCopies(smallVolume()) : smallVolume();
    TempDir dir;
    const fs::path image = dir / "disk.dmg";
    writeFile(image, makeUDIF(disk, c.plans));
    // The decoded bytes are compared before any command runs, which tells a decoding error from
    // one in reading the volume.
    EXPECT_EQ(readAll(image), expectedDisk(disk, c.plans));

    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_FALSE(layout.problem) << layout.problemText;
    EXPECT_EQ(layout.encoding, HFSImageEncoding::udif);
    EXPECT_EQ(layout.volumes.size(), c.partitioned ? 2u : 1u);

    const CommandResult listed = tool({"ls", image.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    const CommandResult checked = tool({"check", image.string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    const CommandResult told = tool({"info", "--json", image.string()});
    EXPECT_NE(told.output.find("\"storage\": \"udif\""), std::string::npos) << told.output;
    const CommandResult extracted = tool({"extract", image.string(), "-o", (dir / "out").string()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    // The two volumes have the same name, so the second is extracted into "S 2". Checking that one
    // shows that a volume far into the decoded disk is found too.
    const fs::path file = c.partitioned ? dir / "out" / "S 2" / kSmallVolumeFile : dir / "out" / kSmallVolumeFile;
    EXPECT_EQ(readFile(file), smallVolumeContents());
    // Changing it in place is refused: its volume is not at its offset in the file.
    const CommandResult changed = tool({"mkdir", image.string(), "New", "--partition", "1"});
    EXPECT_NE(changed.status, 0) << changed.output;
    EXPECT_NE(changed.output.find("reads but does not change"), std::string::npos) << changed.output;
}

// The boot blocks (sectors 0 and 1) of the small volume are zeros: zero-fill and ignored chunks hold them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UDIFChunkTest,
    ::testing::Values(ChunkCase{"Raw", {{UDIFChunkType::raw, 64}}, false},
                      ChunkCase{"Zlib", {{UDIFChunkType::zlib, 256}}, false},
                      ChunkCase{"Bzip2", {{UDIFChunkType::bzip2, 256}}, false},
                      ChunkCase{"ADC", {{UDIFChunkType::adc, 128}}, false},
                      ChunkCase{"ZeroAndIgnore",
                                {{UDIFChunkType::zero, 1}, {UDIFChunkType::ignore, 1}, {UDIFChunkType::raw, 2048}},
                                false},
                      ChunkCase{"Mixed",
                                {{UDIFChunkType::zero, 2}, {UDIFChunkType::adc, 30}, {UDIFChunkType::bzip2, 100},
                                 {UDIFChunkType::raw, 7}, {UDIFChunkType::zlib, 100}},
                                false},
                      ChunkCase{"PartitionedInside", {{UDIFChunkType::zlib, 512}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Damaged images: each refused with a sentence -----------------------------------

struct DamageCase {
    // Damage goes in at one of two points: patchTable changes the block table before it is
    // encoded, patchImage the finished file. The one not used is null.
    const char* name;
    std::vector<ChunkPlan> plans;
    void (*patchTable)(Bytes&);
    void (*patchImage)(Bytes&);
    const char* words;  // in the refusal
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class UDIFDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(UDIFDamageTest, IsRefusedWithASentence) {
    const DamageCase& c = GetParam();
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    Bytes image = makeUDIF(smallVolume(), c.plans, c.patchTable);
    if (c.patchImage) c.patchImage(image);
    writeFile(dir / "disk.dmg", image);
    const CommandResult listed = tool({"ls", (dir / "disk.dmg").string()});
    EXPECT_EQ(listed.status, 1) << listed.output;
    EXPECT_NE(listed.output.find(c.words), std::string::npos) << listed.output;
}

// Chunks of 256 sectors, 128 KiB of disk each. The patches below count on this cut: the first
// entry is at 204 in the table and the second at 244.
const std::vector<ChunkPlan> kZlib{{UDIFChunkType::zlib, 256}};

// In the table, 200 is the entry count, 204 the first entry's type, 204 + 24 its data offset and
// 204 + 40 + 8 the second entry's start sector. A start of 10 falls among sectors 0 to 255 of the
// first chunk, so two chunks claim it. In the file, 512 bytes before the end is the trailer, and
// 224 into it the property list's length.
INSTANTIATE_TEST_SUITE_P(
    Patches, UDIFDamageTest,
    ::testing::Values(
        DamageCase{"TableSignature", kZlib, [](Bytes& t) { t[0] = 'x'; }, nullptr, "block table 1 is damaged"},
        DamageCase{"ChunkCountPastTable", kZlib, [](Bytes& t) { BigEndianWriter(t).u32(200, 1000); }, nullptr,
                   "block table 1 is damaged"},
        DamageCase{"ChunkPastTheDataFork", kZlib, [](Bytes& t) { BigEndianWriter(t).u64(204 + 24, 1u << 30); },
                   nullptr, "lies outside"},
        DamageCase{"OverlappingChunks", kZlib, [](Bytes& t) { BigEndianWriter(t).u64(204 + 40 + 8, 10); }, nullptr,
                   "both claim sector"},
        DamageCase{"LZFSE", kZlib, [](Bytes& t) { BigEndianWriter(t).u32(204, 0x80000007); }, nullptr, "LZFSE"},
        DamageCase{"UndocumentedType", kZlib, [](Bytes& t) { BigEndianWriter(t).u32(204, 0x80000042); }, nullptr,
                   "undocumented type 0x80000042"},
        DamageCase{"TrailerPastTheFile", kZlib, nullptr,
                   [](Bytes& image) { BigEndianWriter(image).u64(image.size() - 512 + 224, 1u << 30); },
                   "trailer ('koly')"},
        // A chunk that does not expand: the volume's MDB cannot be read.
        DamageCase{"CorruptZlibData", kZlib, nullptr, [](Bytes& image) { std::fill_n(image.begin(), 64, 0x55); },
                   "does not expand"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ADCExpandTest, RefusesCopiesBeforeTheStartAndShortOutput) {
    // The size of the output buffer is the length the stream must expand to; a stream that ends
    // before it is full is refused.
    Bytes out(8);
    EXPECT_FALSE(ADCExpand(Bytes{0x00, 0x00}, out));  // a copy from before the first byte
    EXPECT_FALSE(ADCExpand(Bytes{0x80, 1}, out));     // 1 byte for 8
    // A literal 7, four copies of it (01xxxxxx), a literal 9, three copies of it (00xxxxyy).
    Bytes nine(9);
    EXPECT_TRUE(ADCExpand(Bytes{0x80, 7, 0x40, 0, 0, 0x80, 9, 0x00, 0}, nine));
    EXPECT_EQ(nine, (Bytes{7, 7, 7, 7, 7, 9, 9, 9, 9}));
}

// ---- Our writer, read back ----------------------------------------------------------

class UDIFWriterTest : public ::testing::Test {
protected:
    // Returns nothing because gtest's ASSERT macros need a void function. A failure in here ends
    // only this helper, and the test that called it goes on.
    void write(const Bytes& disk, const fs::path& image, const char* name) {
        writeFile(dir_ / "disk.raw", disk);
        Error error;
        auto source = FileHandle::fileHandleForReading(dir_ / "disk.raw", &error);
        // The file is made empty first, so the image is written from length zero and nothing from
        // before can remain behind its trailer.
        writeFile(image, Bytes{});
        auto out = FileHandle::fileHandleForUpdating(image, &error);
        ASSERT_TRUE(source && out) << error.description;
        ASSERT_TRUE(UDIFWriteImage(*source, 0, disk.size(), *out, name, &error)) << error.description;
    }
    // gtest makes a new fixture for each test, so tests do not share these files.
    TempDir dir_;
};

TEST_F(UDIFWriterTest, OurReaderAnd7ZipAndDmg2imgGiveTheDiskBack) {
    ASSERT_FALSE(smallVolume().empty());
    // Zeros in the middle become a zero-fill chunk; the rest zlib.
    Bytes disk = diskWithTwoCopies(smallVolume());
    // 4096 sectors, 2 MiB, go in at sector 64, and what lay there moves back by as many. The
    // partition map still gives the old places, so both volumes' entries are written again: the
    // first at 64 + 4096 = 4160, the second right after it.
    disk.insert(disk.begin() + 64 * 512, 4096 * 512, 0);
    putPartitionMapEntry(disk, 2, 3, 64 + 4096, static_cast<uint32_t>(smallVolume().size() / 512), "Apple_HFS");
    putPartitionMapEntry(disk, 3, 3, 64 + 4096 + static_cast<uint32_t>(smallVolume().size() / 512),
                         static_cast<uint32_t>(smallVolume().size() / 512), "Apple_HFS");
    const fs::path image = dir_ / "disk.dmg";
    write(disk, image, kUDIFPartitionedDiskName);
    // The zeros must take almost no room: stored as they are, they alone would add 2 MiB to the
    // file.
    EXPECT_LT(fs::file_size(image), disk.size() / 4);
    // Compared with the disk itself, not with expectedDisk: the writer may use zero-fill only
    // where the disk holds zeros, so nothing may differ.
    EXPECT_EQ(readAll(image), disk);
    EXPECT_EQ(HFSImageLayoutOfFile(image).volumes.size(), 2u);

    if (commandExists("7zz")) {
        const CommandResult unpacked = runCommand({"7zz", "x", "-tdmg", "-y", "-o" + (dir_ / "7z").string(), image.string()});
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
        std::vector<fs::path> files;
        // The name 7-Zip gives the unpacked disk is not assumed; the folder is listed, and one
        // file holding the whole disk is expected in it.
        for (const auto& entry : fs::directory_iterator(dir_ / "7z")) files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u) << unpacked.output;
        EXPECT_EQ(readFile(files[0]), disk) << files[0];
    } else {
        // A message and not GTEST_SKIP, which would leave the test here and drop the dmg2img
        // comparison as well.
        std::cout << "7zz is not installed (Debian package 7zip): the 7-Zip read-back is skipped\n";
    }
    if (commandExists("dmg2img")) {
        const CommandResult converted = runCommand({"dmg2img", image.string(), (dir_ / "dmg2img.raw").string()});
        ASSERT_EQ(converted.status, 0) << converted.output;
        EXPECT_EQ(readFile(dir_ / "dmg2img.raw"), disk);
    } else {
        std::cout << "dmg2img is not installed: its read-back is skipped\n";
    }
}

}  // namespace
}  // namespace hfs::test
