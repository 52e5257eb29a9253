// `folder2hfs rm` of the newest items of a volume: drNxtCNID never goes down
// (aliases name items by their IDs), and checkers report a drNxtCNID more than
// 4096 above every ID in use. So a removal that would take the last items in
// that window is refused with nothing changed, naming the item to keep;
// keeping it, or adding an item first, lets the rest go, and the volume
// passes the check. Removing as many of the oldest items is no matter.
#include <gtest/gtest.h>

#include <cstdio>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 4200;

// "many/f0001" ... : the build gives the files IDs in name order, after the
// folder's (17): f0001 is 18, f4200 is 4217, and drNxtCNID is 4218.
std::string fileName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", number);
    return name;
}

std::vector<std::string> rmOf(const fs::path& image, int first, int last) {
    std::vector<std::string> args{"rm", "-q", image.string()};
    for (int i = first; i <= last; ++i) args.push_back("many/" + fileName(i));
    return args;
}

class ToolEditRemoveMany : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "src" / "many");
        for (int i = 1; i <= kFiles; ++i) writeFile(dir_ / "src" / "many" / fileName(i), std::string());
        const CommandResult built = tool({"build", "-q", "-o", image_.string(), (dir_ / "src").string()});
        ASSERT_EQ(built.status, 0) << built.output;
    }
    TempDir dir_;
    fs::path image_ = dir_ / "many.img";
};

TEST_F(ToolEditRemoveMany, TheNewestAreRefusedNamingTheOneToKeep) {
    const std::vector<uint8_t> before = readFile(image_);
    const CommandResult refused = tool(rmOf(image_, 51, kFiles));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("Removing these items would leave the volume's next catalog ID (4218) more than "
                                  "4096 above every ID still in use (the highest would be 67)"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("Nothing was changed. Keep the item of the highest ID, '/many/f4200' (ID 4217), or "
                                  "add an item before removing it"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(readFile(image_), before);

    // Keeping that one, the others go, and the command's own check passes.
    const CommandResult kept = tool(rmOf(image_, 51, kFiles - 1));
    ASSERT_EQ(kept.status, 0) << kept.output;
    // The last one alone is refused the same way; after an add it goes too.
    const std::vector<uint8_t> afterKeep = readFile(image_);
    const CommandResult alone = tool(rmOf(image_, kFiles, kFiles));
    EXPECT_EQ(alone.status, 1) << alone.output;
    EXPECT_NE(alone.output.find("'/many/f4200' (ID 4217)"), std::string::npos) << alone.output;
    EXPECT_EQ(readFile(image_), afterKeep);
    writeFile(dir_ / "newer", std::string("newer\n"));
    ASSERT_EQ(tool({"add", "-q", image_.string(), (dir_ / "newer").string()}).status, 0);
    const CommandResult afterAdd = tool(rmOf(image_, kFiles, kFiles));
    ASSERT_EQ(afterAdd.status, 0) << afterAdd.output;

    HFSUtilsSession hfsutils(image_);
    ASSERT_TRUE(hfsutils.mounted()) << hfsutils.mountOutput();
    EXPECT_EQ(hfsutils.copyOut("src:many:f0050"), std::vector<uint8_t>{});
    EXPECT_FALSE(hfsutils.copyOut("src:many:f0051"));
    EXPECT_FALSE(hfsutils.copyOut("src:many:f4200"));
    EXPECT_EQ(hfsutils.copyOut("src:newer"), readFile(dir_ / "newer"));
}

TEST_F(ToolEditRemoveMany, TheOldestGo) {
    const CommandResult removed = tool(rmOf(image_, 1, kFiles - 50));
    ASSERT_EQ(removed.status, 0) << removed.output;
    HFSUtilsSession hfsutils(image_);
    ASSERT_TRUE(hfsutils.mounted()) << hfsutils.mountOutput();
    EXPECT_FALSE(hfsutils.copyOut("src:many:f4150"));
    EXPECT_EQ(hfsutils.copyOut("src:many:f4151"), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace hfs::test
