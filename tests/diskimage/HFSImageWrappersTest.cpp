// Images inside Mac file encodings, and what is no image to read: a MacBinary
// or AppleSingle file whose data fork is a disk image is read in place, a
// BinHex one decoded as it is read; a StuffIt archive is named with the next
// step, a BinHex file of no image as such; an HFS
// wrapper around an HFS Plus volume is refused unless --wrapper asks for it.
// Each case runs ls, check, extract and info on the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskimage/DiskImageTestSupport.h"
#include "diskimage/HFSImageVolumes.h"
#include "macfiles/BinHex.h"
#include "support/MacFileWriters.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDiskImageType = 0x64496D67;  // 'dImg'
constexpr uint32_t kDiskCopyCreator = 0x64436370;  // 'dCpy'

Bytes inMacBinary(const Bytes& volume) { return makeMacBinary("disk.img", kDiskImageType, kDiskCopyCreator, 0, volume, {}); }
Bytes inBinHex(const Bytes& volume) { return makeBinHex({'d', 'i', 's', 'k'}, volume); }
Bytes inAppleSingle(const Bytes& volume) { return makeAppleSingle({{3, Bytes{'d', 'i', 's', 'k'}}, {1, volume}}); }
Bytes twoVolumesInMacBinary(const Bytes& volume) { return inMacBinary(diskWithTwoCopies(volume)); }
Bytes stuffItArchive(const Bytes&) {
    Bytes bytes(512, 0);
    std::copy_n("SIT!", 4, bytes.begin());
    return bytes;
}
Bytes stuffItInMacBinary(const Bytes&) {
    return makeMacBinary("disk.sit", 0x53495421, 0x53495435, 0, Bytes(300, 7), {});
}
Bytes binHexFile(const Bytes&) {
    const std::string text = "(This file must be converted with BinHex 4.0)\r:!!!!!!:\r";
    return Bytes(text.begin(), text.end());
}
// drEmbedSigWord 'H+' and a drEmbedExtent of 16 blocks from block 16.
Bytes hfsPlusWrapper(const Bytes& volume) {
    Bytes bytes = volume;
    BigEndianWriter writer(bytes);
    writer.u16(1024 + 124, 0x482B);
    writer.u16(1024 + 126, 16);
    writer.u16(1024 + 128, 16);
    return bytes;
}

struct WrapperCase {
    const char* name;
    Bytes (*make)(const Bytes&);
    std::vector<std::string> options;  // given to every command
    size_t volumes;                    // 0: every command refuses the file
    const char* refusal;               // words of the refusal
};
void PrintTo(const WrapperCase& c, std::ostream* out) { *out << c.name; }

class HFSImageWrappersTest : public ::testing::TestWithParam<WrapperCase> {};

size_t countOf(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

CommandResult run(const std::string& command, const std::vector<std::string>& options, std::vector<std::string> rest) {
    std::vector<std::string> args{command};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return tool(args);
}

TEST_P(HFSImageWrappersTest, EveryCommandReadsOrNamesIt) {
    const WrapperCase& c = GetParam();
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    const fs::path image = dir / "file";
    writeFile(image, c.make(smallVolume()));
    const CommandResult listed = run("ls", c.options, {image.string()});
    const CommandResult checked = run("check", c.options, {image.string()});
    const CommandResult extracted = run("extract", c.options, {image.string(), "-o", (dir / "out").string()});
    const CommandResult told = run("info", c.options, {image.string()});
    if (c.volumes == 0) {
        for (const CommandResult* result : {&listed, &checked, &extracted, &told}) {
            EXPECT_EQ(result->status, 1) << result->output;
            EXPECT_NE(result->output.find(c.refusal), std::string::npos) << result->output;
        }
        EXPECT_FALSE(fs::exists(dir / "out"));
        return;
    }
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(countOf(listed.output, kSmallVolumeFile), c.volumes) << listed.output;
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(countOf(checked.output, "Checking the volume"), c.volumes) << checked.output;
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(told.status, 0) << told.output;
    if (c.volumes == 1) {
        EXPECT_EQ(readFile(dir / "out" / kSmallVolumeFile), smallVolumeContents());
    } else {
        EXPECT_EQ(readFile(dir / "out" / "S" / kSmallVolumeFile), smallVolumeContents());
        EXPECT_EQ(readFile(dir / "out" / "S 2" / kSmallVolumeFile), smallVolumeContents());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HFSImageWrappersTest,
    ::testing::Values(WrapperCase{"MacBinary", inMacBinary, {}, 1, ""},
                      WrapperCase{"AppleSingle", inAppleSingle, {}, 1, ""},
                      WrapperCase{"BinHexDecodedAsRead", inBinHex, {}, 1, ""},
                      WrapperCase{"PartitionedDiskInMacBinary", twoVolumesInMacBinary, {}, 2, ""},
                      WrapperCase{"StuffIt", stuffItArchive, {}, 0, "expand it first (the unar package does that)"},
                      WrapperCase{"StuffItInMacBinary", stuffItInMacBinary, {}, 0, "StuffIt archive"},
                      WrapperCase{"BinHex", binHexFile, {}, 0, "is a BinHex file"},
                      WrapperCase{"HFSPlusWrapper", hfsPlusWrapper, {}, 0, "HFS Plus (Mac OS Extended) volume in an HFS wrapper"},
                      WrapperCase{"HFSPlusWrapperAskedFor", hfsPlusWrapper, {"--wrapper"}, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The volumes of a wrapped image are windows of the file: offsets past the header.
TEST(HFSImageWrappersLayoutTest, VolumesAreWindowsOfTheFile) {
    ASSERT_FALSE(smallVolume().empty());
    TempDir dir;
    writeFile(dir / "disk.bin", inMacBinary(smallVolume()));
    const HFSImageLayout layout = HFSImageLayoutOfFile(dir / "disk.bin");
    ASSERT_EQ(layout.volumes.size(), 1u);
    EXPECT_EQ(layout.wrapper, HFSImageWrapper::macBinary);
    EXPECT_EQ(layout.container, HFSImageContainer::bare);
    EXPECT_EQ(layout.volumes[0].offset, 128u);
    EXPECT_EQ(layout.volumes[0].length, smallVolume().size());
    EXPECT_TRUE(layout.volumes[0].isPartition);
}

}  // namespace
}  // namespace hfs::test
