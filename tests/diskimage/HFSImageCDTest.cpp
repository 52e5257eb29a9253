// CD-ROM images: an Apple partition map of 2048-byte blocks (made here), and
// the hybrid ISO 9660 + HFS images genisoimage makes with -hfs, with and
// without its partition map (-part), listed and extracted byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/BigEndian.h"
#include "diskimage/DiskImageTestSupport.h"
#include "diskimage/HFSImageVolumes.h"
#include "generator/HFSBuildOptions.h"
#include "support/MacFileWriters.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// A 512-byte map entry put at byte `at` (the CD's block `at` / 2048).
void putEntryAt(Bytes& disk, uint64_t at, uint32_t entries, uint32_t start, uint32_t count, const std::string& type) {
    Bytes block(512 * 2, 0);
    putPartitionMapEntry(block, 1, entries, start, count, type);
    std::copy(block.begin() + 512, block.end(), disk.begin() + static_cast<ptrdiff_t>(at));
}

// DDM with sbBlkSize 2048, the map's entries at blocks 1 and 2, the volume from block 3.
Bytes cdWithMap(const Bytes& volume) {
    Bytes disk(3 * 2048 + volume.size(), 0);
    BigEndianWriter ddm(disk);
    ddm.u16(0, 0x4552);
    ddm.u16(2, 2048);
    ddm.u32(4, static_cast<uint32_t>(disk.size() / 2048));
    putEntryAt(disk, 2048, 2, 1, 2, "Apple_partition_map");
    putEntryAt(disk, 4096, 2, 3, static_cast<uint32_t>(volume.size() / 2048), "Apple_HFS");
    std::copy(volume.begin(), volume.end(), disk.begin() + 3 * 2048);
    return disk;
}

// Two copies of the small volume in a map of 2048-byte blocks: entries 2 and 3.
Bytes cdWithTwoVolumes() {
    const uint32_t blocks = static_cast<uint32_t>(smallVolume().size() / 2048);
    Bytes disk(4 * 2048 + 2 * smallVolume().size(), 0);
    BigEndianWriter ddm(disk);
    ddm.u16(0, 0x4552);
    ddm.u16(2, 2048);
    ddm.u32(4, static_cast<uint32_t>(disk.size() / 2048));
    putEntryAt(disk, 2048, 3, 1, 3, "Apple_partition_map");
    putEntryAt(disk, 4096, 3, 4, blocks, "Apple_HFS");
    putEntryAt(disk, 6144, 3, 4 + blocks, blocks, "Apple_HFS");
    for (uint64_t at : {uint64_t{4} * 2048, uint64_t{4 + blocks} * 2048})
        std::copy(smallVolume().begin(), smallVolume().end(), disk.begin() + static_cast<ptrdiff_t>(at));
    return disk;
}

