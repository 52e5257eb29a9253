// `folder2hfs convert` and `build --format dmg`: the same volume, byte for
// byte, in every container and back; the refusals, which leave OUT as it was;
// and the .dmg a build writes, read back by 7-Zip and dmg2img where installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/HFSSerialization.h"
#include "diskimage/DiskImageTestSupport.h"
#include "diskimage/HFSImageVolumes.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// Runs `convert IN -o OUT --format FORMAT` with the extra arguments at the end. It asserts nothing
// itself, so callers can use it for refusals as well as for conversions that must succeed.
CommandResult convert(const fs::path& in, const fs::path& out, const std::string& format,
                      std::vector<std::string> more = {}) {
    std::vector<std::string> args{"convert", in.string(), "-o", out.string(), "--format", format};
    args.insert(args.end(), more.begin(), more.end());
    return tool(args);
}

// A driver template: a DDM with one descriptor into an Apple_Driver43 partition at block 8.
Bytes driverTemplate() {
    // 40 blocks of zeros; blocks that nothing below writes stay zero.
    Bytes bytes(40 * 512, 0);
    Block0 b{};
    b.sbSig = kDriverDescriptorMapSignature;
    b.sbBlkSize = 512;
    b.sbBlkCount = 40;
    b.sbDrvrCount = 1;
    // Start block 8, 16 blocks. The partition map entry and the 0xD7 fill below describe the same
    // run, so all three must change together.
    b.sbMap[0] = {8, 16, 1};
    const Bytes block0 = HFSSerialization::dataFromDriverDescriptorMap(b);
    std::copy(block0.begin(), block0.end(), bytes.begin());
    putPartitionMapEntry(bytes, 1, 2, 1, 2, "Apple_partition_map");
    putPartitionMapEntry(bytes, 2, 2, 8, 16, "Apple_Driver43");
    // Fills blocks 8 to 23, the whole driver partition, with a byte that can be recognised once
    // the driver has been copied to another disk.
    std::fill(bytes.begin() + 8 * 512, bytes.begin() + 24 * 512, 0xD7);
    return bytes;
}

struct RoundTrip {
    // Becomes the last part of the gtest name, so it must be unique in the suite and hold no
    // spaces or dashes.
    const char* name;
    std::vector<std::string> formats;  // converted through each in turn, ending bare
    std::vector<std::string> options;  // given to the first conversion
};
// gtest finds this through the argument's namespace and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class HFSConvertRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Each conversion reads the file the one before it wrote: step0 is the bare volume, and formats[i]
// turns step i into step i+1. Only the last file is compared byte for byte, which is why each list
// of formats has to end in "bare".
TEST_P(HFSConvertRoundTripTest, GivesTheVolumeBack) {
    const RoundTrip& c = GetParam();
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    writeFile(dir / "driver.img", driverTemplate());
    fs::path current = dir / "step0";
    writeFile(current, smallVolume());
    for (size_t i = 0; i < c.formats.size(); ++i) {
        const fs::path next = dir / ("step" + std::to_string(i + 1));
        // A copy, because the placeholder is replaced in it and the test parameter is const. Later
        // conversions get no options.
        std::vector<std::string> options = i == 0 ? c.options : std::vector<std::string>{};
        for (std::string& option : options) {
            // The parameters are built before the temporary folder exists, so they hold the word
            // DRIVER and the real path is put in here.
            if (option == "DRIVER") option = (dir / "driver.img").string();
        }
        const CommandResult converted = convert(current, next, c.formats[i], options);
        ASSERT_EQ(converted.status, 0) << c.formats[i] << ": " << converted.output;
        // Every container on the way must show exactly one volume; in the case with drivers, the
        // driver partition must not be counted as another.
        const HFSImageLayout layout = HFSImageLayoutOfFile(next);
        ASSERT_EQ(layout.volumes.size(), 1u) << c.formats[i];
        current = next;
    }
    EXPECT_EQ(readFile(current), smallVolume());
    expectImageHolds(current, {{"S:" + kSmallVolumeFile, smallVolumeContents()}});
}

