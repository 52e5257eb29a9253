// `folder2hfs build` with the image kinds (--format, --partition-map,
// --driver-from) and blessing (--bless, --no-bless): what each writes, that
// `ls` and hfsutils read it back, and the usage errors.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/HFSSerialization.h"
#include "support/MacFileWriters.h"
#include "support/ResourceForkWriter.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;


// Builds images from a small generated source folder and inspects the bytes as well as what two
// independent readers list. The parameterized tests take option lists from tables, swap
// placeholder words for paths in the test's own temporary directory, and append the source folder
// last. The fill bytes tie the steps together: the 0x4C block put into the System file's resource
// fork is what must reappear at the start of the volume.
const Bytes kData(4000, 0x61);

// A source with a System Folder (System with 'boot' 1, Finder) and one plain file.
void makeSource(const fs::path& dir) {
    fs::create_directories(dir / "System Folder");
    writeFile(dir / "data.bin", kData);
    Bytes finder(32, 0);
    // Finder information opens with the four-byte type, followed by the four-byte creator at
    // offset 4.
    BigEndianWriter(finder).u32(0, 0x464E4452);  // FNDR
    BigEndianWriter(finder).u32(4, 0x4D414353);  // MACS
    writeFile(dir / "System Folder" / "Finder", Bytes{1});
    writeFile(dir / "System Folder" / "._Finder", makeAppleSingle({{9, finder}}, 0x00051607));
    // Starting from the Finder's bytes keeps the creator; the next line replaces the type alone.
    Bytes system = finder;
    BigEndianWriter(system).u32(0, 0x7A737973);  // zsys
    // The resource is 1024 bytes long, the size of a volume's two 512-byte boot blocks, so the
    // tests can compare that whole area with it.
    const Bytes fork = makeResourceFork({{0x626F6F74, 1, std::nullopt, Bytes(1024, 0x4C)}});
    writeFile(dir / "System Folder" / "System", Bytes{});
    writeFile(dir / "System Folder" / "._System", makeAppleSingle({{9, system}, {2, fork}}, 0x00051607));
}

// A template: DDM with one descriptor into an Apple_Driver43 partition at block 8.
Bytes makeTemplate() {
    Bytes bytes(40 * 512, 0);
    Block0 b{};
    b.sbSig = kDriverDescriptorMapSignature;
    b.sbBlkSize = 512;
    b.sbBlkCount = 40;
    b.sbDrvrCount = 1;
    // Start block, length in blocks and type; start and length must agree with the driver's
    // partition entry, 8 and 16, and with the filled range below.
    b.sbMap[0] = {8, 16, 1};
    const Bytes block0 = HFSSerialization::dataFromDriverDescriptorMap(b);
    std::copy(block0.begin(), block0.end(), bytes.begin());
    auto entry = [](uint32_t start, uint32_t count, const char* type) {
        dpme e{};
        e.signature = kHFSPartitionMapSignature;
        e.mapBlockCount = 2;
        e.physicalStartBlock = start;
        e.partitionBlockCount = count;
        // The entry is zeroed and at most 31 characters are copied, so the byte at index 31 stays
        // zero and ends the name.
        std::strncpy(e.partitionType, type, 31);
        return HFSSerialization::dataFromPartitionMap(e);
    };
    const Bytes map = entry(1, 2, "Apple_partition_map"), driver = entry(8, 16, "Apple_Driver43");
    // The map's entries sit in consecutive blocks right after block 0: the map's own in block 1,
    // the driver's in block 2.
    std::copy(map.begin(), map.end(), bytes.begin() + 512);
    std::copy(driver.begin(), driver.end(), bytes.begin() + 1024);
    // Blocks 8 to 23, bytes 4096 up to 12288, hold the driver; the end is the start block 8 plus
    // the length 16.
    std::fill(bytes.begin() + 8 * 512, bytes.begin() + 24 * 512, 0xD7);
    return bytes;
}

std::string hfsutilsListing(const fs::path& image) {
    // hfsutils remembers the mounted volume in a file under HOME, so hmount, hls and humount must
    // share this directory, and a private one keeps the user's own state and parallel tests apart.
    TempDir home;
    const std::vector<std::string> env{"HOME=" + home.path().string()};
    CommandResult mount = runCommand({"hmount", image.string()}, env);
    // The failure comes back as text, so the caller's search for a file name fails and prints the
    // reason.
    if (mount.status != 0) return "hmount failed: " + mount.output;
    CommandResult listing = runCommand({"hls", "-R"}, env);
    runCommand({"humount"}, env);
    return listing.output;
}

// One way to ask for an image kind and the layout it must give. The label becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores. TEMPLATE in
// args stands for a path that is not known until the test runs.
struct KindCase {
    const char* label;
    std::vector<std::string> args;
    uint64_t volumeOffset;  // where the volume lies in the image
    const char* signatureAt0;  // "ER", or "" for none
};

class ToolImageKindsTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ToolImageKindsTest, WritesTheKindAndEveryReaderListsIt) {
    const KindCase& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    writeFile(dir / "template.img", makeTemplate());
    std::vector<std::string> args{"build", "--no-check", "-o", (dir / "out.img").string()};
    // The loop copies each argument because the parameter is const and the temporary path differs
    // from run to run.
    for (std::string arg : c.args) args.push_back(arg == "TEMPLATE" ? (dir / "template.img").string() : arg);
    args.push_back((dir / "src").string());
    CommandResult build = tool(args);
    ASSERT_EQ(build.status, 0) << build.output;
    // No case passes --bless, so the tool has to find the system folder by itself.
    EXPECT_NE(build.output.find("Blessed the system folder \"System Folder\""), std::string::npos) << build.output;

