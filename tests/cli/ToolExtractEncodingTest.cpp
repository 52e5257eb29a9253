// `extract --encoding Japanese` and a build in the same encoding give the
// names back as the same bytes: a renamed file's MacBinary and AppleSingle
// name, names with bytes Mac Japanese has no character for, and the folders
// named after the volumes of a partitioned image.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "generator/GeneratorTestSupport.h"
#include "support/MacFileWriters.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

CommandResult toolIn(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "-C", folder.string(), "TZ=UTC", FOLDER2HFS_BINARY_DIR "/bin/folder2hfs"});
    return runCommand(args);
}

std::string listing(const fs::path& folder, const std::string& image) {
    const CommandResult ls = toolIn(folder, {"ls", "--encoding", "Japanese", "-l", "-R", "-a", image});
    EXPECT_EQ(ls.status, 0) << ls.output;
    return ls.output;
}

// The listing's item lines, in name order (a rename can change the catalog order).
std::set<std::string> itemLines(const std::string& listing) {
    std::set<std::string> items;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("f ") || line.starts_with("d ")) items.insert(line);
    return items;
}

// Shift-JIS bytes: 新 (90 56) then a lone lead byte 97, which is no character.
const std::string kBrokenName = "\x90\x56\x97.txt";
const std::string kBrokenHostName = "\xE6\x96\xB0%97.txt";

class ToolExtractJapanese : public ::testing::TestWithParam<const char*> {};

// "._.txt" reads back as a sidecar on the host, so extract renames it "_._.txt";
// the container then carries that name, one byte a character, and the build
// takes the container back as the file. The broken name comes out escaped and
// goes back in as its bytes.
TEST_P(ToolExtractJapanese, RenamedNamesInContainersBuildBackAsTheirBytes) {
    const std::string convention = GetParam();
    TempDir dir;
    fs::create_directories(dir / "Source");
    writeFile(dir / "Source" / "one.bin", makeMacBinary("._.txt", 0x54455854, 0x74747874, 0, {'o', 'n', 'e'}, {'r'}));
    writeFile(dir / "Source" / "two.bin", makeMacBinary(kBrokenName, 0x54455854, 0x74747874, 0, {'t', 'w', 'o'}, {'r'}));
    CommandResult build = toolIn(dir.path(), {"build", "-q", "--encoding", "Japanese", "-o", "first.img", "Source"});
    ASSERT_EQ(build.status, 0) << build.output;

    const CommandResult extract =
        toolIn(dir.path(), {"extract", "--as", convention, "--encoding", "Japanese", "-o", "out", "first.img"});
    ASSERT_EQ(extract.status, 0) << extract.output;
    const std::string suffix = convention == "macbinary" ? ".bin" : ".as";
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / ("_._.txt" + suffix))) << extract.output;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / (kBrokenHostName + suffix))) << extract.output;
    // Both are reported as renamed: the escaped name is not what a Mac shows.
    EXPECT_NE(extract.output.find("renamed '/._.txt'"), std::string::npos) << extract.output;
    EXPECT_NE(extract.output.find("renamed '/" + kBrokenHostName + "'"), std::string::npos) << extract.output;

    build = toolIn(dir.path(), {"build", "-q", "--encoding", "Japanese", "-o", "second.img", "out"});
    ASSERT_EQ(build.status, 0) << build.output;
    // The same items, the renamed one under its new name (the volume's name aside).
    std::string before = listing(dir.path(), "first.img");
    const size_t at = before.find("._.txt");
    ASSERT_NE(at, std::string::npos) << before;
    before.replace(at, 6, "_._.txt");
    const std::string after = listing(dir.path(), "second.img");
    EXPECT_EQ(itemLines(after), itemLines(before));
    EXPECT_EQ(itemLines(after).size(), 2u) << after;
    EXPECT_NE(after.find(kBrokenHostName), std::string::npos) << after;
    // hfsutils finds both files under their Shift-JIS bytes, the forks whole.
    expectImageHolds(dir / "second.img", {{"out:_._.txt", {'o', 'n', 'e'}}, {"out:" + kBrokenName, {'t', 'w', 'o'}}});
}

INSTANTIATE_TEST_SUITE_P(Containers, ToolExtractJapanese, ::testing::Values("macbinary", "applesingle"));

// Two volumes named "S": folders "S" and "S 2", never the padded "S_".
TEST(ToolExtractJapaneseVolumes, EachVolumeFolderIsNamedAfterItsVolume) {
    TempDir dir;
    fs::create_directories(dir / "S");
    writeFile(dir / "S" / "a.txt", std::string("a"));
    const CommandResult build = toolIn(dir.path(), {"build", "-q", "--encoding", "Japanese", "-o", "s.img", "S"});
    ASSERT_EQ(build.status, 0) << build.output;
    const std::vector<uint8_t> volume = readFile(dir / "s.img");
    const std::vector<uint8_t> disk = diskWithTwoCopies(volume);
    writeFile(dir / "mapped.img", disk);

    const CommandResult extract = toolIn(dir.path(), {"extract", "--encoding", "Japanese", "-o", "both", "mapped.img"});
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(extract.output.find("renamed"), std::string::npos) << extract.output;
    for (const char* folder : {"S", "S 2"}) EXPECT_TRUE(fs::is_regular_file(dir / "both" / folder / "a.txt")) << folder;
    const CommandResult rebuild = toolIn(dir / "both", {"build", "-q", "--encoding", "Japanese", "-o", "../again.img", "S"});
    ASSERT_EQ(rebuild.status, 0) << rebuild.output;
    EXPECT_EQ(listing(dir.path(), "again.img"), listing(dir.path(), "s.img"));
    expectImageHolds(dir / "again.img", {{"S:a.txt", {'a'}}});
}

}  // namespace
}  // namespace hfs::test
