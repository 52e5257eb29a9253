// `folder2hfs extract`: the default destination, the round trip through the
// tool (ls of the rebuilt image equals ls of the first), refusals and their
// exit statuses, and a partitioned image with two volumes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process in a temporary folder and judges it by exit status,
// printed text and the files it leaves. The fixture builds a new sample.img before each test body,
// so tests share no files. Commands mostly use relative names, which toolIn resolves against the
// folder it is given, while the checks reach the same places through dir_.
const std::string kTool = FOLDER2HFS_BINARY_DIR "/bin/folder2hfs";
const fs::path kSample = FOLDER2HFS_SOURCE_DIR "/resources/Sample Folder";

// env -C gives only the child a new working directory, so default destinations can be tested
// without moving the test process. TZ=UTC keeps times independent of the machine's zone.
CommandResult toolIn(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "-C", folder.string(), "TZ=UTC", kTool});
    return runCommand(args);
}

class ToolExtract : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on sample.img
    // being there.
    void SetUp() override {
        const CommandResult build = toolIn(dir_.path(), {"build", "-q", "--no-check", "-o", "sample.img", kSample});
        ASSERT_EQ(build.status, 0) << build.output;
    }
    TempDir dir_;
};

TEST_F(ToolExtract, WritesTheVolumeUnderItsNameAndBuildsBackTheSameListing) {
    for (const char* convention : {"appledouble", "macbinary", "applesingle", "xattr", "basilisk"}) {
        SCOPED_TRACE(convention);
        const fs::path out = dir_ / convention;
        // Neither extract nor the rebuild gets an -o, so both write into this folder; one folder
        // per convention keeps their results apart.
        fs::create_directory(out);
        const CommandResult extract = toolIn(out, {"extract", "--as", convention, "../sample.img"});
        ASSERT_EQ(extract.status, 0) << extract.output;
        EXPECT_NE(extract.output.find("Sample Folder: 2 folders, 7 files"), std::string::npos) << extract.output;
        ASSERT_TRUE(fs::is_directory(out / "Sample Folder"));
        const CommandResult rebuild = toolIn(out, {"build", "-q", "--no-check", "Sample Folder"});
        ASSERT_EQ(rebuild.status, 0) << rebuild.output;
        const CommandResult before = toolIn(dir_.path(), {"ls", "-l", "-R", "-a", "sample.img"});
        const CommandResult after = toolIn(out, {"ls", "-l", "-R", "-a", "Sample Folder.img"});
        ASSERT_EQ(before.status, 0);
        EXPECT_EQ(after.output, before.output);
    }
}

TEST_F(ToolExtract, APathGivesThatFolderUnderItsName) {
    // The path is typed in lower case and the result is expected as "Drafts": the name comes from
    // the volume, and the parent folder is not recreated.
    const CommandResult extract = toolIn(dir_.path(), {"extract", "-q", "sample.img", "letters/drafts"});
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(extract.output, "");
    EXPECT_TRUE(fs::is_regular_file(dir_ / "Drafts" / "Draft 1.txt"));
}

TEST_F(ToolExtract, RefusalsEndWithTheirStatus) {
    fs::create_directory(dir_ / "full");
    writeFile(dir_ / "full" / "mine", std::string("keep"));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"extract", "-o", "full", "sample.img"}, 1, "exists and is not an empty folder"},
        {{"extract", "--as", "binhex", "sample.img"}, 2, "binhex"},
        {{"extract", "-o", "none", "sample.img", "No Such Folder"}, 1, "no such item"},
        {{"extract", "-o", "x", "missing.img"}, 1, "missing.img"},
        {{"extract", "-q", "--force", "-o", "full", "sample.img"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        // The rows run in order on one folder: the first is refused because "full" holds "mine",
        // the last passes with --force.
        const CommandResult result = toolIn(dir_.path(), c.args);
        EXPECT_EQ(result.status, c.status) << result.output;
        // The empty message of the last row is found in any output, so that row is judged by its
        // status and the files below.
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "full" / "mine"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "full" / "Read Me.txt"));
}


TEST_F(ToolExtract, EachVolumeOfAPartitionedImageGetsAFolder) {
    std::vector<uint8_t> volume = readFile(dir_ / "sample.img");
    const std::vector<uint8_t> disk = diskWithTwoCopies(volume);
    writeFile(dir_ / "mapped.img", disk);

    // Both volumes have the same name, so the second folder needs the " 2" to stay apart from the
    // first.
    const CommandResult extract = toolIn(dir_.path(), {"extract", "-q", "-o", "both", "mapped.img"});
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "both" / "Sample Folder" / "Read Me.txt"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "both" / "Sample Folder 2" / "Read Me.txt"));
}

}  // namespace
}  // namespace hfs::test
