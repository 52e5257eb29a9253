// `folder2hfs` as a new user meets it: what goes on the volume (litter,
// excludes, hidden names, links, FIFOs), several sources, the Mac encodings
// of names, the messages of the common failures and `check` of a partitioned
// image. Every image built here is read back by hfsutils (hls for the names
// and the invisible flag, hcopy for the bytes) and by our own `ls`.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;


std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `text` converted between two of ICU's converters; empty when it cannot be.
std::string convert(const char* to, const char* from, const std::string& text) {
    // ICU converters need this set to success on entry, because they return at once when handed a
    // failure code.
    UErrorCode status = U_ZERO_ERROR;
    // Four output bytes for each input byte cover both directions used here: kanji shrink from
    // three bytes to two on the way to Shift-JIS and grow back on the way to UTF-8. The extra 4
    // keeps the buffer non-empty for empty text.
    std::string out(text.size() * 4 + 4, '\0');
    int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    // Cuts the buffer to the converted length. On failure, a too small buffer included, the result
    // is the empty string, so a caller that needs a real conversion has to test for emptiness.
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    return out;
}

// One hfsutils session on a copy of an image (hfsutils mounts nothing below 800K).
class Hfsutils {
public:
    // Each object gets its own HOME, which is where hfsutils remembers the current volume. Several
    // sessions can therefore be open side by side, as the tests with two images need.
    explicit Hfsutils(const fs::path& image) {
        fs::path copy = home_ / "mountable.img";
        // Works on a copy so that the padding and whatever mounting writes never reach the image
        // under test, which later steps still read with the tool itself.
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
        if (fs::file_size(copy) < 819200) fs::resize_file(copy, 819200);
        CommandResult mount = runCommand({"hmount", copy.string()}, env());
        mounted_ = mount.status == 0;
        // Googletest's fatal assertions cannot be used in a constructor, so a failed mount is
        // recorded as a failure and the test runs on.
        EXPECT_TRUE(mounted_) << mount.output;
    }
    // The body runs before the members are destroyed, so the volume is unmounted while home_ still
    // holds the mounted copy and the session's state.
    ~Hfsutils() { runCommand({"humount"}, env()); }
    // A copied session would run humount a second time for the same mount.
    Hfsutils(const Hfsutils&) = delete;
    Hfsutils& operator=(const Hfsutils&) = delete;

    // The raw name bytes of a folder's items and whether each is invisible
    // ("fi"/"di" in hls's long listing): name -> invisible.
    std::map<std::string, bool> items(const std::string& folder) {
        // Keys are the name bytes as the volume stores them, not UTF-8, so a test of a non-ASCII
        // name has to convert its expectation first. A folder that cannot be listed gives an empty
        // map, so an absent name proves little unless something else shows that the folder exists.
        std::map<std::string, bool> items;
        CommandResult hls = runCommand({"hls", "-a", "-l", "-N", folder}, env());
        std::istringstream in(hls.output);
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 2 || (line[0] != 'f' && line[0] != 'F' && line[0] != 'd')) continue;
            const bool invisible = line[1] == 'i';
            // The name follows the time ("HH:MM name") in both kinds of line.
            const size_t colon = line.find(':', 20);
            // Searching from column 20 skips the type and creator codes, which may hold a colon
            // themselves. In "12:34 a.txt" the colon is at 2 and the name starts at 2 + 4 = 6,
            // past the minutes and one space. Lines without a time, or too short for substr, are
            // skipped.
            if (colon == std::string::npos || colon + 4 > line.size()) continue;
            items[line.substr(colon + 4)] = invisible;
        }
        return items;
    }
    // The data fork of a file, copied raw; nothing when hcopy fails.
    std::optional<std::string> data(const std::string& path) {
        fs::path out = home_ / "copy";
        // Removes the result of an earlier call, so that a stale copy can never be read as the
        // file asked for now.
        fs::remove(out);
        CommandResult hcopy = runCommand({"hcopy", "-r", path, out.string()}, env());
        // An empty optional differs from an empty string, so comparing the result with the
        // expected text fails for a missing file even when that text is "".
        if (hcopy.status != 0) return std::nullopt;
        return textOf(readFile(out));
    }
    std::string volumeName() {
        CommandResult vol = runCommand({"hvol"}, env());
        // "Current volume is mounted from:\n...\nVolume name is \"NAME\"\n"
        const std::string marker = "Volume name is \"";
        size_t at = vol.output.find(marker);
        // Without the marker the name comes back empty, which matches none of the names the tests
        // expect.
        if (at == std::string::npos) return {};
        at += marker.size();
        // The name runs up to the next double quote, so the volume names used in these tests must
        // not contain one.
        return vol.output.substr(at, vol.output.find('"', at) - at);
    }