TEST(HFSImageCDTest, AMapOf2048ByteBlocks) {
    ASSERT_FALSE(smallVolume().empty());
    ASSERT_EQ(smallVolume().size() % 2048, 0u);
    TempDir dir;
    writeFile(dir / "cd.toast", cdWithMap(smallVolume()));
    const HFSImageLayout layout = HFSImageLayoutOfFile(dir / "cd.toast");
    ASSERT_FALSE(layout.problem) << layout.problemText;
    EXPECT_EQ(layout.mapBlockSize, 2048u);
    ASSERT_EQ(layout.volumes.size(), 1u);
    EXPECT_EQ(layout.volumes[0].offset, 3u * 2048);
    EXPECT_EQ(layout.volumes[0].length, smallVolume().size());
    const CommandResult checked = tool({"check", (dir / "cd.toast").string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    ASSERT_EQ(tool({"extract", (dir / "cd.toast").string(), "-o", (dir / "out").string()}).status, 0);
    EXPECT_EQ(readFile(dir / "out" / kSmallVolumeFile), smallVolumeContents());
    // info lists the map's entries from their 2048-byte blocks, sizes in such blocks.
    const uint64_t blocks = smallVolume().size() / 2048;
    const CommandResult told = tool({"info", (dir / "cd.toast").string()});
    EXPECT_EQ(told.status, 0) << told.output;
    EXPECT_NE(told.output.find("blocks of 2048 bytes"), std::string::npos) << told.output;
    EXPECT_NE(told.output.find("Map entry 1: Apple_partition_map 'Apple_partition_map' at block 1, 2 blocks ("),
              std::string::npos)
        << told.output;
    EXPECT_NE(told.output.find("Map entry 2: Apple_HFS 'Apple_HFS' at block 3, " + std::to_string(blocks) + " blocks (" +
                               HFSFormatByteCount(blocks * 2048) + ")"),
              std::string::npos)
        << told.output;
    const CommandResult json = tool({"info", "--json", (dir / "cd.toast").string()});
    EXPECT_NE(json.output.find("\"mapBlockSize\": 2048"), std::string::npos) << json.output;
    EXPECT_NE(json.output.find("\"index\": 2, \"name\": \"Apple_HFS\", \"type\": \"Apple_HFS\", \"firstBlock\": 3"),
              std::string::npos)
        << json.output;
    // The same map read with 512-byte blocks finds nothing: the DDM's block size is what counts.
    Bytes wrong = cdWithMap(smallVolume());
    BigEndianWriter(wrong).u16(2, 512);
    writeFile(dir / "wrong.toast", wrong);
    EXPECT_TRUE(HFSImageLayoutOfFile(dir / "wrong.toast").problem);
}

// Two HFS partitions in a map of 2048-byte blocks: entries 2 and 3. The
// editor numbers them as the volume search does (`--partition 3` is the
// second volume, as ls, check, extract and info count), not by a map of its own.
TEST(HFSImageCDTest, TheEditorNumbersPartitionsAsTheSearchDoes) {
    ASSERT_FALSE(smallVolume().empty());
    const uint32_t blocks = static_cast<uint32_t>(smallVolume().size() / 2048);
    const Bytes disk = cdWithTwoVolumes();
    TempDir dir;
    const fs::path image = dir / "cd.toast";
    writeFile(image, disk);
    writeFile(dir / "new", std::string("added to the second\n"));
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_EQ(layout.volumes.size(), 2u);
    EXPECT_EQ(layout.volumes[1].mapEntry, 3u);

    const CommandResult unchosen = tool({"add", image.string(), (dir / "new").string()});
    EXPECT_EQ(unchosen.status, 1) << unchosen.output;
    const CommandResult missing = tool({"add", "--partition", "4", image.string(), (dir / "new").string()});
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_EQ(readFile(image), disk);
    const CommandResult added = tool({"add", "--partition", "3", image.string(), (dir / "new").string()});
    ASSERT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(tool({"check", image.string()}).status, 0);
    ASSERT_EQ(tool({"extract", image.string(), "-o", (dir / "out").string()}).status, 0);
    EXPECT_EQ(readFile(dir / "out" / "S 2" / "new"), readFile(dir / "new"));
    EXPECT_FALSE(fs::exists(dir / "out" / "S" / "new"));
    // The first volume is as it was, byte for byte.
    const Bytes after = readFile(image);
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + static_cast<ptrdiff_t>(uint64_t{4 + blocks} * 2048), after.begin()));

    if (!commandExists("hmount")) GTEST_SKIP() << "hfsutils not installed";
    const auto second = after.begin() + static_cast<ptrdiff_t>(uint64_t{4 + blocks} * 2048);
    writeFile(dir / "second.img", Bytes(second, second + static_cast<ptrdiff_t>(smallVolume().size())));
    HFSUtilsSession hfs(dir / "second.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut("S:new"), readFile(dir / "new"));
    EXPECT_EQ(hfs.copyOut("S:" + kSmallVolumeFile), smallVolumeContents());
}

// build --partition N and resize --partition N choose through the one volume
// search: in a map of 2048-byte blocks N is the entry ls and the editor call
// N. The second volume is marked by a file the editor adds to it; a build
// from entry 3 holds that file (read back by hfsutils), one from entry 2 does
// not. Resize names the same entry in its refusal to rewrite such a map.
TEST(HFSImageCDTest, BuildAndResizeNumberPartitionsAsTheSearchDoes) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    const fs::path image = dir / "cd.toast";
    writeFile(image, cdWithTwoVolumes());
    writeFile(dir / "new", std::string("only in the second\n"));
    ASSERT_EQ(tool({"add", "--partition", "3", image.string(), (dir / "new").string()}).status, 0);
    const Bytes marked = readFile(image);
    // The search ls lists the volumes by, in map order: the second is entry 3.
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_EQ(layout.volumes.size(), 2u);
    EXPECT_EQ(layout.volumes[1].mapEntry, 3u);
    struct Case {
        std::string partition;
        bool holdsNew;  // the volume is the second, entry 3
        bool exists;
    };
    const std::vector<Case> cases{{"2", false, true}, {"3", true, true}, {"4", false, false}, {"1", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("--partition " + c.partition);
        const fs::path copy = dir / ("copy" + c.partition + ".img");
        const CommandResult built = tool({"build", "-q", "--partition", c.partition, "-o", copy.string(), image.string()});
        const CommandResult resized = tool({"resize", "--partition", c.partition, image.string(), "--size", "8M"});
        EXPECT_EQ(resized.status, 1) << resized.output;
        EXPECT_EQ(readFile(image), marked);
        if (!c.exists) {
            EXPECT_NE(built.status, 0) << built.output;
            EXPECT_NE(built.output.find("numbered or named '" + c.partition + "'"), std::string::npos) << built.output;
            EXPECT_NE(resized.output.find("numbered or named '" + c.partition + "'"), std::string::npos)
                << resized.output;
            continue;
        }
        ASSERT_EQ(built.status, 0) << built.output;
        EXPECT_NE(resized.output.find("(partition " + c.partition + "): its partition map counts in blocks of 2048"),
                  std::string::npos)
            << resized.output;
        if (!commandExists("hmount")) continue;
        HFSUtilsSession hfs(copy);
        ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
        EXPECT_EQ(hfs.copyOut("S:" + kSmallVolumeFile), smallVolumeContents());
        const auto added = hfs.copyOut("S:new");
        EXPECT_EQ(added.has_value(), c.holdsNew);
        if (c.holdsNew && added) {
            EXPECT_EQ(*added, readFile(dir / "new"));
        }
    }
}

// A map inside a MacBinary file is one resize cannot rewrite: the refusal says why.
TEST(HFSImageCDTest, ResizeRefusesAWrappedMapWithItsReason) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    const fs::path image = dir / "disk.bin";
    writeFile(image, makeMacBinary("disk", 0x64496D67, 0x6464736B, 0, diskWithTwoCopies(smallVolume()), {}));
    const Bytes before = readFile(image);
    ASSERT_EQ(HFSImageLayoutOfFile(image).volumes.size(), 2u);
    const CommandResult resized = tool({"resize", "--partition", "3", image.string(), "--size", "8M"});
    EXPECT_EQ(resized.status, 1) << resized.output;
    EXPECT_NE(resized.output.find("(partition 3): its partition map is inside the data fork of a MacBinary or "
                                  "AppleSingle file, which resize does not rewrite"),
              std::string::npos)
        << resized.output;
    EXPECT_EQ(readFile(image), before);
}

