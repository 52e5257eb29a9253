// What the tool says when something is off, and the defaults it picks for
// what a new user gives: a table of command lines with the phrase each must
// print (and one it must not) and its exit status, then focused tests of the
// defaults (-o FOLDER, a replaced image's mode, text files without an
// extension, Mac paths for ls). Every image a case builds is read back by
// hfsutils: each file's data fork byte for byte against its source.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "support/MacFileWriters.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

const std::string kJapaneseName = "新しい書類";

// hfsutils' view of an image's root folder: "TYPE/CREA" by name (the Mac
// bytes of the name), and each file's data fork.
class HfsutilsView {
public:
    explicit HfsutilsView(const fs::path& image) {
        const fs::path copy = home_ / "mountable.img";
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
        if (fs::file_size(copy) < 819200) fs::resize_file(copy, 819200);  // hfsutils mounts nothing smaller
        CommandResult mount = runCommand({"hmount", copy.string()}, env());
        mounted_ = mount.status == 0;
        EXPECT_TRUE(mounted_) << mount.output;
    }
    ~HfsutilsView() { runCommand({"humount"}, env()); }
    HfsutilsView(const HfsutilsView&) = delete;
    HfsutilsView& operator=(const HfsutilsView&) = delete;

    // "TYPE/CREA" by name for the files of `folder`: the names one a line
    // from `hls -1`, their codes from the `hls -l` line that ends with the name
    // ("f  TEXT/ttxt  rsrc  data  date name"; 'F' for a locked file or an application).
    std::map<std::string, std::string> codes(const std::string& folder = ":") {
        std::map<std::string, std::string> codes;
        if (!mounted_) return codes;
        std::vector<std::string> names;
        std::istringstream listed(runCommand({"hls", "-1", "-a", "-N", folder}, env()).output);
        for (std::string name; std::getline(listed, name);) names.push_back(name);
        std::istringstream in(runCommand({"hls", "-l", "-a", "-N", folder}, env()).output);
        size_t index = 0;
        for (std::string line; std::getline(in, line) && index < names.size(); ++index) {
            const std::string& name = names[index];
            const bool isFile = line.size() > 13 && (line[0] == 'f' || line[0] == 'F');
            if (isFile && line.ends_with(" " + name)) codes[name] = line.substr(3, 9);
        }
        return codes;
    }
    std::optional<Bytes> data(const std::string& path) {
        const fs::path out = home_ / "copy";
        fs::remove(out);
        if (runCommand({"hcopy", "-r", path, out.string()}, env()).status != 0) return std::nullopt;
        return readFile(out);
    }

private:
    std::vector<std::string> env() const { return {"HOME=" + home_.path().string()}; }
    TempDir home_;
    bool mounted_ = false;
};

// Every file of `source`'s top folder is on the image under `names` (host
// name to the name hfsutils lists; the same name when not given), byte for byte.
void expectReadBack(const fs::path& image, const fs::path& source, const std::map<std::string, std::string>& names = {}) {
    HfsutilsView view(image);
    const auto codes = view.codes();
    for (const auto& entry : fs::directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        const std::string host = entry.path().filename().string();
        const auto renamed = names.find(host);
        const std::string name = renamed == names.end() ? host : renamed->second;
        EXPECT_TRUE(codes.contains(name)) << host << " as " << name;
        EXPECT_EQ(view.data(":" + name), readFile(entry.path())) << host;
    }
}

// ---- The table ------------------------------------------------------------------------

// The folders every case may name: {src} a small tree, {clash} names that
// need renaming, {dated} dates HFS cannot hold, {game} a MacBinary file,
// {image} a bare image of {src}, {floppy} a DiskCopy image of it, {full} a
// folder that is not empty.
struct Fixture {
    TempDir dir;
    fs::path src = dir / "src", clash = dir / "clash", dated = dir / "dated", full = dir / "full";
    fs::path game = dir / "game" / "Game.bin";
    fs::path image = dir / "src.img", floppy = dir / "floppy.img";

    Fixture() {
        fs::create_directories(src / "Folder");
        writeFile(src / "Folder" / "File", std::string("in a folder\n"));
        writeFile(src / "big.dat", patterned(200 * 1024, 7));
        fs::create_directories(clash);
        writeFile(clash / "A", std::string("upper"));
        writeFile(clash / "a", std::string("lower"));
        writeFile(clash / "A file name far longer than thirty-one bytes.txt", std::string("long"));
        // (hfsutils globs its paths: a name whose Shift-JIS bytes hold no '{' or '[' reads back.)
        writeFile(clash / kJapaneseName, std::string("atarashii shorui"));
        fs::create_directories(dated);
        writeFile(dated / "old.txt", std::string("old"));
        const struct utimbuf times{-2208988800, -2208988800};  // 1900-01-01
        ::utime((dated / "old.txt").c_str(), &times);
        fs::create_directories(game.parent_path());
        writeFile(game, makeMacBinary("Space Game", 0x4150504C, 0x47414D45, 0, bytesOf("data"), Bytes(64, 1)));
        fs::create_directories(full);
        writeFile(full / "already.txt", std::string("here"));
        EXPECT_EQ(tool({"build", "-q", "-o", image.string(), src.string()}).status, 0);
        EXPECT_EQ(tool({"build", "-q", "--format", "diskcopy", "-o", floppy.string(), src.string()}).status, 0);
    }