private:
    // Every hfsutils command of a session must get this same HOME; otherwise it would not find the
    // volume that hmount made current.
    std::vector<std::string> env() const { return {"HOME=" + home_.path().string()}; }
    TempDir home_;
    bool mounted_ = false;
};

// A closing newline adds no empty element, but a blank line in the middle does: "a\n\nb\n" gives
// "a", "" and "b". The recursive listing test relies on that blank element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------
// What goes in.

// The source of every case: plain files, macOS litter, dot-names, a build
// folder, a link, a FIFO.
void makeMixedSource(const fs::path& src) {
    fs::create_directories(src / "build");
    fs::create_directories(src / "docs" / "build");
    fs::create_directories(src / ".Trashes");
    fs::create_directories(src / ".git");
    writeFile(src / "a.txt", std::string("alpha"));
    writeFile(src / "b.o", std::string("object"));
    writeFile(src / ".DS_Store", std::string("litter"));
    writeFile(src / ".VolumeIcon.icns", std::string("icon"));
    writeFile(src / ".profile", std::string("dot file"));
    writeFile(src / ".git" / "HEAD", std::string("ref"));
    writeFile(src / "build" / "out.bin", std::string("top build"));
    writeFile(src / "docs" / "build" / "page.html", std::string("docs build"));
    writeFile(src / "docs" / ".DS_Store", std::string("litter below"));
    // The target is relative, so the link's own text is exactly "a.txt". That text is what the
    // default build is expected to store, while --follow-links should give "alpha", the contents
    // of the file.
    fs::create_symlink("a.txt", src / "link");
    // A fatal assertion in this helper returns from the helper only. The failure is recorded, but
    // the calling test goes on with whatever part of the source was made.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    // A socket: bound, then closed; its file stays.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (src / "sock").string();
    // sun_path is a small fixed array, so a long temporary folder path would not fit. The strict
    // comparison leaves room for the closing zero, which the copy below includes through its + 1.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // It is bind that creates the socket's entry in the file system; no listening or connecting is
    // needed for the build to meet a socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// One set of build options with the result expected for the shared source. The lists need not be
// complete: a path named in none of them is not checked, except that the visible names at the top
// are compared with the tool's own listing.
struct ContentsCase {
    const char* label;
    friend void PrintTo(const ContentsCase& c, std::ostream* os) { *os << c.label; }
    std::vector<std::string> options;
    // HFS path (':' between names, after the volume name) -> expected data,
    // "" for a folder; absent paths must be missing.
    std::map<std::string, std::string> present;
    std::vector<std::string> absent;
    // Checked both ways: a path in present that is not listed here must be visible.
    std::vector<std::string> invisible;  // among the present ones
    std::vector<std::string> summary;    // expected in the build's output
};

class ToolContentsTest : public ::testing::TestWithParam<ContentsCase> {};

// Builds the mixed source with the case's options, checks the printed summary, then compares the
// volume as hfsutils sees it with the case's lists, and last compares the tool's plain listing
// with hfsutils' visible names.
TEST_P(ToolContentsTest, PutsOnTheVolumeWhatTheOptionsSay) {
    const auto& c = GetParam();
    TempDir dir;
    makeMixedSource(dir / "src");
    std::vector<std::string> args{"build", "--no-check", "-o", (dir / "s.img").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The source goes last, after the case's options and their values.
    args.push_back((dir / "src").string());
    CommandResult build = tool(args);
    ASSERT_EQ(build.status, 0) << build.output;
    for (const auto& text : c.summary) EXPECT_NE(build.output.find(text), std::string::npos) << build.output;

    Hfsutils hfs(dir / "s.img");
    // Splits a path at its last colon and lists the folder part. "docs:build:page.html" gives the
    // items of ":docs:build" and the name "page.html"; "a.txt" has no colon and gives the items of
    // the root, ":".
    auto itemsOf = [&](const std::string& path) {
        size_t colon = path.rfind(':');
        return std::make_pair(hfs.items(colon == std::string::npos ? ":" : ":" + path.substr(0, colon)),
                              colon == std::string::npos ? path : path.substr(colon + 1));
    };
    for (const auto& [path, data] : c.present) {
        auto [items, name] = itemsOf(path);
        // Fatal, because the lookup with [] below would insert a missing name as visible and hide
        // the real cause.
        ASSERT_EQ(items.count(name), 1u) << path;
        const bool wantInvisible = std::find(c.invisible.begin(), c.invisible.end(), path) != c.invisible.end();
        EXPECT_EQ(items[name], wantInvisible) << path;
        // Empty expected data marks a folder, or the FIFO and the socket, and for these only
        // presence and the invisible flag are checked.
        if (!data.empty()) {
            EXPECT_EQ(hfs.data(":" + path), data) << path;
        }
    }
    for (const auto& path : c.absent) {
        auto [items, name] = itemsOf(path);
        EXPECT_EQ(items.count(name), 0u) << path;
    }
    // Our `ls` without -a shows exactly what the Finder shows at the top.
    CommandResult ls = tool({"ls", (dir / "s.img").string()});
    ASSERT_EQ(ls.status, 0) << ls.output;
    std::vector<std::string> visible;
    for (const auto& [name, invisible] : hfs.items(":")) {
        if (!invisible) visible.push_back(name);
    }
    // The order counts too. The map yields names in byte order, and the source's visible top names
    // are all lower case, where byte order and an order that ignores case agree. Adding a
    // capitalised name to the source could break this comparison.
    EXPECT_EQ(lines(ls.output), visible);
}

// The three litter items are .DS_Store, .Trashes and docs/.DS_Store. In the exclude case the three
// matches are b.o, the top build folder and .git: an excluded folder counts once, whatever it
// holds, and the leading slash ties "/build" to the top, so docs/build stays.
INSTANTIATE_TEST_SUITE_P(
    Options, ToolContentsTest,
    ::testing::Values(
        ContentsCase{"Default",
                     {},
                     {{"a.txt", "alpha"}, {"b.o", "object"}, {".VolumeIcon.icns", "icon"}, {".profile", "dot file"},
                      {".git", ""}, {".git:HEAD", "ref"}, {"link", "a.txt"}, {"pipe", ""}, {"sock", ""},
                      {"docs:build:page.html", "docs build"}},
                     {".DS_Store", ".Trashes", "docs:.DS_Store"},
                     {".VolumeIcon.icns", ".profile", ".git"},
                     {"Items left out: 0 matching an exclude pattern, 3 folder litter",
                      "Symbolic links: 1 went on the volume as files holding their link text, 0 as what they point to",
                      "FIFOs: 1, sockets: 1, devices: 0"}},
        ContentsCase{"IncludeAll",
                     {"--include-all"},
                     {{".DS_Store", "litter"}, {".Trashes", ""}, {"docs:.DS_Store", "litter below"}},
                     {},
                     {".DS_Store", ".Trashes", "docs:.DS_Store"},
                     {}},
        ContentsCase{"ExcludeNamesAndPaths",
                     {"--exclude", "*.o", "--exclude", "/build", "--exclude", ".git"},
                     {{"a.txt", "alpha"}, {"docs:build:page.html", "docs build"}},
                     {"b.o", "build", ".git"},
                     {},
                     {"Items left out: 3 matching an exclude pattern, 3 folder litter"}},
        ContentsCase{"FollowLinks",
                     {"--follow-links"},
                     {{"link", "alpha"}, {"a.txt", "alpha"}},
                     {},
                     {},
                     {"Symbolic links: 0 went on the volume as files holding their link text, 1 as what they point to"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The volume takes its name from the file without the leading dot and the extension, ".notes.txt"
// giving "notes", while the file itself keeps its full name.
TEST(ToolContentsTest, ASingleDotFileSourceIsInvisibleInItsFolder) {
    TempDir dir;
    writeFile(dir / ".notes.txt", std::string("notes"));
    CommandResult build = tool({"build", "--no-check", "-o", (dir / "n.img").string(), (dir / ".notes.txt").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    Hfsutils hfs(dir / "n.img");
    EXPECT_EQ(hfs.volumeName(), "notes");
    EXPECT_EQ(hfs.items(":"), (std::map<std::string, bool>{{".notes.txt", true}}));
    EXPECT_EQ(hfs.data(":.notes.txt"), "notes");
}

TEST(ToolContentsLinkTest, FollowedFolderLinksAreCopiedAndLoopsLeftOut) {
    TempDir dir;
    fs::create_directories(dir / "src" / "real");
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "src" / "real" / "f.txt", std::string("real file"));
    writeFile(dir / "elsewhere" / "e.txt", std::string("outside"));
    fs::create_directory_symlink("real", dir / "src" / "twin");
    fs::create_directory_symlink("../elsewhere", dir / "src" / "outside");
    // The link sits in src/real, so ".." is src, a folder that contains the link itself: following
    // it would never end. The link "outside" also leaves its folder, but does not lead back, so
    // its contents are copied.
    fs::create_directory_symlink("..", dir / "src" / "real" / "up");
    CommandResult build = tool({"build", "--follow-links", "-o", (dir / "s.img").string(), (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;  // the checker passed it
    // real/up, and the same link seen again through twin.
    EXPECT_NE(build.output.find("2 leading back into their own folders were left out"), std::string::npos)
        << build.output;
    Hfsutils hfs(dir / "s.img");
    EXPECT_EQ(hfs.data(":real:f.txt"), "real file");
    EXPECT_EQ(hfs.data(":twin:f.txt"), "real file");
    EXPECT_EQ(hfs.data(":outside:e.txt"), "outside");
    // A missing folder would also list no "up"; the reads of f.txt above prove that both folders
    // are there.
    EXPECT_EQ(hfs.items(":real").count("up"), 0u);
    EXPECT_EQ(hfs.items(":twin").count("up"), 0u);
}

// ---------------------------------------------------------------------------
// Several sources.

TEST(ToolSourcesTest, SeveralSourcesGoSideBySideAtTheTop) {
    TempDir dir;
    fs::create_directories(dir / "one" / "Notes");
    fs::create_directories(dir / "two");
    writeFile(dir / "one" / "Notes" / "n.txt", std::string("first notes"));
    writeFile(dir / "two" / "t.txt", std::string("two's file"));
    writeFile(dir / "Notes", std::string("a file named like the folder"));
    // The order of the sources matters: the first one names the volume and keeps its name, so the
    // file Notes, given last, is the one that gets a number.
    CommandResult build = tool({"build", "-o", (dir / "s.img").string(), (dir / "one" / "Notes").string(),
                                (dir / "two").string(), (dir / "Notes").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    Hfsutils hfs(dir / "s.img");
    EXPECT_EQ(hfs.volumeName(), "Notes");
    auto top = hfs.items(":");
    EXPECT_EQ(top.size(), 3u);
    EXPECT_EQ(hfs.data(":Notes:n.txt"), "first notes");
    EXPECT_EQ(hfs.data(":two:t.txt"), "two's file");
    // The clash is numbered as in any folder.
    EXPECT_EQ(hfs.data(":Notes& 2"), "a file named like the folder");

    // --name names the volume instead.
    build = tool({"build", "--no-check", "--name", "Two Folders", "-o", (dir / "n.img").string(),
                  (dir / "one" / "Notes").string(), (dir / "two").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    // The first session is still open here; its separate HOME keeps the two from disturbing each
    // other.
    Hfsutils named(dir / "n.img");
    EXPECT_EQ(named.volumeName(), "Two Folders");
    EXPECT_EQ(named.data(":two:t.txt"), "two's file");
}

// ---------------------------------------------------------------------------
// Name encodings.

struct EncodingCase {
    const char* label;
    friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.label; }
    // The tool's own name for the encoding, passed to both build and ls.
    const char* encoding;
    const char* converter;  // ICU's name of the same table, for the expected bytes
    std::string name;       // UTF-8
};

class ToolEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// Uses the name for a folder and for a file inside it, so that both kinds of entry and the path
// through them are covered. The expected bytes come from ICU's converter, not from the tool, so a
// wrong table cannot agree with itself.
TEST_P(ToolEncodingTest, NamesRoundTripInTheirMacEncoding) {
    const auto& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src" / c.name);
    writeFile(dir / "src" / c.name / (c.name + ".txt"), std::string("contents"));
    CommandResult build =
        tool({"build", "--encoding", c.encoding, "-o", (dir / "s.img").string(), (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    // All the names fit an HFS name with their extension, so nothing may be shortened. The
    // Japanese one takes 5 * 2 + 4 = 14 bytes of the 31 allowed.
    EXPECT_EQ(build.output.find("renamed"), std::string::npos) << build.output;

    // hfsutils sees the Mac bytes of the name. (Its paths are globbed: the
    // names avoid trail bytes such as '{'.)
    const std::string macName = convert(c.converter, "UTF-8", c.name);
    // An empty conversion would make the checks below look for a nameless item and hide that the
    // converter itself failed.
    ASSERT_FALSE(macName.empty());
    Hfsutils hfs(dir / "s.img");
    EXPECT_EQ(hfs.items(":").count(macName), 1u);
    EXPECT_EQ(hfs.data(":" + macName + ":" + macName + ".txt"), "contents");

    // Our reader, told the encoding, shows the name again.
    CommandResult ls = tool({"ls", "--encoding", c.encoding, "-R", (dir / "s.img").string()});
    ASSERT_EQ(ls.status, 0) << ls.output;
    // The recursive listing gives the root's heading and its one folder, a blank line, then the
    // folder's heading and its one file.
    EXPECT_EQ(lines(ls.output), (std::vector<std::string>{"/:", c.name, "", "/" + c.name + ":", c.name + ".txt"}));
}

INSTANTIATE_TEST_SUITE_P(Scripts, ToolEncodingTest,
                         ::testing::Values(EncodingCase{"Japanese", "Japanese", "ibm-943_P15A-2003", "新しい書類"},
                                           EncodingCase{"Cyrillic", "Cyrillic", "macos-7_3-10.2", "Документы"},
                                           EncodingCase{"Greek", "Greek", "macos-6_2-10.4", "Έγγραφα"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ToolEncodingTest, LongJapaneseNamesAreCutBetweenCharacters) {
    TempDir dir;
    fs::create_directories(dir / "src");
    // 20 kanji: 40 bytes of Shift-JIS, more than an HFS name holds.
    const std::string name = "一二三四五六七八九十一二三四五六七八九十.txt";
    writeFile(dir / "src" / name, std::string("long"));
    CommandResult build =
        tool({"build", "--encoding", "Japanese", "-o", (dir / "s.img").string(), (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    Hfsutils hfs(dir / "s.img");
    auto items = hfs.items(":");
    // Fatal, because the next line dereferences the first item.
    ASSERT_EQ(items.size(), 1u);
    const std::string mac = items.begin()->first;
    EXPECT_LE(mac.size(), 31u);
    // Every byte decodes: no half character at the cut.
    const std::string back = convert("UTF-8", "ibm-943_P15A-2003", mac);
    // The limit of 31 bytes less 1 for the mark and 4 for ".txt" leaves 26, which is 13 kanji of
    // two bytes each. The result fills the limit exactly.
    EXPECT_EQ(back, "一二三四五六七八九十一二三&.txt");  // 26 bytes, the mark and the extension
}

TEST(ToolEncodingTest, ConvertedTextTakesTheEncodingToo) {
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "memo.txt", std::string("新しい\nДа\n"));
    CommandResult build = tool({"build", "--encoding", "Japanese", "--convert-text", "-o", (dir / "s.img").string(),
                                (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    Hfsutils hfs(dir / "s.img");
    // Mac Japanese holds the Cyrillic letters too (JIS X 0208 row 7).
    EXPECT_EQ(hfs.data(":memo.txt"), convert("ibm-943_P15A-2003", "UTF-8", "新しい\rДа\r"));
}

TEST(ToolEncodingTest, WithoutAnEncodingOtherScriptsAreTransliterated) {
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "Документы", std::string("x"));
    CommandResult build = tool({"build", "--no-check", "-o", (dir / "s.img").string(), (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    Hfsutils hfs(dir / "s.img");
    // The transliterated name is plain ASCII, so its bytes can be compared without a converter.
    EXPECT_EQ(hfs.items(":").count("Dokumenty"), 1u);
}

// ---------------------------------------------------------------------------
// Messages.

struct MessageCase {
    const char* label;
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }
    std::vector<std::string> args;  // "@" stands for the test's folder
    // In these cases 1 means that a file or folder could not be used and 2 that the command line
    // itself was wrong.
    int status;
    std::string message;  // the whole output, "@" for the folder
};

class ToolMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ToolMessageTest, SaysWhatIsWrongWithTheFile) {
    const auto& c = GetParam();
    TempDir dir;
    writeFile(dir / "note.txt", std::string("just a note\n"));
    fs::create_directories(dir / "folder");
    std::vector<uint8_t> plus(2048, 0);
    // An HFS Plus volume header starts at byte 1024, after two 512-byte boot blocks, with the
    // signature "H+". The rest stays zero, as only the recognition of the volume type is tested.
    plus[1024] = 'H';
    plus[1025] = '+';
    writeFile(dir / "plus.img", plus);
    auto expand = [&](std::string text) {
        // Turns "@/note.txt" into the full path of the test's file. Each search starts again at
        // the beginning, so the folder's own path must not contain an '@'.
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path().string());
        return text;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a));
    CommandResult result = tool(args);
    EXPECT_EQ(result.status, c.status) << result.output;
    // Compares the whole output, so any extra line, such as a usage text, fails the case.
    EXPECT_EQ(result.output, expand(c.message));
}

// In the unknown option case the file named does exist, so the message can only be about the
// option.
INSTANTIATE_TEST_SUITE_P(
    Failures, ToolMessageTest,
    ::testing::Values(
        MessageCase{"ListMissing", {"ls", "@/GPL 3.img"}, 1, "folder2hfs: '@/GPL 3.img' could not be found.\n"},
        MessageCase{"ListText",
                    {"ls", "@/note.txt"},
                    1,
                    "folder2hfs: '@/note.txt' is not a disk image: it holds no HFS volume and no partition map.\n"},
        MessageCase{"ListFolder", {"ls", "@/folder"}, 1, "folder2hfs: '@/folder' is a folder, not a disk image.\n"},
        MessageCase{"ListHFSPlus",
                    {"ls", "@/plus.img"},
                    1,
                    "folder2hfs: '@/plus.img' holds an HFS Plus (Mac OS Extended) volume; folder2hfs reads HFS (Mac "
                    "OS Standard) volumes only.\n"},
        MessageCase{"CheckText",
                    {"check", "@/note.txt"},
                    1,
                    "folder2hfs: '@/note.txt' is not a disk image: it holds no HFS volume and no partition map.\n"},
        MessageCase{"CheckFolder", {"check", "@/folder"}, 1, "folder2hfs: '@/folder' is a folder, not a disk image.\n"},
        MessageCase{"BuildMissing",
                    {"build", "-o", "@/x.img", "@/missing"},
                    1,
                    "folder2hfs: '@/missing' could not be found.\n"},
        MessageCase{"UnknownSubcommand",
                    {"frobnicate"},
                    2,
                    "folder2hfs: 'frobnicate' is not a subcommand of folder2hfs; the subcommands are build, ls, "
                    "extract and check (folder2hfs --help tells more).\n"},
        MessageCase{"UnknownOption",
                    {"ls", "--long", "@/note.txt"},
                    2,
                    "folder2hfs: '--long' is not an option of folder2hfs ls; its options are listed by --help.\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Checking a partitioned image.


TEST(ToolCheckPartitionsTest, ChecksEveryHFSPartitionAndNamesIt) {
    // Builds two volumes, joins them into one partitioned disk by hand and runs check on it twice,
    // first intact and then with the second volume damaged.
    TempDir dir;
    fs::create_directories(dir / "First");
    fs::create_directories(dir / "Second");
    writeFile(dir / "First" / "a.txt", std::string("a"));
    writeFile(dir / "Second" / "b.txt", std::string("b"));
    ASSERT_EQ(tool({"build", "--no-check", "-o", (dir / "1.img").string(), (dir / "First").string()}).status, 0);
    ASSERT_EQ(tool({"build", "--no-check", "-o", (dir / "2.img").string(), (dir / "Second").string()}).status, 0);
    std::vector<uint8_t> one = readFile(dir / "1.img"), two = readFile(dir / "2.img");
    // Partition map entries count in 512-byte sectors, so the image sizes are converted before
    // they are written to the map.
    const auto sectors1 = static_cast<uint32_t>(one.size() / 512), sectors2 = static_cast<uint32_t>(two.size() / 512);
    // Sector 0 stays zero, sectors 1 to 63 belong to the partition map and the first volume starts
    // at sector 64, byte 32768. The second follows it directly.
    std::vector<uint8_t> disk(64 * 512 + one.size() + two.size(), 0);
    putPartitionMapEntry(disk, 1, 3, 1, 63, "Apple_partition_map");
    // The check numbers HFS partitions only, so this second entry of the map is reported as "HFS
    // partition 1 of 2".
    putPartitionMapEntry(disk, 2, 3, 64, sectors1, "Apple_HFS");
    putPartitionMapEntry(disk, 3, 3, 64 + sectors1, sectors2, "Apple_HFS");
    std::copy(one.begin(), one.end(), disk.begin() + 64 * 512);
    // The start must agree with the third map entry: sector 64 + sectors1 is the same place as
    // byte 64 * 512 + one.size(), since sectors1 is the image's size divided by 512.
    std::copy(two.begin(), two.end(), disk.begin() + 64 * 512 + static_cast<long>(one.size()));
    writeFile(dir / "disk.img", disk);

    CommandResult check = tool({"check", (dir / "disk.img").string()});
    EXPECT_EQ(check.status, 0) << check.output;
    const std::string where = "in '" + (dir / "disk.img").string() + "'";
    EXPECT_NE(check.output.find("Checking the volume 'First' " + where + " (HFS partition 1 of 2)..."),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("Checking the volume 'Second' " + where + " (HFS partition 2 of 2)..."),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("The volume 'Second' passed the check of "), std::string::npos) << check.output;

    // A damaged second volume (its MDB signature gone) fails the check with
    // its findings; the first still passes.
    disk[64 * 512 + one.size() + 1024] = 'X';
    writeFile(dir / "disk.img", disk);
    check = tool({"check", (dir / "disk.img").string()});
    // Status 3 reports a failed check, apart from the 1 and 2 of files and command lines that
    // cannot be used. One bad volume is enough for it, although the first still passes.
    EXPECT_EQ(check.status, 3) << check.output;
    EXPECT_NE(check.output.find("The volume 'First' passed"), std::string::npos) << check.output;
    // With the signature gone the volume is reported as 'untitled', not as 'Second'.
    EXPECT_NE(check.output.find("The volume 'untitled' failed the check of "), std::string::npos) << check.output;

    // Both volumes read back by hfsutils, byte for byte.
    Hfsutils first(dir / "1.img"), second(dir / "2.img");
    EXPECT_EQ(first.data(":a.txt"), "a");
    EXPECT_EQ(second.data(":b.txt"), "b");
}

}  // namespace
}  // namespace hfs::test
