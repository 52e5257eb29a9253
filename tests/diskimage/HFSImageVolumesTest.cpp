// HFSFindImageVolumes, the one way every command finds the volumes of an image:
// the containers told from their first sectors (made here byte by byte), and
// the partition maps of the hostile images (a damaged entry, an HFS entry far
// into the map, entry 1 typed Apple_HFS, a map repeating one volume), which
// every reader must turn into the same one volume.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "diskimage/DiskImageTestSupport.h"
#include "diskimage/HFSImageVolumes.h"
#include "support/QWDiagnosticLog.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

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

// ---- The hostile maps: one volume for every reader ------------------------------

// The small volume of DiskImageTestSupport.h; the maps below are put around it.
class HostileMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        volume_ = &smallVolume();
        ASSERT_FALSE(volume_->empty());
    }
    static inline const std::string kContents = kSmallVolumeContents;
    const Bytes* volume_ = nullptr;
};

uint32_t blocksOf(const Bytes& volume) { return static_cast<uint32_t>(volume.size() / 512); }

// `entries` map blocks from block 1 with the volume at `volumeBlock`.
Bytes diskWithMap(const Bytes& volume, uint32_t volumeBlock) {
    Bytes disk(uint64_t{volumeBlock} * 512 + volume.size(), 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + int64_t{volumeBlock} * 512);
    return disk;
}

// Named patches, each a reproducer of the hostile images.
Bytes damagedEntryBeforeTheVolume(const Bytes& volume) {
    Bytes disk = diskWithMap(volume, 4);
    putPartitionMapEntry(disk, 1, 3, 1, 2, "Apple_partition_map");
    putPartitionMapEntry(disk, 2, 3, 64, 16, "Apple_HFS");
    disk[2 * 512] = 'X';  // entry 2 loses its "PM"
    putPartitionMapEntry(disk, 3, 3, 4, blocksOf(volume), "Apple_HFS");
    return disk;
}
Bytes entryThreeHundred(const Bytes& volume) {
    Bytes disk = diskWithMap(volume, 301);
    putPartitionMapEntry(disk, 1, 300, 1, 300, "Apple_partition_map");
    for (size_t entry = 2; entry < 300; ++entry) putPartitionMapEntry(disk, entry, 300, 0, 0, "Apple_Free");
    putPartitionMapEntry(disk, 300, 300, 301, blocksOf(volume), "Apple_HFS");
    return disk;
}
Bytes firstEntryTypedHFS(const Bytes& volume) {
    Bytes disk = diskWithMap(volume, 3);
    putPartitionMapEntry(disk, 1, 2, 3, blocksOf(volume), "Apple_HFS");
    putPartitionMapEntry(disk, 2, 2, 3, blocksOf(volume), "Apple_HFS");
    return disk;
}
Bytes twoHundredFiftySixRepeats(const Bytes& volume) {
    Bytes disk = diskWithMap(volume, 257);
    for (size_t entry = 1; entry <= 256; ++entry)
        putPartitionMapEntry(disk, entry, 256, 257, blocksOf(volume), "Apple_HFS");
    return disk;
}