    std::string expand(std::string arg) const {
        const std::pair<const char*, fs::path> names[] = {{"{src}", src},     {"{clash}", clash}, {"{dated}", dated},
                                                          {"{game}", game},   {"{image}", image}, {"{floppy}", floppy},
                                                          {"{full}", full},   {"{out}", dir / "out.img"},
                                                          {"{dir}", dir.path()}};
        for (const auto& [name, path] : names) {
            for (size_t at; (at = arg.find(name)) != std::string::npos;) arg.replace(at, strlen(name), path.string());
        }
        return arg;
    }
};

struct MessageCase {
    const char* name;
    std::vector<std::string> args;
    std::string says;
    int status;
    std::string neverSays = {};
};

const MessageCase kMessageCases[] = {
    // Options that conflict are no fault of the contents.
    {"SizeAndFreeConflict", {"build", "-o", "{out}", "--size", "20M", "--free", "50M", "{src}"},
     "the two options conflict (the contents are not to blame)", 2},
    {"FreeSpaceThatDoesNotFit", {"build", "-o", "{out}", "--size", "1M", "--free", "900K", "{src}"},
     "with the 900.0 KiB of free space that --free asks for does not fit in a volume of", 1, "needs a volume of"},
    // The parser's own messages carry the prefix and the usage line.
    {"UnknownOption", {"build", "--bogus", "{src}"}, "folder2hfs: '--bogus' is not an option of folder2hfs build", 2},
    {"MissingValue", {"build", "--size"}, "folder2hfs: --size", 2},
    {"MissingValueUsage", {"build", "--size"}, "folder2hfs: usage: folder2hfs build [OPTIONS] SOURCE...", 2},
    {"BadChoiceUsage", {"ls", "--encoding"}, "folder2hfs: usage: folder2hfs ls [OPTIONS] IMAGE [PATH]", 2},
    // Before anything is written: 2 for the command line itself, 1 for what it names (the man page's table).
    {"MissingSource", {"build", "-o", "{out}", "{dir}/nothing here"}, "could not be found", 1},
    {"MissingImage", {"check", "{dir}/nothing.img"}, "could not be found", 1},
    {"BuildTypeMapUnreadable", {"build", "-o", "{out}", "--type-map", "{dir}/no map", "{src}"}, "cannot be read", 1},
    {"AddTypeMapUnusable", {"add", "--type-map", "{dir}/no map", "{image}", "{src}/big.dat"}, "cannot be used", 1},
    {"UnknownEncoding", {"build", "-o", "{out}", "--encoding", "Klingon", "{src}"}, "is not a Mac encoding", 2},
    {"ImageInsideSource", {"build", "-o", "{src}/inside.img", "{src}"}, "would lie inside the source folder", 2},
    // A device is refused, and the message says how to write an image to one.
    {"Device", {"build", "-o", "/dev/null", "{src}"}, "dd if=IMAGE of=/dev/null bs=1M conv=fsync", 2},
    // extract's refusal names the option that lifts it.
    {"ExtractIntoFullFolder", {"extract", "-o", "{full}", "{image}"}, "--force writes into it", 1},
    // Renames say why.
    {"RenameClash", {"build", "-o", "{out}", "{clash}"},
     "renamed 'a' to 'a& 2': 'A' is already in that folder (HFS names ignore case)", 0},
    {"RenameTooLong", {"build", "-o", "{out}", "{clash}"},
     "renamed 'A file name far longer than thirty-one bytes.txt' to 'A file name far longer tha&.txt': an HFS name "
     "holds 31 bytes at most",
     0},
    {"RenameOtherEncoding", {"build", "-o", "{out}", "{clash}"}, "use --encoding Japanese to keep it", 0},
    {"RenameVolume", {"build", "-o", "{out}", "--name", "A volume name longer than 27 bytes", "{src}"},
     "renamed 'A volume name longer than 27 bytes' to 'A volume name longer than 2': an HFS volume name holds 27 "
     "bytes at most",
     0},
    {"KeptInItsEncoding", {"build", "-o", "{out}", "--encoding", "Japanese", "{clash}"}, "Creating image", 0,
     "use --encoding"},
    {"DecodedName", {"build", "-o", "{out}", "{game}"}, "'Game.bin' holds the Mac file 'Space Game'", 0},
    {"ClampedDate", {"build", "-o", "{out}", "{dated}"}, "the modification date cannot be held by HFS", 0},
    // Counts in the singular when there is one.
    {"Plurals", {"extract", "-o", "{dir}/extracted", "{image}", "Folder"}, ": 0 folders, 1 file, 12 B.", 0},
    {"PluralsOfTheVolume", {"extract", "-o", "{dir}/extracted", "{image}"}, ": 1 folder, 2 files, ", 0},
    {"RemoveFolderOfOne", {"rm", "{image}", "Folder"}, "is not empty (items in it: 1); -r removes it", 1},
    // A date HFS cannot hold is set to the nearer end, and said; a day a month lacks is no date.
    {"SetDateClamped", {"set", "{image}", "big.dat", "--created", "1900-01-01"},
     "big.dat: the creation date cannot be held by HFS, whose dates run from 1904 to 2040", 0},
    {"SetDateNotADate", {"set", "{image}", "big.dat", "--modified", "2024-02-30"}, "'2024-02-30' is not a date", 2},
    // A DiskCopy floppy holds one volume, not partition 1 of 1.
    {"DiskCopyCheck", {"check", "{floppy}"}, "of the DiskCopy image", 0, "HFS partition 1 of 1"},
    {"MacPath", {"ls", "{image}", ":Folder:File"}, "File", 0},
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class ToolMessagesTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ToolMessagesTest, SaysTheCauseAndTheNextStep) {
    const MessageCase& c = GetParam();
    Fixture fixture;
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(fixture.expand(arg));
    CommandResult result = tool(args);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    if (!c.neverSays.empty()) {
        EXPECT_EQ(result.output.find(c.neverSays), std::string::npos) << result.output;
    }
    // A refused command left no image behind; every file of a built one reads back.
    const fs::path out = fixture.dir / "out.img";
    if (c.status != 0) {
        EXPECT_FALSE(fs::exists(out));
    } else if (fs::exists(out)) {
        HfsutilsView view(out);
        const auto codes = view.codes();
        EXPECT_FALSE(codes.empty());
        for (const auto& [name, code] : codes) EXPECT_TRUE(view.data(":" + name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMessagesTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The renamed names are the ones hfsutils lists, with the bytes of their sources.
TEST(ToolMessages, RenamedItemsReadBack) {
    Fixture fixture;
    const fs::path out = fixture.dir / "out.img";
    ASSERT_EQ(tool({"build", "-q", "-o", out.string(), fixture.clash.string()}).status, 0);
    expectReadBack(out, fixture.clash,
                   {{"a", "a& 2"},
                    {"A file name far longer than thirty-one bytes.txt", "A file name far longer tha&.txt"},
                    {kJapaneseName, "xinshii shu lei"}});
}

// Permission denied is no "not found"; an unreadable item names --skip-unreadable.
// (Root reads everything: nothing to see there.)
TEST(ToolMessages, UnreadableSourcesSayPermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Fixture fixture;
    const fs::path secret = fixture.dir / "secret.txt";
    writeFile(secret, std::string("secret"));
    fs::permissions(secret, fs::perms::none);
    CommandResult whole = tool({"build", "-o", (fixture.dir / "out.img").string(), secret.string()});
    EXPECT_EQ(whole.status, 1) << whole.output;
    EXPECT_NE(whole.output.find("cannot be read: Permission denied"), std::string::npos) << whole.output;
    EXPECT_EQ(whole.output.find("could not be found"), std::string::npos) << whole.output;
    fs::rename(secret, fixture.src / "secret.txt");
    CommandResult inside = tool({"build", "-o", (fixture.dir / "out.img").string(), fixture.src.string()});
    EXPECT_EQ(inside.status, 1) << inside.output;
    EXPECT_NE(inside.output.find("--skip-unreadable"), std::string::npos) << inside.output;
    EXPECT_FALSE(fs::exists(fixture.dir / "out.img"));
    // An image that cannot be read is said so by every reading subcommand.
    fs::permissions(fixture.image, fs::perms::none);
    for (const char* command : {"ls", "check", "extract"}) {
        CommandResult read = tool({command, fixture.image.string()});
        EXPECT_EQ(read.status, 1) << command << read.output;
        EXPECT_NE(read.output.find("cannot be read: Permission denied"), std::string::npos) << read.output;
    }
}

// ---- The defaults ---------------------------------------------------------------------

// -o FOLDER writes FOLDER/NAME.img; a decoded file's image drops .bin as its volume name does.
TEST(ToolDefaults, AnOutputFolderReceivesNameDotImg) {
    Fixture fixture;
    const fs::path folder = fixture.dir / "images";
    fs::create_directory(folder);
    CommandResult folderBuild = tool({"build", "-q", "-o", folder.string(), fixture.src.string()});
    ASSERT_EQ(folderBuild.status, 0) << folderBuild.output;
    EXPECT_TRUE(fs::is_regular_file(folder / "src.img"));
    expectReadBack(folder / "src.img", fixture.src);

    CommandResult gameBuild = tool({"build", "-q", "-o", folder.string(), fixture.game.string()});
    ASSERT_EQ(gameBuild.status, 0) << gameBuild.output;
    EXPECT_TRUE(fs::is_regular_file(folder / "Game.img"));
    EXPECT_FALSE(fs::exists(folder / "Game.bin.img"));
    HfsutilsView view(folder / "Game.img");
    EXPECT_EQ(view.codes()["Space Game"], "APPL/GAME");
    EXPECT_EQ(view.data(":Space Game"), bytesOf("data"));
    // --no-decode keeps the file as it is, and so its whole name.
    ASSERT_EQ(tool({"build", "-q", "--no-decode", "-o", folder.string(), fixture.game.string()}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(folder / "Game.bin.img"));
}

// An image rebuilt over one the user made private stays private.
TEST(ToolDefaults, ARebuiltImageKeepsItsMode) {
    Fixture fixture;
    ASSERT_EQ(::chmod(fixture.image.c_str(), 0600), 0);
    writeFile(fixture.src / "new.txt", std::string("added later\n"));
    CommandResult rebuild = tool({"build", "-q", "-o", fixture.image.string(), fixture.src.string()});
    ASSERT_EQ(rebuild.status, 0) << rebuild.output;
    struct stat st {};
    ASSERT_EQ(::stat(fixture.image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expectReadBack(fixture.image, fixture.src);
}

// A text file without an extension is TEXT/ttxt, as a .txt is; binary data,
// an unknown extension and --no-sniff leave a file untyped.
TEST(ToolDefaults, PlainTextWithoutAnExtensionIsText) {
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directory(src);
    writeFile(src / "README", std::string("Read me first.\nSecond line: caf\xc3\xa9.\n"));
    // An 'é' across the end of the first 4 KiB: the text goes on past them.
    writeFile(src / "LICENSE", std::string(4095, 'x') + "\xc3\xa9 and more");
    writeFile(src / "BINARY", std::string("text\0with a zero byte", 21));
    writeFile(src / "LATIN1", std::string("caf\xe9\n"));  // not UTF-8
    writeFile(src / "data.xyz", std::string("plain text, unknown extension\n"));
    const fs::path image = dir / "src.img";
    ASSERT_EQ(tool({"build", "-q", "-o", image.string(), src.string()}).status, 0);
    {
        HfsutilsView view(image);
        auto codes = view.codes();
        EXPECT_EQ(codes["README"], "TEXT/ttxt");
        EXPECT_EQ(codes["LICENSE"], "TEXT/ttxt");
        EXPECT_NE(codes["BINARY"], "TEXT/ttxt");
        EXPECT_NE(codes["LATIN1"], "TEXT/ttxt");
        EXPECT_NE(codes["data.xyz"], "TEXT/ttxt");
    }
    expectReadBack(image, src);
    CommandResult ls = tool({"ls", "-l", image.string()});
    EXPECT_NE(ls.output.find("f  --------  TEXT  ttxt"), std::string::npos) << ls.output;

    ASSERT_EQ(tool({"build", "-q", "--no-sniff", "-o", image.string(), src.string()}).status, 0);
    HfsutilsView view(image);
    EXPECT_NE(view.codes()["README"], "TEXT/ttxt");
    CommandResult plain = tool({"ls", "-l", image.string()});
    EXPECT_EQ(plain.output.find("TEXT  ttxt"), std::string::npos) << plain.output;
    // --help says so.
    EXPECT_NE(tool({"build", "--help"}).output.find("--no-sniff"), std::string::npos);
}

// ls takes a Mac path (':' between names) as it takes a host one.
TEST(ToolDefaults, LsTakesMacPaths) {
    Fixture fixture;
    CommandResult host = tool({"ls", "-l", fixture.image.string(), "/Folder/File"});
    CommandResult mac = tool({"ls", "-l", fixture.image.string(), ":Folder:File"});
    ASSERT_EQ(mac.status, 0) << mac.output;
    EXPECT_EQ(mac.output, host.output);
    EXPECT_NE(mac.output.find("File"), std::string::npos);
    CommandResult folder = tool({"ls", fixture.image.string(), ":Folder"});
    EXPECT_EQ(folder.output, "File\n");
    CommandResult missing = tool({"ls", fixture.image.string(), ":Folder:Nothing"});
    EXPECT_EQ(missing.status, 1) << missing.output;
    expectReadBack(fixture.image, fixture.src);
}

}  // namespace
}  // namespace hfs::test
