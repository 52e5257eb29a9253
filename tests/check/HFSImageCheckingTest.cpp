// The checking path's own parts: how the volumes of an image file are found
// (from its first sectors, made here byte by byte), and which lines of a
// checker's transcript are findings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/HFSImageChecking.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// An MDB signature and a volume name at `volume` + 1024, as much as the layout reads.
void putVolume(std::vector<uint8_t>& bytes, size_t volume, uint16_t signature, const std::string& name) {
    bytes[volume + 1024] = static_cast<uint8_t>(signature >> 8);
    bytes[volume + 1025] = static_cast<uint8_t>(signature);
    bytes[volume + 1024 + 36] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<long>(volume + 1024 + 37));
}

// A DiskCopy 4.2 header for `dataSize` bytes of disk: name, sizes, the private word.
void putDiskCopyHeader(std::vector<uint8_t>& bytes, uint32_t dataSize) {
    bytes[0] = 4;
    std::copy_n("Disk", 4, bytes.begin() + 1);
    for (int i = 0; i < 4; ++i) bytes[64 + i] = static_cast<uint8_t>(dataSize >> (24 - 8 * i));
    bytes[82] = 0x01;
    bytes[83] = 0x00;
}

struct LayoutCase {
    const char* name;
    std::vector<uint8_t> (*make)();
    std::optional<HFSImageLayoutProblem> problem;
    std::vector<std::pair<uint64_t, uint64_t>> volumes;  // offset, length
    const char* firstName;
};

std::vector<uint8_t> bare() {
    std::vector<uint8_t> bytes(8192);
    putVolume(bytes, 0, 0x4244, "Bare");
    return bytes;
}
std::vector<uint8_t> partitioned() {
    std::vector<uint8_t> bytes(64 * 512 + 2 * 8192);
    putPartitionMapEntry(bytes, 1, 3, 1, 63, "Apple_partition_map");
    putPartitionMapEntry(bytes, 2, 3, 64, 16, "Apple_HFS");
    putPartitionMapEntry(bytes, 3, 3, 80, 16, "Apple_HFS");
    putVolume(bytes, 64 * 512, 0x4244, "First");
    putVolume(bytes, 80 * 512, 0x4244, "Second");
    return bytes;
}
// The second entry overlaps the first and the third lies past the file: one volume.
std::vector<uint8_t> overlapping() {
    std::vector<uint8_t> bytes(64 * 512 + 8192);
    putPartitionMapEntry(bytes, 1, 4, 1, 63, "Apple_partition_map");
    putPartitionMapEntry(bytes, 2, 4, 64, 16, "Apple_HFS");
    putPartitionMapEntry(bytes, 3, 4, 70, 16, "Apple_HFS");
    putPartitionMapEntry(bytes, 4, 4, 1000, 16, "Apple_HFS");
    putVolume(bytes, 64 * 512, 0x4244, "Only");
    return bytes;
}
std::vector<uint8_t> mapWithoutHFS() {
    std::vector<uint8_t> bytes(64 * 512 + 8192);
    putPartitionMapEntry(bytes, 1, 2, 1, 63, "Apple_partition_map");
    putPartitionMapEntry(bytes, 2, 2, 64, 16, "Apple_Free");
    return bytes;
}
std::vector<uint8_t> diskCopy() {
    std::vector<uint8_t> bytes(84 + 819200);
    putDiskCopyHeader(bytes, 819200);
    putVolume(bytes, 84, 0x4244, "Floppy");
    return bytes;
}
// A damaged MDB is still a volume, for the checker to tell about.
std::vector<uint8_t> diskCopyDamagedMDB() {
    std::vector<uint8_t> bytes = diskCopy();
    bytes[84 + 1024] = 0;
    return bytes;
}
std::vector<uint8_t> hfsPlus() {
    std::vector<uint8_t> bytes(8192);
    putVolume(bytes, 0, 0x482B, "");
    return bytes;
}
std::vector<uint8_t> text() {
    const std::string words = "just some words, no volume\n";
    std::vector<uint8_t> bytes(4096);
    std::copy(words.begin(), words.end(), bytes.begin());
    return bytes;
}

class HFSImageLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(HFSImageLayoutTest, FindsTheVolumesAsTheReaderDoes) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    writeFile(dir / "image", c.make());
    const HFSImageLayout layout = HFSImageLayoutOfFile(dir / "image");
    EXPECT_EQ(layout.problem, c.problem);
    std::vector<std::pair<uint64_t, uint64_t>> found;
    for (const HFSImageVolume& volume : layout.volumes) found.emplace_back(volume.offset, volume.length);
    EXPECT_EQ(found, c.volumes);
    if (!layout.volumes.empty()) {
        EXPECT_EQ(layout.volumes.front().name, c.firstName);
        EXPECT_EQ(layout.volumes.front().isPartition, c.volumes.front().first != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HFSImageLayoutTest,
    ::testing::Values(
        LayoutCase{"Bare", bare, std::nullopt, {{0, 8192}}, "Bare"},
        LayoutCase{"Partitioned", partitioned, std::nullopt, {{32768, 8192}, {40960, 8192}}, "First"},
        LayoutCase{"OverlappingAndBeyond", overlapping, std::nullopt, {{32768, 8192}}, "Only"},
        LayoutCase{"MapWithoutHFS", mapWithoutHFS, HFSImageLayoutProblem::noHFSPartition, {}, ""},
        LayoutCase{"DiskCopy", diskCopy, std::nullopt, {{84, 819200}}, "Floppy"},
        LayoutCase{"DiskCopyDamagedMDB", diskCopyDamagedMDB, std::nullopt, {{84, 819200}}, "untitled"},
        LayoutCase{"HFSPlus", hfsPlus, HFSImageLayoutProblem::hfsPlus, {}, ""},
        LayoutCase{"Text", text, HFSImageLayoutProblem::notAnImage, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HFSImageLayoutTest, NamesWhatIsNoFile) {
    TempDir dir;
    EXPECT_EQ(HFSImageLayoutOfFile(dir / "missing").problem, HFSImageLayoutProblem::notFound);
    EXPECT_EQ(HFSImageLayoutOfFile(dir.path()).problem, HFSImageLayoutProblem::isFolder);
    EXPECT_EQ(HFSImageLayoutOfFile("/dev/null").problem, HFSImageLayoutProblem::notAFile);
}

struct TranscriptCase {
    const char* name;
    const char* transcript;
    std::vector<std::string> findings;
};

class HFSCheckerFindingLinesTest : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(HFSCheckerFindingLinesTest, KeepsTheFindingsNotTheBannerOrThePhases) {
    EXPECT_EQ(HFSCheckerFindingLines(GetParam().transcript), GetParam().findings);
}

INSTANTIATE_TEST_SUITE_P(
    Transcripts, HFSCheckerFindingLinesTest,
    ::testing::Values(
        TranscriptCase{"PlatformChecker",
                       "** /img/\xE6\x97\xA5.img (NO WRITE)\nExecuting fsck_hfs (version 540.1-Linux).\n"
                       "** Checking HFS volume.\n** Checking catalog file.\n   Invalid leaf record count\n"
                       "   (It should be 5 instead of 6)\n** The volume needs repair.\n",
                       {"Invalid leaf record count", "(It should be 5 instead of 6)"}},
        TranscriptCase{"OurChecker",
                       "* Volume geometry\n* Catalog tree\n  catalog node 3: keys out of order\n"
                       "The volume Disk has 1 problem.\n",
                       {"catalog node 3: keys out of order"}},
        TranscriptCase{"NothingIndented", "** Checking HFS volume.\nbad extent\r\n\n", {"bad extent"}},
        TranscriptCase{"OnlyPhases", "** Checking HFS volume.\n** The volume appears to be OK.", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
