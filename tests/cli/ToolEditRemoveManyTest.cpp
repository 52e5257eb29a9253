// `folder2hfs rm` of the newest items of a volume: checkers report a
// drNxtCNID more than 4096 above every ID in use, so a removal that takes the
// last items in that window lowers drNxtCNID to 4096 above the highest ID left,
// says so, and the volume passes the check. Removing as many of the oldest
// items leaves drNxtCNID as it was.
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

std::vector<std::string> rmOf(const fs::path& image, int first, int last, bool quiet = true) {
    std::vector<std::string> args{"rm", image.string()};
    if (quiet) args.insert(args.begin() + 1, "-q");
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

uint32_t nextCatalogID(const fs::path& image) {
    const std::vector<uint8_t> bytes = readFile(image);
    const size_t at = 1024 + 30;  // drNxtCNID in the MDB of a bare volume
    return uint32_t{bytes.at(at)} << 24 | uint32_t{bytes.at(at + 1)} << 16 | uint32_t{bytes.at(at + 2)} << 8 |
           bytes.at(at + 3);
}

TEST_F(ToolEditRemoveMany, TheNewestGoAndTheNextIDComesDownAsLittleAsCheckersNeed) {
    ASSERT_EQ(nextCatalogID(image_), 4218u);
    const CommandResult removed = tool(rmOf(image_, 51, kFiles, false));
    ASSERT_EQ(removed.status, 0) << removed.output;  // its own check included
    // The highest ID left is f0050's, 67: 67 + 1 + 4096.
    EXPECT_NE(removed.output.find("The volume's next catalog ID went from 4218 to 4164"), std::string::npos)
        << removed.output;
    EXPECT_EQ(nextCatalogID(image_), 4164u);

    // A removal that leaves the window alone leaves the ID alone and says nothing.
    const CommandResult one = tool(rmOf(image_, 1, 1, false));
    ASSERT_EQ(one.status, 0) << one.output;
    EXPECT_EQ(one.output.find("next catalog ID"), std::string::npos) << one.output;
    EXPECT_EQ(nextCatalogID(image_), 4164u);

    writeFile(dir_ / "newer", std::string("newer\n"));
    ASSERT_EQ(tool({"add", "-q", image_.string(), (dir_ / "newer").string()}).status, 0);
    EXPECT_EQ(nextCatalogID(image_), 4165u);

    HFSUtilsSession hfsutils(image_);
    ASSERT_TRUE(hfsutils.mounted()) << hfsutils.mountOutput();
    EXPECT_FALSE(hfsutils.copyOut("src:many:f0001"));
    EXPECT_EQ(hfsutils.copyOut("src:many:f0050"), std::vector<uint8_t>{});
    EXPECT_FALSE(hfsutils.copyOut("src:many:f0051"));
    EXPECT_FALSE(hfsutils.copyOut("src:many:f4200"));
    EXPECT_EQ(hfsutils.copyOut("src:newer"), readFile(dir_ / "newer"));
}

TEST_F(ToolEditRemoveMany, TheOldestGo) {
    const CommandResult removed = tool(rmOf(image_, 1, kFiles - 50));
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(nextCatalogID(image_), 4218u);
    HFSUtilsSession hfsutils(image_);
    ASSERT_TRUE(hfsutils.mounted()) << hfsutils.mountOutput();
    EXPECT_FALSE(hfsutils.copyOut("src:many:f4150"));
    EXPECT_EQ(hfsutils.copyOut("src:many:f4151"), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace hfs::test