// The first four cases go through one container and back. The last goes through five conversions,
// so it also covers container to container, such as partitioned straight to dmg.
INSTANTIATE_TEST_SUITE_P(
    Containers, HFSConvertRoundTripTest,
    ::testing::Values(RoundTrip{"Partitioned", {"partitioned", "bare"}, {}},
                      RoundTrip{"PartitionedWithDrivers", {"partitioned", "bare"}, {"--driver-from", "DRIVER"}},
                      RoundTrip{"DiskCopy", {"diskcopy", "bare"}, {}},
                      RoundTrip{"Dmg", {"dmg", "bare"}, {}},
                      RoundTrip{"EveryKindInTurn", {"partitioned", "dmg", "diskcopy", "partitioned", "bare"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HFSConvertTest, TheDriversAreCopiedIntoTheMap) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    writeFile(dir / "driver.img", driverTemplate());
    writeFile(dir / "bare.img", smallVolume());
    ASSERT_EQ(convert(dir / "bare.img", dir / "disk.img", "partitioned",
                      {"--driver-from", (dir / "driver.img").string()}).status, 0);
    const Bytes disk = readFile(dir / "disk.img");
    // The map fills blocks 1 to 63; the driver partition follows at 64.
    ASSERT_GT(disk.size(), 80u * 512);
    // The driver lay at block 8 of the template and is expected at block 64 here. These two lines
    // test the first and last bytes of its 16 blocks, 32768 and 40959.
    EXPECT_EQ(disk[64 * 512], 0xD7);
    EXPECT_EQ(disk[80 * 512 - 1], 0xD7);
    const CommandResult info = tool({"info", (dir / "disk.img").string()});
    EXPECT_NE(info.output.find("Apple_Driver43"), std::string::npos) << info.output;
}

// A DiskCopy image made by convert is the one a build makes: convert its volume there and back.
TEST(HFSConvertTest, ADiskCopyMadeByConvertEqualsTheBuildsOne) {
    TempDir dir;
    fs::create_directories(dir / "S");
    writeFile(dir / "S" / "file.txt", std::string("floppy\n"));
    ASSERT_EQ(tool({"build", "--format", "diskcopy", "-o", (dir / "built.image").string(), (dir / "S").string()}).status, 0);
    ASSERT_EQ(convert(dir / "built.image", dir / "volume.img", "bare").status, 0);
    ASSERT_EQ(convert(dir / "volume.img", dir / "again.image", "diskcopy").status, 0);
    // Compares the whole files, so the header has to match as well as the volume's data.
    EXPECT_EQ(readFile(dir / "again.image"), readFile(dir / "built.image"));
}

// Refusals say why and leave OUT as it was.
TEST(HFSConvertTest, RefusalsLeaveTheOutputAlone) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    // Two HFS partitions, so a conversion that names neither is ambiguous and must be refused.
    writeFile(dir / "two.img", diskWithTwoCopies(smallVolume()));
    fs::create_directories(dir / "Big");
    writeFile(dir / "Big" / "f", std::string("x"));
    ASSERT_EQ(tool({"build", "--size", "1M", "-o", (dir / "big.img").string(), (dir / "Big").string()}).status, 0);
    writeFile(dir / "text", std::string("no image here\n"));
    const std::string kept = "keep me";
    struct Case {
        fs::path in;
        std::string format;
        std::vector<std::string> options;
        // A piece of the message the refusal must print, so that a case can't pass by failing for
        // some other reason.
        const char* words;
    };
    const Case cases[] = {
        {dir / "two.img", "bare", {}, "choose the one to convert with --partition (its number in the partition map"},
        {dir / "two.img", "bare", {"--partition", "4"}, "has no HFS partition numbered or named '4'"},
        {dir / "big.img", "diskcopy", {}, "A DiskCopy 4.2 image holds a floppy"},
        {dir / "text", "bare", {}, "is not a disk image"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so an output spoiled by one refusal is not blamed on the
        // next.
        writeFile(dir / "out.img", kept);
        const CommandResult result = convert(c.in, dir / "out.img", c.format, c.options);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find(c.words), std::string::npos) << result.output;
        EXPECT_EQ(readFile(dir / "out.img"), Bytes(kept.begin(), kept.end()));
    }
    // The second volume, map entry 3, chosen, comes out whole.
    ASSERT_EQ(convert(dir / "two.img", dir / "second.img", "bare", {"--partition", "3"}).status, 0);
    // Both partitions hold the same bytes, so this shows that the volume comes out whole but not
    // which one was taken; ThePartitionIsChosenByMapEntry tells them apart.
    EXPECT_EQ(readFile(dir / "second.img"), smallVolume());
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// --partition names a volume as ls, info, extract, the editor, build and
// resize do: by its map entry's number or name. The disk's HFS partitions are
// entries 2 and 3 (entry 1 is the map); the one at entry 3 is marked by a file
// the editor adds to it and is renamed "Second", and its map entry name
// chooses it too. A bare volume has no map entry to name.
TEST(HFSConvertTest, ThePartitionIsChosenByMapEntry) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    const fs::path disk = dir / "two.img";
    Bytes bytes = diskWithTwoCopies(smallVolume());
    const std::string name = "Second";
    // Entry 3 is in block 3, so its name starts at byte 3 * 512 + 16 = 1552. All 32 bytes are
    // cleared first, or the end of a longer old name would remain after "Second".
    std::fill_n(bytes.begin() + 3 * 512 + 16, 32, 0);  // map entry 3's pmPartName
    std::copy(name.begin(), name.end(), bytes.begin() + 3 * 512 + 16);
    writeFile(disk, bytes);
    writeFile(dir / "new", std::string("only in entry 3\n"));
    // Changes the volume of entry 3 only, so from here on the two volumes differ and a wrong
    // choice shows.
    ASSERT_EQ(tool({"add", "--partition", "3", disk.string(), (dir / "new").string()}).status, 0);
    const HFSImageLayout layout = HFSImageLayoutOfFile(disk);
    ASSERT_EQ(layout.volumes.size(), 2u);
    // The loop below takes index 0 for entry 2 and index 1 for entry 3; these two checks hold it
    // to that.
    ASSERT_EQ(layout.volumes[0].mapEntry, 2u);
    ASSERT_EQ(layout.volumes[1].mapEntry, 3u);
    writeFile(dir / "bare.img", smallVolume());
    struct Case {
        fs::path in;
        std::string partition;
        // Whether the name or number picks an HFS partition. Where it is false the conversion must
        // be refused, and holdsNew is not looked at.
        bool exists;
        bool holdsNew;  // the volume of entry 3
    };
    // Entry 1 is in the map but is not HFS, so asking for it is refused in the same words as
    // asking for a number that isn't there.
    const Case cases[] = {
        {disk, "2", true, false},  {disk, "3", true, true},   {disk, "Second", true, true},
        {disk, "1", false, false}, {disk, "Apple_partition_map", false, false},
        {dir / "bare.img", "1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.filename().string() + " --partition " + c.partition);
        // The name holds both the partition and the input, as in out-1-two.img and out-1-bare.img,
        // so the check that a refusal creates no file can't meet the output of an earlier case.
        const fs::path out = dir / ("out-" + c.partition + "-" + c.in.filename().string());
        const CommandResult converted = convert(c.in, out, "bare", {"--partition", c.partition});
        if (!c.exists) {
            EXPECT_EQ(converted.status, 1) << converted.output;
            EXPECT_NE(converted.output.find("has no HFS partition numbered or named '" + c.partition + "'"),
                      std::string::npos)
                << converted.output;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_EQ(converted.status, 0) << converted.output;
        const HFSImageVolume& volume = layout.volumes[c.holdsNew ? 1 : 0];
        // The expected bytes are cut straight from the disk at the offset and length the layout
        // gave, without going through convert.
        const Bytes source = readFile(disk);
        EXPECT_EQ(readFile(out), Bytes(source.begin() + static_cast<ptrdiff_t>(volume.offset),
                                       source.begin() + static_cast<ptrdiff_t>(volume.offset + volume.length)));
        // The volume of entry 2 was not edited, so it must still equal the original and not only
        // its slice of the disk.
        if (!c.holdsNew) {
            EXPECT_EQ(readFile(out), smallVolume());
            expectImageHolds(out, {{"S:" + kSmallVolumeFile, smallVolumeContents()}});
            continue;
        }
        // The volume is still called S: "Second" is only the name in the map entry.
        expectImageHolds(out, {{"S:" + kSmallVolumeFile, smallVolumeContents()}, {"S:new", readFile(dir / "new")}});
    }
}

// -q, as on the other verbs: the conversion is done and nothing but errors is printed.
TEST(HFSConvertTest, QuietPrintsNothingButErrors) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    writeFile(dir / "in.img", smallVolume());
    // Without -q the command does print "Wrote ", which gives the empty output expected below its
    // meaning.
    const CommandResult told = convert(dir / "in.img", dir / "told.dmg", "dmg");
    ASSERT_EQ(told.status, 0) << told.output;
    EXPECT_NE(told.output.find("Wrote "), std::string::npos) << told.output;
    for (const char* flag : {"-q", "--quiet"}) {
        const fs::path out = dir / (std::string(flag) + ".dmg");
        const CommandResult quiet = convert(dir / "in.img", out, "dmg", {flag});
        ASSERT_EQ(quiet.status, 0) << quiet.output;
        EXPECT_EQ(quiet.output, "") << flag;
        // Converts back as well, so a quiet run that wrote a wrong image would be caught. The
        // second flag overwrites back.img.
        const CommandResult back = convert(out, dir / "back.img", "bare", {flag});
        ASSERT_EQ(back.status, 0) << back.output;
        EXPECT_EQ(readFile(dir / "back.img"), smallVolume());
    }
    expectImageHolds(dir / "back.img", {{"S:" + kSmallVolumeFile, smallVolumeContents()}});
    // The input does not exist: -q must not silence the error or change the status.
    const CommandResult refused = convert(dir / "missing.img", dir / "out.img", "bare", {"-q"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output, "");
}

// The extract command, convert and, where installed, two outside programs read the same .dmg. A
// program that isn't installed is noted on the output and does not fail the test.
TEST(HFSBuildDmgTest, ADmgBuildReadsBackEverywhere) {
    TempDir dir;
    fs::create_directories(dir / "S");
    const Bytes data = patterned(300000, 7);
    writeFile(dir / "S" / "data.bin", data);
    const CommandResult built = tool({"build", "--format", "dmg", "-o", (dir / "disk.dmg").string(), (dir / "S").string()});
    ASSERT_EQ(built.status, 0) << built.output;
    // Makes sure the file really is UDIF; the reads that follow could also succeed on an image of
    // another kind.
    EXPECT_EQ(HFSImageLayoutOfFile(dir / "disk.dmg").encoding, HFSImageEncoding::udif);
    ASSERT_EQ(tool({"extract", (dir / "disk.dmg").string(), "-o", (dir / "out").string()}).status, 0);
    EXPECT_EQ(readFile(dir / "out" / "data.bin"), data);
    ASSERT_EQ(convert(dir / "disk.dmg", dir / "volume.img", "bare").status, 0);
    expectImageHolds(dir / "volume.img", {{"S:data.bin", data}});
    // The volume convert gave, whose contents were just checked, is what the outside programs'
    // results are compared with.
    const Bytes volume = readFile(dir / "volume.img");
    if (commandExists("dmg2img")) {
        ASSERT_EQ(runCommand({"dmg2img", (dir / "disk.dmg").string(), (dir / "dmg2img.img").string()}).status, 0);
        EXPECT_EQ(readFile(dir / "dmg2img.img"), volume);
    } else {
        std::cout << "dmg2img is not installed: its read-back is skipped\n";
    }
    if (commandExists("7zz")) {
        // -tdmg has 7-Zip open the file as a dmg, -y answers its questions so that the test can't
        // wait for input, and -o takes its folder with no space between.
        ASSERT_EQ(runCommand({"7zz", "x", "-tdmg", "-y", "-o" + (dir / "7z").string(), (dir / "disk.dmg").string()}).status, 0);
        std::vector<fs::path> files;
        // The test does not rely on the name 7-Zip gives the extracted file, only on there being
        // exactly one.
        for (const auto& entry : fs::directory_iterator(dir / "7z")) files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(readFile(files[0]), volume);
    } else {
        std::cout << "7zz is not installed (Debian package 7zip): the 7-Zip read-back is skipped\n";
    }
}

}  // namespace
}  // namespace hfs::test
