// The editor's refusals for want of room, as `folder2hfs add` says them on a
// small image (2 MiB) filled to the brim: sizes in the units of `info` and of
// the build's summary line, exact bytes only where the rounded sizes would
// read the same, and a next step that works: the resize the message gives,
// after which the same command goes through and hfsutils reads the file
// back. A refused add leaves the image byte for byte as it was.
#include <gtest/gtest.h>

#include <regex>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// 3800 free blocks of 512 bytes after the build; the editor hands out all but
// the last one (HFSEditAllocator.h).
constexpr uint64_t kUsableFreeBytes = 3799 * 512;

struct RoomCase {
    const char* name;
    bool filled;                     // every usable block taken before the command
    std::vector<std::string> args;   // {image}, {dir} are replaced
    std::string says;
    std::string addedHFSPath;        // read back by hfsutils after the resize and the same command
    std::string addedHostPath;       // its source, below {dir}
};

const RoomCase kRoomCases[] = {
    {"MoreThanTheFreeSpace", false, {"add", "{image}", "{dir}/big"},
     "The volume has no room for what is to be added to '/': it needs 2.9 MiB, 1.9 MiB are free (1.0 MiB short); "
     "nothing was changed. Give the volume room first (folder2hfs resize '{image}' --free 5M), or remove files from it.",
     "src:big", "big"},
    // One block more than there is: both sizes would read "1.9 MiB".
    {"ExactBytesWhereTheSizesReadAlike", false, {"add", "{image}", "{dir}/edge"},
     "it needs 1945600 bytes (1.9 MiB), 1945088 bytes (1.9 MiB) are free (512 B short)", "src:edge", "edge"},
    // --replace skips the measure of the whole add: the one file's fork is refused.
    {"OneFileOnAFullVolume", true, {"add", "--replace", "{image}", "{dir}/more/new.txt"},
     "The volume has no room for '{dir}/more/new.txt': it needs 512 B, 0 B are free (512 B short); nothing was "
     "changed. Give the volume room first (folder2hfs resize '{image}' --free 2M)",
     "src:new.txt", "more/new.txt"},
    // Empty files take no block, but their records outgrow the catalog file.
    {"CatalogOnAFullVolume", true, {"add", "{image}", "{dir}/Empties"},
     "The catalog file is full and the volume has no room to grow it: it needs 1.0 KiB, 0 B are free (1.0 KiB "
     "short); nothing was changed. Give the volume room first (folder2hfs resize '{image}' --free 2M)",
     "src:Empties:e1999", "Empties/e1999"},
};

void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.name; }

std::string expanded(std::string text, const fs::path& dir, const fs::path& image) {
    for (const auto& [name, value] : {std::pair{std::string("{image}"), image.string()}, {"{dir}", dir.string()}})
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

class ToolEditRoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(ToolEditRoomTest, SaysSizesInTheToolsUnitsAndAResizeThatMakesRoom) {
    const RoomCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "small.txt", std::string("small\n"));
    writeFile(dir / "big", patterned(3000000, 1));
    writeFile(dir / "edge", patterned(kUsableFreeBytes + 1, 2));
    writeFile(dir / "filler", patterned(kUsableFreeBytes, 3));
    fs::create_directories(dir / "more");
    writeFile(dir / "more" / "new.txt", std::string("new\n"));
    fs::create_directories(dir / "Empties");
    for (int i = 0; i < 2000; ++i) writeFile(dir / "Empties" / ("e" + std::to_string(i)), std::string());
    const fs::path image = dir / "small.img";
    ASSERT_EQ(tool({"build", "-q", "--size", "2M", "-o", image.string(), (dir / "src").string()}).status, 0);
    if (c.filled) {
        const CommandResult fill = tool({"add", "-q", image.string(), (dir / "filler").string()});
        ASSERT_EQ(fill.status, 0) << fill.output;
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expanded(arg, dir.path(), image));
    const std::vector<uint8_t> before = readFile(image);

    const CommandResult refused = tool(args);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(expanded(c.says, dir.path(), image)), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find(" bytes are free"), std::string::npos) << "no bare byte count: " << refused.output;
    EXPECT_EQ(readFile(image), before);

    // The next step the message gives, then the same command.
    std::smatch resize;
    ASSERT_TRUE(std::regex_search(refused.output, resize, std::regex("folder2hfs resize '([^']+)' --free ([0-9]+M)")))
        << refused.output;
    EXPECT_EQ(resize[1].str(), image.string());
    const CommandResult resized = tool({"resize", "-q", resize[1].str(), "--free", resize[2].str()});
    ASSERT_EQ(resized.status, 0) << resized.output;
    const CommandResult again = tool(args);
    ASSERT_EQ(again.status, 0) << again.output;  // checked by the command itself
    HFSUtilsSession hfsutils(image);
    ASSERT_TRUE(hfsutils.mounted()) << hfsutils.mountOutput();
    EXPECT_EQ(hfsutils.copyOut(c.addedHFSPath), readFile(dir / c.addedHostPath));
    if (c.filled) {
        EXPECT_EQ(hfsutils.copyOut("src:filler"), readFile(dir / "filler"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolEditRoomTest, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
