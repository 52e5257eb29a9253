// `build` with an image as its only source and no -o: the copy is named for
// the source, beside it ("Old copy.img", then "Old copy 2.img"), never the
// source itself nor "Old.img.img"; -o naming a folder puts it there.
#include <gtest/gtest.h>

#include <string>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

TEST(ToolImageCopyName, ACopyOfAnImageIsNamedBesideIt) {
    TempDir dir;
    fs::create_directories(dir / "Old");
    const std::string contents = "the file the copy keeps\n";
    writeFile(dir / "Old" / "kept", contents);
    const fs::path source = dir / "Old.img";
    ASSERT_EQ(tool({"build", "-q", "-o", source.string(), (dir / "Old").string()}).status, 0);
    const Bytes before = readFile(source);

    const CommandResult first = tool({"build", "-q", source.string()});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(fs::exists(dir / "Old copy.img"));
    EXPECT_FALSE(fs::exists(dir / "Old.img.img"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "Old.img.img"));
    EXPECT_EQ(readFile(source), before);
    const Bytes copy = readFile(dir / "Old copy.img");
    const CommandResult second = tool({"build", "-q", source.string()});
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(fs::exists(dir / "Old copy 2.img"));
    EXPECT_EQ(readFile(dir / "Old copy.img"), copy);
    EXPECT_EQ(readFile(source), before);
    fs::create_directories(dir / "elsewhere");
    const CommandResult intoFolder = tool({"build", "-q", "-o", (dir / "elsewhere").string(), source.string()});
    ASSERT_EQ(intoFolder.status, 0) << intoFolder.output;
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "Old copy.img"));

    if (!commandExists("hmount")) GTEST_SKIP() << "hfsutils not installed";
    for (const fs::path& made : {dir / "Old copy.img", dir / "Old copy 2.img", dir / "elsewhere" / "Old copy.img"}) {
        HFSUtilsSession hfs(made);
        ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
        EXPECT_EQ(hfs.copyOut("Old:kept"), Bytes(contents.begin(), contents.end())) << made;
    }
}

TEST(ToolImageCopyName, TheHelpSaysSo) {
    const CommandResult help = tool({"build", "--help"});
    EXPECT_NE(help.output.find("NAME copy.img"), std::string::npos) << help.output;
}

}  // namespace
}  // namespace hfs::test