struct HostileCase {
    const char* name;
    Bytes (*make)(const Bytes&);
    uint64_t volumeBlock;  // where the one volume is
    uint64_t mapEntry;     // the entry that names it
    size_t mostNotices;    // what the search says about the rest, at most
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileMapCaseTest : public HostileMapTest, public ::testing::WithParamInterface<HostileCase> {};

size_t countOf(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

TEST_P(HostileMapCaseTest, EveryReaderFindsTheOneVolume) {
    const HostileCase& c = GetParam();
    TempDir dir;
    const fs::path image = dir / "disk.img";
    writeFile(image, c.make(*volume_));

    // The search itself.
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_FALSE(layout.problem) << layout.problemText;
    ASSERT_EQ(layout.volumes.size(), 1u);
    EXPECT_EQ(layout.volumes[0].offset, c.volumeBlock * 512);
    EXPECT_EQ(layout.volumes[0].length, volume_->size());
    EXPECT_EQ(layout.volumes[0].mapEntry, c.mapEntry);
    EXPECT_EQ(layout.volumes[0].name, "S");
    EXPECT_LE(layout.notices.size(), c.mostNotices);

    // The library (extract, the editor, the app).
    {
        QWErrorReportScope quiet([](const Error&) {});
        Error error;
        auto disk = HFSDiskImage::diskImageWithURL(image, &error);
        ASSERT_NE(disk, nullptr) << error.description;
        ASSERT_EQ(disk->partitions().size(), 1u);
        EXPECT_EQ(disk->partitions()[0]->offset(), c.volumeBlock * 512);
    }

    // The commands.
    const CommandResult listed = tool({"ls", image.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("inside.txt"), std::string::npos) << listed.output;
    const CommandResult checked = tool({"check", image.string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(countOf(checked.output, "Checking the volume"), 1u) << checked.output;
    const CommandResult extracted = tool({"extract", image.string(), "-o", (dir / "out").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(readFile(dir / "out" / "inside.txt"), Bytes(kContents.begin(), kContents.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Reproducers, HostileMapCaseTest,
    ::testing::Values(HostileCase{"DamagedEntryBeforeTheVolume", damagedEntryBeforeTheVolume, 4, 3, 1},
                      HostileCase{"EntryThreeHundred", entryThreeHundred, 301, 300, 0},
                      HostileCase{"FirstEntryTypedHFS", firstEntryTypedHFS, 3, 1, 1},
                      HostileCase{"TwoHundredFiftySixRepeats", twoHundredFiftySixRepeats, 257, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileMapTest, TheBaseVolumeIsSound) {
    expectImageHolds(smallVolumeFolder().path() / "bare.img", {{"S:inside.txt", smallVolumeContents()}});
}

// A count far past the map's entries stops at the first run of blocks that hold none.
TEST_F(HostileMapTest, ACountPastTheMapIsBoundedByIt) {
    TempDir dir;
    Bytes disk = diskWithMap(*volume_, 64);
    putPartitionMapEntry(disk, 1, 0xFFFFFFFF, 1, 63, "Apple_partition_map");
    putPartitionMapEntry(disk, 2, 0xFFFFFFFF, 64, blocksOf(*volume_), "Apple_HFS");
    writeFile(dir / "disk.img", disk);
    const HFSImageLayout layout = HFSImageLayoutOfFile(dir / "disk.img");
    ASSERT_EQ(layout.volumes.size(), 1u);
    // Three damaged entries said, the run's end, and the other 12 of the run counted.
    ASSERT_EQ(layout.notices.size(), 5u);
    EXPECT_NE(layout.notices[3].description.find("4294967295"), std::string::npos);
    EXPECT_NE(layout.notices.back().description.find("12"), std::string::npos);
}

// An Apple_HFS entry of no blocks is no (empty) volume: it is skipped with a
// notice, in a map made here and in the input a fuzzer once found (kept in
// tests/fuzz/regressions, whose harness now traps on an empty volume).
TEST(HFSImageLayoutEmptyEntry, AnEntryOfNoBlocksIsSkippedWithANotice) {
    TempDir dir;
    std::vector<uint8_t> bytes = partitioned();
    putPartitionMapEntry(bytes, 1, 4, 1, 63, "Apple_partition_map");
    putPartitionMapEntry(bytes, 2, 4, 64, 16, "Apple_HFS");
    putPartitionMapEntry(bytes, 3, 4, 80, 0, "Apple_HFS");
    putPartitionMapEntry(bytes, 4, 4, 80, 16, "Apple_HFS");
    writeFile(dir / "disk.img", bytes);
    const std::filesystem::path kept = std::filesystem::path(FOLDER2HFS_SOURCE_DIR) / "tests" / "fuzz" / "regressions" /
                                       "volume_finding" / "map-entry-of-no-blocks.img";
    for (const std::filesystem::path& image : {dir / "disk.img", kept}) {
        SCOPED_TRACE(image.filename().string());
        const HFSImageLayout layout = HFSImageLayoutOfFile(image);
        for (const HFSImageVolume& volume : layout.volumes) EXPECT_GT(volume.length, 0u);
        const bool said = std::any_of(layout.notices.begin(), layout.notices.end(), [](const Error& notice) {
            return notice.description.find("partition of no blocks; it is skipped") != std::string::npos;
        });
        EXPECT_TRUE(said);
    }
    const HFSImageLayout made = HFSImageLayoutOfFile(dir / "disk.img");
    ASSERT_EQ(made.volumes.size(), 2u);
    EXPECT_EQ(made.volumes[0].mapEntry, 2u);
    EXPECT_EQ(made.volumes[1].mapEntry, 4u);
    EXPECT_EQ(made.volumes[1].name, "Second");
}

}  // namespace
}  // namespace hfs::test
