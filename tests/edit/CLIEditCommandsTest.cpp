// The edit verbs of the command line as a person meets them: the progress
// bar on a terminal, and the host-item options `add` shares with `build`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "edit/EditTestSupport.h"
#include "macfiles/ResourceMap.h"

namespace hfs::test {
namespace {

struct BarCase {
    const char* name;
    bool terminal, quiet, barShown;
};

class EditCommandsBar : public ::testing::TestWithParam<BarCase> {};

// An add of a folder of files draws the bar as `build` does, only on a
// terminal and only when not quiet; the files arrive whole either way.
TEST_P(EditCommandsBar, OnlyOnATerminalAndNotQuiet) {
    const BarCase& c = GetParam();
    TempDir dir;
    const auto image = buildEditImage(dir, "bar", 4 << 20);
    EditModel model;
    std::filesystem::create_directories(dir / "src/Letters");
    for (int i = 0; i < 40; ++i) {
        const std::string name = "letter " + std::to_string(i);
        writeFile(dir / "src/Letters" / name, patterned(20000, i));
        model.files["/Letters/" + name] = {patterned(20000, i), {}, 0, 0, 0};
    }
    model.folders.insert("/Letters");
    std::vector<std::string> args = {"add", "--no-check", image.string(), (dir / "src/Letters").string()};
    if (c.quiet) args.push_back("-q");
    const CommandResult result = c.terminal ? toolOnTerminal(args) : tool(args);
    ASSERT_EQ(result.status, 0) << result.output;
    // The bar redraws its line with an erase-to-end-of-line sequence.
    EXPECT_EQ(result.output.find("\x1b[K") != std::string::npos, c.barShown) << result.output;
    EXPECT_EQ(result.output.find("41/41 items") != std::string::npos, c.barShown) << result.output;
    if (c.quiet) {
        EXPECT_EQ(result.output, "");
    }
    expectValid(image);
    expectVolumeMatches(image, model);
    expectHFSUtilsReadsAll(image, hfsUtilsPaths(model, "Edited"));
}

INSTANTIATE_TEST_SUITE_P(Terminals, EditCommandsBar,
                         ::testing::Values(BarCase{"Pipe", false, false, false}, BarCase{"Terminal", true, false, true},
                                           BarCase{"TerminalQuiet", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `add` types a plain text file without an extension TEXT/ttxt as `build`
// does, inside a folder and named alone, unless --no-sniff; a file holding a
// zero byte stays untyped either way.
TEST(EditCommands, AddTypesPlainTextLikeBuildUnlessNoSniff) {
    const std::vector<uint8_t> text = {'D', 'e', 'a', 'r', ' ', 'M', 'a', 'c', '\n'}, binary = {'M', 0, 'Z', 1};
    for (const bool sniff : {true, false}) {
        SCOPED_TRACE(sniff ? "sniffing" : "--no-sniff");
        TempDir dir;
        const auto image = buildEditImage(dir, "sniff", 2 << 20);
        std::filesystem::create_directories(dir / "src/Notes");
        writeFile(dir / "src/Notes/ReadMe", text);
        writeFile(dir / "src/Notes/Blob", binary);
        writeFile(dir / "src/Letter", text);
        std::vector<std::string> args = {"add", image.string(), (dir / "src/Notes").string(), (dir / "src/Letter").string()};
        if (!sniff) args.push_back("--no-sniff");
        const CommandResult result = tool(args);
        ASSERT_EQ(result.status, 0) << result.output;
        const uint32_t type = sniff ? ResourceType("TEXT") : 0, creator = sniff ? ResourceType("ttxt") : 0;
        EditModel model;
        model.folders = {"/Notes"};
        model.files["/Notes/ReadMe"] = {text, {}, type, creator, 0};
        model.files["/Letter"] = {text, {}, type, creator, 0};
        model.files["/Notes/Blob"] = {binary, {}, 0, 0, 0};
        expectVolumeMatches(image, model);
        expectHFSUtilsReadsAll(image, hfsUtilsPaths(model, "Edited"));
    }
}

}  // namespace
}  // namespace hfs::test
