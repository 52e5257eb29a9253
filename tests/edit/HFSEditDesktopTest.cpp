// Applications added to a volume with a Finder desktop database: noted as
// unknown to the Finder, or the database removed on request so that the
// Finder rebuilds it.
#include <gtest/gtest.h>

#include "edit/EditTestSupport.h"
#include "generator/GeneratorTestSupport.h"
#include "macfiles/ResourceMap.h"
#include "support/MacFileWriters.h"

namespace hfs::test {
namespace {

// Packs the first four characters with the first in the high byte, so "APPL" gives 0x4150504C. It
// reads four bytes whatever the length, so the text needs at least four. The cast keeps a
// character above 0x7F from sign-extending over the bytes already packed.
uint32_t code(const char* text) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(text[i]);
    return value;
}

// The type and creator go through code(), so each is a string of four characters. The name is used
// both as the host file's name and as the item's name at the volume's root, without a leading
// slash.
struct RootFile {
    const char* name;
    const char* type;
    const char* creator;
};

struct DesktopCase {
    const char* name;
    std::vector<RootFile> root;     // files at the root before the add
    const char* addedType;          // the added file's type
    bool rebuild;                   // --rebuild-desktop
    bool unknownToFinder;           // the application is noted as unknown to the Finder
    // These are compared with the model's keys, so unlike RootFile names they begin with a slash.
    std::vector<std::string> kept;  // root files left afterwards (besides the added one)
};
// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

// The three lists stand before kDesktopCases because its initializer copies them, and objects in
// one source file are initialized in order of definition.
const std::vector<RootFile> kDesktopDB = {{"Desktop DB", "BTFL", "DMGR"}, {"Desktop DF", "DTFL", "DMGR"}};
const std::vector<RootFile> kOldDesktop = {{"Desktop", "FNDR", "ERIK"}};
const std::vector<RootFile> kUsersDesktop = {{"Desktop", "TEXT", "ttxt"}};

const DesktopCase kDesktopCases[] = {
    {"ApplicationBesideADesktopDB", kDesktopDB, "APPL", false, true, {"/Desktop DB", "/Desktop DF"}},
    {"ApplicationWithRebuild", kDesktopDB, "APPL", true, false, {}},
    {"ApplicationBesideTheOldDesktop", kOldDesktop, "APPL", false, true, {"/Desktop"}},
    {"OldDesktopWithRebuild", kOldDesktop, "APPL", true, false, {}},
    {"DocumentBesideADesktopDB", kDesktopDB, "TEXT", false, false, {"/Desktop DB", "/Desktop DF"}},
    {"ApplicationWithoutADatabase", {}, "APPL", false, false, {}},
    // A file of the user's named "Desktop" is no database: it is neither counted nor removed.
    {"AUsersFileNamedDesktop", kUsersDesktop, "APPL", true, false, {"/Desktop"}},
};

class HFSEditDesktop : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(HFSEditDesktop, AnAddedApplicationAndTheDesktopDatabase) {
    const DesktopCase& c = GetParam();
    TempDir dir;
    const auto image = buildEditImage(dir, "desktop", 2 << 20);
    EditModel model;
    for (const RootFile& file : c.root) {
        // The seed is the number of files so far, 0 and then 1, so that two desktop files never
        // share a pattern and a mix-up would show.
        const auto bytes = patterned(700, static_cast<uint32_t>(model.files.size()));
        writeFile(dir / file.name, bytes);
        HFSEditInfo info;
        info.typeCode = code(file.type);
        info.creatorCode = code(file.creator);
        // The add comes first because setInfo needs the item to be on the volume; both go in one
        // commit.
        editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
            return editor.addItems({dir / file.name}, "/", {}, error) && editor.setInfo(file.name, info, error);
        });
        model.files[std::string("/") + file.name] = {bytes, {}, *info.typeCode, *info.creatorCode, 0};
    }
    const uint32_t type = code(c.addedType);
    // From here on this local hides the function code(), so the type has to be converted on the
    // line before.
    const Bytes code = patterned(3000, 77);
    // The item takes its name, type and creator from the MacBinary header, so it is expected as
    // "/Tool" and not "/Tool.bin".
    writeFile(dir / "Tool.bin", makeMacBinary("Tool", type, ResourceType("TOOL"), 0, code, {}));
    HFSEditAddOptions options;
    options.rebuildDesktop = c.rebuild;
    Error error;
    // Opened here and not through editImage, because the editor is asked about its notes after the
    // commit.
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor) << error.description;
    ASSERT_TRUE(editor->addItems({dir / "Tool.bin"}, "/", options, &error)) << error.description;
    ASSERT_TRUE(editor->commit(&error)) << error.description;
    EXPECT_EQ(editor->applicationsUnknownToFinder(), c.unknownToFinder ? std::vector<std::string>{"/Tool"}
                                                                       : std::vector<std::string>{});
    // Fewer files kept than were there means the database was removed. Removing Desktop DB and
    // Desktop DF together still gives one note; the user's "Desktop" is kept, 1 of 1, and gives
    // none.
    const bool removed = c.kept.size() < c.root.size();
    EXPECT_EQ(editor->notes().size(), removed ? 1u : 0u);
    editor.reset();

    // The loop has no step of its own: erase returns the next iterator, and std::next moves past a
    // kept file. It must run before "/Tool" enters the model, since kept does not list it and it
    // would be erased.
    for (auto it = model.files.begin(); it != model.files.end();)
        it = std::find(c.kept.begin(), c.kept.end(), it->first) == c.kept.end() ? model.files.erase(it) : std::next(it);
    model.files["/Tool"] = {code, {}, type, ResourceType("TOOL"), 0};
    expectValid(image);
    expectVolumeMatches(image, model);
    expectHFSUtilsReadsAll(image, hfsUtilsPaths(model, "Edited"));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HFSEditDesktop, ::testing::ValuesIn(kDesktopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The command line says so, and --rebuild-desktop removes the database.
TEST(HFSEditDesktopCommand, AddSaysTheFinderDoesNotKnowTheApplicationAndRebuildsOnRequest) {
    TempDir dir;
    const auto image = buildEditImage(dir, "cli", 2 << 20);
    writeFile(dir / "Desktop DB", patterned(600, 1));
    writeFile(dir / "Desktop DF", patterned(600, 2));
    ASSERT_EQ(tool({"add", "-q", image.string(), (dir / "Desktop DB").string(), (dir / "Desktop DF").string()}).status, 0);
    // The codes matter as well as the names: a file merely named like a desktop file is not taken
    // for the database.
    ASSERT_EQ(tool({"set", "-q", image.string(), "Desktop DB", "--type", "BTFL", "--creator", "DMGR"}).status, 0);
    ASSERT_EQ(tool({"set", "-q", image.string(), "Desktop DF", "--type", "DTFL", "--creator", "DMGR"}).status, 0);
    writeFile(dir / "Game.bin", makeMacBinary("Game", ResourceType("APPL"), ResourceType("GAME"), 0, patterned(900, 3), {}));
    writeFile(dir / "Editor.bin", makeMacBinary("Editor", ResourceType("APPL"), ResourceType("EDIT"), 0, patterned(900, 4), {}));

    // This add leaves the database in place, so the next one still has something to remove.
    const CommandResult plain = tool({"add", image.string(), (dir / "Game.bin").string()});
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("does not know the application /Game"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("--rebuild-desktop"), std::string::npos) << plain.output;
    const CommandResult rebuilt = tool({"add", "--rebuild-desktop", image.string(), (dir / "Editor.bin").string()});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.output;
    EXPECT_EQ(rebuilt.output.find("does not know"), std::string::npos) << rebuilt.output;
    EXPECT_NE(rebuilt.output.find("desktop database (Desktop DB, Desktop DF) was removed"), std::string::npos)
        << rebuilt.output;
    // Neither desktop file is in the model, while Game, added before the rebuild, must still be
    // there.
    EditModel model;
    model.files["/Game"] = {patterned(900, 3), {}, ResourceType("APPL"), ResourceType("GAME"), 0};
    model.files["/Editor"] = {patterned(900, 4), {}, ResourceType("APPL"), ResourceType("EDIT"), 0};
    expectVolumeMatches(image, model);
    expectHFSUtilsReadsAll(image, hfsUtilsPaths(model, "Edited"));
    const CommandResult help = tool({"add", "--help"});
    EXPECT_NE(help.output.find("--rebuild-desktop"), std::string::npos) << help.output;
}

}  // namespace
}  // namespace hfs::test
