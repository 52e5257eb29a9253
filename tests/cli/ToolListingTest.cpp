// The long listing's Finder flags column and its dates (`ls -l`, `ls
// --dates`): a volume built from MacBinary files with known flags and dates
// (TZ pinned), listed by us and by hfsutils (`hls -l -c` for the creation
// dates), and every line of the long form keeping its columns aligned.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/MacFileWriters.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kHasBundle = 0x2000, kHasCustomIcon = 0x0400, kIsInvisible = 0x4000, kIsAlias = 0x8000;
// Where the name starts in a long line with one date, and with two.
constexpr size_t kNameColumn = 67, kNameColumnTwoDates = 85;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line of `listing` whose name (from `column` on) is `name`.
std::string lineNamed(const std::string& listing, const std::string& name, size_t column) {
    for (const std::string& line : linesOf(listing)) {
        if (line.size() > column && line.substr(column) == name) return line;
    }
    ADD_FAILURE() << name << " not found at column " << column << " in\n" << listing;
    return {};
}

class LongListing : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(src_ / "Folder");
        // HFS dates 3000000000 (1999-01-24 05:20:00 UTC) and 3100000000 (2002-03-26 15:06:40 UTC).
        writeFile(src_ / "App.bin", makeMacBinary("App", 0x4150504C, 0x6D696E65, kHasBundle | kHasCustomIcon,
                                                  Bytes{'c', 'o', 'd', 'e'}, Bytes(300, 0x41)));
        writeFile(src_ / "Secret.bin", makeMacBinary("Secret", 0x54455854, 0x74747874, kIsInvisible,
                                                     Bytes{'s'}, Bytes()));
        writeFile(src_ / "Alias.bin", makeMacBinary("Alias", 0x616C6973, 0x4D414353, kIsAlias, Bytes{}, Bytes(40, 1)));
        writeFile(src_ / "Folder" / "plain", std::string("plain"));
        CommandResult built = list({"build", "-q", "-o", image_.string(), src_.string()});
        ASSERT_EQ(built.status, 0) << built.output;
    }
    CommandResult list(std::vector<std::string> args) { return tool(std::move(args), {"TZ=UTC"}); }

    TempDir dir_;
    fs::path src_ = dir_ / "src", image_ = dir_ / "flags.img";
};

TEST_F(LongListing, ShowsFinderFlagsAsLetters) {
    CommandResult ls = list({"ls", "-l", "-a", image_.string()});
    ASSERT_EQ(ls.status, 0) << ls.output;
    struct Row {
        const char* name;
        const char* start;  // kind, flags, type, creator
    };
    for (const Row& row : {Row{"App", "f  --b--c--  APPL  mine"}, Row{"Secret", "f  -v------  TEXT  ttxt"},
                           Row{"Alias", "f  a-------  alis  MACS"}, Row{"Folder", "d  --------  ----  ----"}}) {
        EXPECT_TRUE(lineNamed(ls.output, row.name, kNameColumn).starts_with(row.start))
            << row.name << "\n" << ls.output;
    }
    // Without -a the invisible file is not listed; the others keep their columns.
    CommandResult shown = list({"ls", "-l", image_.string()});
    EXPECT_EQ(shown.output.find("Secret"), std::string::npos) << shown.output;
    EXPECT_TRUE(lineNamed(shown.output, "App", kNameColumn).starts_with("f  --b--c--"));
    // The letters are documented where the user looks.
    CommandResult help = tool({"ls", "--help"});
    EXPECT_NE(help.output.find("avbstcin"), std::string::npos) << help.output;
}

TEST_F(LongListing, DatesAreCreationAndModificationOrAChoice) {
    CommandResult both = list({"ls", "--dates", image_.string()});
    ASSERT_EQ(both.status, 0) << both.output;
    const std::string app = lineNamed(both.output, "App", kNameColumnTwoDates);
    EXPECT_NE(app.find("1999-01-24 05:20  2002-03-26 15:06  App"), std::string::npos) << both.output;
    // Every line of the listing has its name at the same column.
    for (const std::string& line : linesOf(both.output)) {
        ASSERT_GT(line.size(), kNameColumnTwoDates) << line;
        EXPECT_EQ(line[kNameColumnTwoDates - 1], ' ') << line;
        EXPECT_NE(line[kNameColumnTwoDates], ' ') << line;
    }
    // A choice, in the columns' order whatever the order given; never backed up reads as dashes.
    CommandResult chosen = list({"ls", "--dates=backup,created", image_.string()});
    ASSERT_EQ(chosen.status, 0) << chosen.output;
    EXPECT_NE(lineNamed(chosen.output, "App", kNameColumnTwoDates).find("1999-01-24 05:20  ----------------  App"),
              std::string::npos)
        << chosen.output;
    CommandResult bad = list({"ls", "--dates=yesterday", image_.string()});
    EXPECT_EQ(bad.status, 2) << bad.output;
    EXPECT_NE(bad.output.find("folder2hfs: --dates=yesterday"), std::string::npos) << bad.output;

    // hfsutils reads the same creation date from the image.
    TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path().string(), "TZ=UTC"};
    const fs::path copy = home / "mountable.img";
    fs::copy_file(image_, copy);
    if (fs::file_size(copy) < 819200) fs::resize_file(copy, 819200);
    ASSERT_EQ(runCommand({"hmount", copy.string()}, env).status, 0);
    CommandResult hls = runCommand({"hls", "-l", "-c", "-a", "-N", ":"}, env);
    runCommand({"humount"}, env);
    EXPECT_NE(hls.output.find("Jan 24  1999 App"), std::string::npos) << hls.output;
}

}  // namespace
}  // namespace hfs::test