    const Bytes image = readFile(dir / "out.img");
    // Stops the test before the iterator arithmetic below could run past the end of a short image.
    ASSERT_GT(image.size(), c.volumeOffset + 1024);
    // Comparing two truth values checks both directions: kinds with an empty signature must not
    // begin with "ER".
    EXPECT_EQ(std::string(image.begin(), image.begin() + 2) == "ER", std::string(c.signatureAt0) == "ER");
    // The volume's boot blocks came from the System file.
    EXPECT_EQ(Bytes(image.begin() + c.volumeOffset, image.begin() + c.volumeOffset + 1024), Bytes(1024, 0x4C));

    CommandResult ls = tool({"ls", "-R", (dir / "out.img").string()});
    EXPECT_EQ(ls.status, 0) << ls.output;
    EXPECT_NE(ls.output.find("data.bin"), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find("Finder"), std::string::npos) << ls.output;
    // hfsutils takes the partition map as it is; a DiskCopy image it takes without its header.
    fs::path forHfsutils = dir / "out.img";
    // Offset 84 occurs in the DiskCopy case alone, so it doubles as the test for that kind's
    // 84-byte header.
    if (c.volumeOffset == 84) {
        forHfsutils = dir / "volume.img";
        writeFile(forHfsutils, Bytes(image.begin() + 84, image.end()));
    }
    const std::string listing = hfsutilsListing(forHfsutils);
    EXPECT_NE(listing.find("data.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("System"), std::string::npos) << listing;
}

// A mapped volume starts at block 64, byte 32768. With the template's 16-block driver it starts at
// block 80, byte 40960. A bare volume starts at byte 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ToolImageKindsTest,
    ::testing::Values(KindCase{"PartitionMap", {"--partition-map"}, 64 * 512, "ER"},
                      KindCase{"FormatPartitioned", {"--format", "partitioned"}, 64 * 512, "ER"},
                      KindCase{"DriverFrom", {"--driver-from", "TEMPLATE"}, 80 * 512, "ER"},
                      KindCase{"DiskCopy", {"--format", "diskcopy"}, 84, ""},
                      KindCase{"Bare", {"--format", "bare"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ToolImageKindsTest, NoBlessLeavesTheBootBlocksZero) {
    TempDir dir;
    makeSource(dir / "src");
    CommandResult build = tool({"build", "--no-check", "--no-bless", "-o", (dir / "out.img").string(),
                                (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    EXPECT_EQ(build.output.find("Blessed"), std::string::npos) << build.output;
    const Bytes image = readFile(dir / "out.img");
    // The source still holds the 'boot' resource and no map precedes the volume, so zeros in the
    // first 1024 bytes show that --no-bless kept it from being copied.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 1024), Bytes(1024, 0));
}

// Options that must be turned down, with the exit status and a piece of the message expected.
// BROKEN in args is replaced by the path of an all-zero file.
struct RefusalCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* message;
};

class ToolImageKindsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ToolImageKindsRefusalTest, RefusesAndWritesNoImage) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    // 4096 zero bytes have no driver descriptor signature in block 0, so the file exists and can
    // be read but cannot serve as a template.
    writeFile(dir / "broken.img", Bytes(4096, 0));
    std::vector<std::string> args{"build", "--no-check", "-o", (dir / "out.img").string()};
    for (std::string arg : c.args) args.push_back(arg == "BROKEN" ? (dir / "broken.img").string() : arg);
    args.push_back((dir / "src").string());
    CommandResult build = tool(args);
    EXPECT_EQ(build.status, c.status) << build.output;
    EXPECT_NE(build.output.find(c.message), std::string::npos) << build.output;
    // The output path was named in the arguments, so even an empty or partial file left there
    // fails the case.
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

// Status 2 goes with an unknown format and with options that exclude each other; status 1 goes
// with a driver that has no map to go into, an unusable template and a missing folder.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ToolImageKindsRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownFormat", {"--format", "floppy"}, 2, "floppy"},
        RefusalCase{"MapAndFormat", {"--partition-map", "--format", "diskcopy"}, 2, "excludes"},
        RefusalCase{"BlessAndNoBless", {"--bless", "System Folder", "--no-bless"}, 2, "excludes"},
        RefusalCase{"DriverWithoutMap", {"--driver-from", "BROKEN", "--format", "bare"}, 1, "partition map"},
        RefusalCase{"BrokenTemplate", {"--driver-from", "BROKEN"}, 1, "no driver descriptor map"},
        RefusalCase{"MissingBlessFolder", {"--bless", "Nowhere"}, 1, "Nowhere is not a folder of the source"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ToolImageKindsTest, HelpShowsTheKindAndBlessOptions) {
    CommandResult help = tool({"build", "--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    // Searching for "--bless" is not satisfied by "--no-bless", which has a single hyphen before
    // "bless", so each option needs its own mention.
    for (const char* option : {"--format", "--partition-map", "--driver-from", "--bless", "--no-bless"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option << "\n" << help.output;
}

}  // namespace
}  // namespace hfs::test
