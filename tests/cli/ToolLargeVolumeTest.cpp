// Volumes beyond 2 GiB: `folder2hfs build --size` makes them sparse (a few
// MiB on disk); a named patch then moves a file's data fork to the volume's
// last blocks, past 2^31 and 2^32 bytes, so that every reader's offsets must
// be 64 bits. Our checker, `ls -l`, `extract` and hfsutils read it back byte
// for byte. Partitioned disks beyond what the map counts are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

uint32_t bigEndian(const std::vector<uint8_t>& bytes, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | bytes.at(at + i);
    return v;
}
void putBigEndian(std::vector<uint8_t>& bytes, size_t at, int width, uint32_t v) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) bytes.at(at + i) = static_cast<uint8_t>(v);
}

// Reads and writes pieces of an image too large to hold in memory.
class ImageFile {
public:
    explicit ImageFile(const fs::path& path) : file_(path, std::ios::in | std::ios::out | std::ios::binary) {}
    std::vector<uint8_t> read(uint64_t offset, size_t length) {
        std::vector<uint8_t> out(length);
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
        EXPECT_TRUE(file_.good()) << "read at " << offset;
        return out;
    }
    void write(uint64_t offset, const std::vector<uint8_t>& bytes) {
        file_.seekp(static_cast<std::streamoff>(offset));
        file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(file_.good()) << "write at " << offset;
    }

private:
    std::fstream file_;
};

// The patch: the data fork of the file `name` (in the catalog's first leaf,
// node 1) moves to the last blocks an extent may take (the last block of a
// volume belongs to no extent). Its catalog record's first extent and the
// volume bitmap follow it; nothing else changes. Returns the fork's new byte
// offset in the image.
uint64_t moveDataForkToTheEnd(const fs::path& image, const std::string& name) {
    ImageFile file(image);
    const std::vector<uint8_t> mdb = file.read(1024, 512);
    const uint32_t bitmapStart = bigEndian(mdb, 14, 2) * 512;
    const uint32_t blocks = bigEndian(mdb, 18, 2);
    const uint64_t blockSize = bigEndian(mdb, 20, 4);
    const uint64_t areaStart = uint64_t{bigEndian(mdb, 28, 2)} * 512;
    const uint64_t catalogStart = areaStart + bigEndian(mdb, 150, 2) * blockSize;
    std::vector<uint8_t> leaf = file.read(catalogStart + 512, 512);
    EXPECT_EQ(leaf[8], 0xFF) << "node 1 is a leaf";
    size_t record = 0;
    for (uint32_t i = 0; i < bigEndian(leaf, 10, 2) && record == 0; ++i) {
        const size_t key = bigEndian(leaf, 510 - 2 * i, 2);
        const std::string keyName(leaf.begin() + key + 7, leaf.begin() + key + 7 + leaf.at(key + 6));
        if (keyName == name) record = key + ((leaf[key] + 2) & ~size_t{1});
    }
    EXPECT_NE(record, 0u) << name << " is not in the first leaf";
    EXPECT_EQ(leaf.at(record), 2) << "a file record";
    const uint32_t from = bigEndian(leaf, record + 74, 2);
    const uint32_t count = bigEndian(leaf, record + 76, 2);
    const uint32_t to = blocks - 1 - count;
    file.write(areaStart + to * blockSize, file.read(areaStart + from * blockSize, count * blockSize));
    putBigEndian(leaf, record + 74, 2, to);
    file.write(catalogStart + 512, leaf);
    std::vector<uint8_t> bitmap = file.read(bitmapStart, 8192);
    for (uint32_t b = from; b < from + count; ++b) bitmap[b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
    for (uint32_t b = to; b < to + count; ++b) bitmap[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    file.write(bitmapStart, bitmap);
    return areaStart + to * blockSize;
}

struct LargeCase {
    const char* name;
    const char* size;  // as --size takes it
    uint64_t bytes;
    uint32_t blockSize;
    const char* needs;  // the Mac OS line of the build's report
};
void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }

class ToolLargeVolumeTest : public ::testing::TestWithParam<LargeCase> {};

TEST_P(ToolLargeVolumeTest, BuildsChecksListsAndExtractsPast32BitOffsets) {
    const LargeCase& c = GetParam();
    TempDir dir;
    const fs::path source = dir / "Big";
    fs::create_directories(source / "sub");
    const std::vector<uint8_t> far = patterned(100000, 7), near = patterned(3000, 8);
    writeFile(source / "far.bin", far);
    writeFile(source / "sub" / "near.txt", near);
    const fs::path image = dir / "big.img";
    CommandResult built = tool({"build", "-o", image.string(), "--size", c.size, source.string()});
    ASSERT_EQ(built.status, 0) << built.output;
    EXPECT_NE(built.output.find(c.needs), std::string::npos) << built.output;
    EXPECT_EQ(fs::file_size(image), c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20) << "the image is sparse";
    {
        ImageFile file(image);
        EXPECT_EQ(bigEndian(file.read(1024, 512), 20, 4), c.blockSize);
    }
    EXPECT_GT(moveDataForkToTheEnd(image, "far.bin"), c.bytes - 2 * uint64_t{c.blockSize} - 200000);

    CommandResult checked = tool({"check", image.string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    CommandResult listed = tool({"ls", "-l", image.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("100000"), std::string::npos) << listed.output;
    CommandResult extracted = tool({"extract", "-q", "-o", (dir / "out").string(), image.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(readFile(dir / "out" / "far.bin"), far);
    EXPECT_EQ(readFile(dir / "out" / "sub" / "near.txt"), near);
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut("Big:far.bin"), far);
    EXPECT_EQ(hfs.copyOut("Big:sub:near.txt"), near);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ToolLargeVolumeTest,
    ::testing::Values(LargeCase{"ThreeGiB", "3G", 3ull << 30, 49664, "needs System 7.5 or later"},
                      LargeCase{"FourGiBAndASector", "4294967808", (4ull << 30) + 512, 66048,
                                "needs System 7.5.2 or later"},
                      LargeCase{"FiveGiB", "5G", 5ull << 30, 82432, "needs System 7.5.2 or later"}),
    [](const auto& info) { return std::string(info.param.name); });

// The partition map counts 512-byte blocks in 32 bits: a disk of 2 TiB is
// one block too many, and is refused before anything is written.
TEST(ToolLargeVolume, PartitionedDisksBeyondTheMapsCountsAreRefused) {
    TempDir dir;
    fs::create_directories(dir / "Src");
    writeFile(dir / "Src" / "a", std::string("a"));
    const fs::path image = dir / "disk.img";
    CommandResult refused =
        tool({"build", "-q", "--partition-map", "--size", "2048G", "-o", image.string(), (dir / "Src").string()});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("its partition map can count"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(image));
}

}  // namespace
}  // namespace hfs::test
