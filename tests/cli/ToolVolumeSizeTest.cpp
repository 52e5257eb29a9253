// `folder2hfs build --size`, `--free` and `--name`: the image asked for, read
// back by hfsutils, and the refusals of sizes that cannot be.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;


// drNmAlBlks, drAlBlkSiz and drFreeBks of the image's MDB.
struct MDBCounts {
    uint32_t blocks = 0, blockSize = 0, freeBlocks = 0;
};
MDBCounts mdbCounts(const fs::path& image) {
    // The whole image is read into memory, and the fields are then picked out at fixed offsets
    // from byte 1024, where the MDB starts.
    const std::vector<uint8_t> bytes = readFile(image);
    MDBCounts counts;
    // The last field read ends 36 bytes into the MDB. A shorter file yields all zeros, which fails
    // the free space check of every case instead of reading past the end.
    if (bytes.size() < 1024 + 36) return counts;
    // Folds big-endian bytes into a number, high byte first: 00 00 02 00 gives 512.
    auto be = [&](size_t at, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | bytes[at + i];
        return v;
    };
    counts.blocks = be(1024 + 18, 2);
    counts.blockSize = be(1024 + 20, 4);
    counts.freeBlocks = be(1024 + 34, 2);
    return counts;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    uint64_t imageBytes;     // 0: any multiple of 4096
    uint64_t freeAtLeast;
    const char* volumeName;  // as hmount reports it
};

class ToolVolumeSizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToolVolumeSizeTest, BuildsTheVolumeAskedFor) {
    const Case& c = GetParam();
    TempDir dir;
    const fs::path source = dir / "Stuff";
    fs::create_directories(source);
    std::vector<uint8_t> data(200000);
    // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
    // 36, so a block copied back from the wrong place shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 7);
    writeFile(source / "data.bin", data);
    const fs::path image = dir / "out.img";
    std::vector<std::string> args = {"build", "-q", "-o", image.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(source.string());
    CommandResult built = tool(args);
    // This has to stop the test, because file_size throws when there is no image.
    ASSERT_EQ(built.status, 0) << built.output;
    const uint64_t length = fs::file_size(image);
    EXPECT_EQ(length % 4096, 0u);
    if (c.imageBytes != 0) {
        EXPECT_EQ(length, c.imageBytes);
    }
    const MDBCounts counts = mdbCounts(image);
    // One factor is widened first, since a 32-bit product would wrap at 4 GiB.
    EXPECT_GE(uint64_t{counts.freeBlocks} * counts.blockSize, c.freeAtLeast);

    // hfsutils records the mounted volume under HOME. All three commands must get the same one, or
    // hcopy would not find what hmount opened; the temporary directory also keeps the user's own
    // record untouched.
    const std::vector<std::string> env = {"HOME=" + dir.path().string()};
    CommandResult mount = runCommand({"hmount", image.string()}, env);
    ASSERT_EQ(mount.status, 0) << mount.output;
    EXPECT_NE(mount.output.find(std::string("Volume name is \"") + c.volumeName + "\""), std::string::npos)
        << mount.output;
    // Raw mode copies the data fork without translation, so the bytes can be compared exactly.
    CommandResult copied = runCommand({"hcopy", "-r", ":data.bin", (dir / "back").string()}, env);
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(readFile(dir / "back"), data);
    runCommand({"humount"}, env);
}

// The free space bounds lie below the image size, leaving room for the file and the volume's
// structures. FreePercent expects 250% of the 200000 source bytes, which is 500000.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ToolVolumeSizeTest,
    ::testing::Values(Case{"Fitted", {}, 0, 16384, "Stuff"},
                      Case{"Floppy800K", {"--size", "800K"}, 819200, 500000, "Stuff"},
                      Case{"Floppy1440K", {"--size", "1440k"}, 1474560, 1100000, "Stuff"},
                      Case{"TwentyMegabytes", {"--size", "20M"}, 20971520, 18000000, "Stuff"},
                      Case{"FreeBytes", {"--free", "3M"}, 0, 3 << 20, "Stuff"},
                      Case{"FreePercent", {"--free", "250%"}, 0, 500000, "Stuff"},
                      Case{"Named", {"--name", "Work Disk", "--size", "1M"}, 1 << 20, 700000, "Work Disk"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolVolumeSize, RefusesSizesThatCannotBe) {
    TempDir dir;
    const fs::path source = dir / "Stuff";
    fs::create_directories(source);
    // 921600 bytes, more than the 819200 of an 800K image, so that case fails for want of room.
    writeFile(source / "big", std::vector<uint8_t>(900 * 1024, 7));
    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Status 2 goes with options that are wrong in themselves, status 1 with a valid size too
    // small for the source. 1000001 is 1953 sectors and 65 bytes over; 2049G is one GiB past the
    // limit of 2048.
    const Refusal refusals[] = {
        {{"--size", "12Q"}, 2, "is not a size"},
        {{"--size", "0"}, 2, "is not a size"},
        {{"--size", "1000001"}, 2, "not a whole number of 512-byte sectors"},
        {{"--size", "2049G"}, 2, "more than the 2199023255552 bytes"},
        {{"--free", "lots"}, 2, "is not an amount of free space"},
        {{"--free", "0%"}, 2, "is not an amount of free space"},
        {{"--size", "800K"}, 1, "it needs at least"},
        {{"--size", "1M", "--free", "1M"}, 2, "the two options conflict"},
    };
    for (const auto& r : refusals) {
        const fs::path image = dir / "refused.img";
        std::vector<std::string> args = {"build", "-q", "-o", image.string()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(source.string());
        CommandResult result = tool(args);
        EXPECT_EQ(result.status, r.status) << r.args[1] << "\n" << result.output;
        EXPECT_NE(result.output.find(r.says), std::string::npos) << r.args[1] << "\n" << result.output;
        EXPECT_FALSE(fs::exists(image)) << r.args[1];  // nothing is left behind
        // Does nothing when the refusal held. Otherwise it clears the image so that one failing
        // case does not make the next ones fail too.
        fs::remove(image);
    }
}

}  // namespace
}  // namespace hfs::test