// Without a map, resize would write a plain image over the wrapper or the
// compressed image: it refuses, and the file stays as it was.
TEST(HFSImageCDTest, ResizeRefusesAWrappedOrCompressedImageWithoutAMap) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    writeFile(dir / "bare.bin", makeMacBinary("bare", 0x64496D67, 0x6464736B, 0, smallVolume(), {}));
    writeFile(dir / "bare.img", smallVolume());
    const CommandResult made = tool({"build", "-q", "--format", "diskcopy", "--size", "800K", "-o",
                                     (dir / "floppy.image").string(), (dir / "bare.img").string()});
    ASSERT_EQ(made.status, 0) << made.output;
    writeFile(dir / "floppy.bin", makeMacBinary("floppy", 0x64496D67, 0x64437079, 0, readFile(dir / "floppy.image"), {}));
    const CommandResult packed = tool({"convert", "-q", (dir / "bare.img").string(), "-o", (dir / "bare.dmg").string(),
                                       "--format", "dmg"});
    ASSERT_EQ(packed.status, 0) << packed.output;
    const struct {
        const char* file;
        const char* size;
        const char* reason;
    } cases[] = {
        {"bare.bin", "8M", "inside the data fork of a MacBinary or AppleSingle file"},
        {"floppy.bin", "1440K", "inside the data fork of a MacBinary or AppleSingle file"},
        {"bare.dmg", "8M", "a compressed image"},
    };
    for (const auto& c : cases) {
        const fs::path image = dir / c.file;
        const Bytes before = readFile(image);
        const CommandResult resized = tool({"resize", image.string(), "--size", c.size});
        EXPECT_EQ(resized.status, 1) << c.file << ": " << resized.output;
        EXPECT_NE(resized.output.find("cannot be resized in its place: it is " + std::string(c.reason)), std::string::npos)
            << c.file << ": " << resized.output;
        EXPECT_EQ(readFile(image), before) << c.file;
    }
}

class GenisoimageTest : public ::testing::TestWithParam<bool> {};

TEST_P(GenisoimageTest, HybridCDIsListedAndExtracted) {
    if (!commandExists("genisoimage")) GTEST_SKIP() << "genisoimage is not installed: the hybrid CD test is skipped";
    const bool withMap = GetParam();
    TempDir dir;
    fs::create_directories(dir / "CD" / "Folder");
    const Bytes data = patterned(70000, 3);
    writeFile(dir / "CD" / "Folder" / "data.bin", data);
    writeFile(dir / "CD" / "read.txt", std::string("on the CD\n"));  // compared after the extraction
    std::vector<std::string> args{"genisoimage", "-quiet", "-hfs", "-V", "Hybrid", "-o", (dir / "cd.iso").string()};
    if (withMap) args.push_back("-part");
    args.push_back((dir / "CD").string());
    const CommandResult made = runCommand(args);
    ASSERT_EQ(made.status, 0) << made.output;

    const HFSImageLayout layout = HFSImageLayoutOfFile(dir / "cd.iso");
    ASSERT_FALSE(layout.problem) << layout.problemText;
    ASSERT_EQ(layout.volumes.size(), 1u);
    EXPECT_EQ(layout.container, withMap ? HFSImageContainer::partitionMap : HFSImageContainer::bare);
    const CommandResult listed = tool({"ls", "-R", (dir / "cd.iso").string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("data.bin"), std::string::npos) << listed.output;
    ASSERT_EQ(tool({"extract", (dir / "cd.iso").string(), "-o", (dir / "out").string()}).status, 0);
    EXPECT_EQ(readFile(dir / "out" / "Folder" / "data.bin"), data);
    const std::string text = "on the CD\n";
    EXPECT_EQ(readFile(dir / "out" / "read.txt"), Bytes(text.begin(), text.end()));
}

INSTANTIATE_TEST_SUITE_P(Maps, GenisoimageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithPartitionMap" : "WithoutPartitionMap"; });

}  // namespace
}  // namespace hfs::test
