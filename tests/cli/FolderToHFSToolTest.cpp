// The folder2hfs program, run as a user runs it: exit statuses, the default
// image name, the listing, the checker's verdict, the progress bar, and every
// image it builds read back by hfsutils and compared byte for byte.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "support/QWTextTable.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// Starts the folder2hfs binary as a child process and judges it by exit status, printed text and
// the images it leaves behind. Helpers turn host paths into HFS ones, using the rename lines a
// build printed, and parse two different long listings into the same struct so that they can be
// compared. hfsutils acts as the independent reader: hmount must come before hcopy or hls, and all
// of them need the same HOME. The checker is replaced by a shell script placed first in PATH, so a
// test can choose its verdict.
const std::string kTool = FOLDER2HFS_BINARY_DIR "/bin/folder2hfs";
const fs::path kSample = FOLDER2HFS_SOURCE_DIR "/resources/Sample Folder";

// Takes the target encoding first, as ucnv_convert does. Any ICU error yields an empty string,
// which then shows up as a path or name that does not match.
std::string convert(const char* to, const char* from, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // Four bytes for each input byte is more than either direction used here needs: a Mac OS Roman
    // letter takes at most three bytes in UTF-8. The extra 4 keeps the buffer from being empty for
    // empty text.
    std::string out(text.size() * 4 + 4, '\0');
    int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
    return out;
}

// The "renamed 'host' to 'HFS': why" lines of a build, host name to HFS name.
std::map<std::string, std::string> renamedNames(const std::string& output, size_t* lineCount = nullptr) {
    std::map<std::string, std::string> names;
    std::regex line("renamed '(.*)' to '(.*)': ");
    size_t count = 0;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            // The key is the bare name, not the path, so a name reported twice keeps one entry
            // while the count goes up twice. Callers can compare the two to detect repeated
            // reports.
            names[m[1]] = m[2];
            ++count;
        }
    }
    if (lineCount) *lineCount = count;
    return names;
}

// hfsutils' path of a host item below the source: HFS names in Mac OS Roman,
// ':' between them (a host ':' is an HFS '/').
std::string hfsutilsPath(const fs::path& relative, const std::map<std::string, std::string>& renamed) {
    // An example: 'Letters/Drafts' becomes ':Letters:Drafts', where the leading ':' makes the path
    // relative to hfsutils' current folder. An empty relative path gives an empty string, which
    // callers have to handle.
    std::string path;
    for (const auto& component : relative) {
        std::string name = component.string();
        // The lookup comes before ':' is exchanged, because the map's keys are names as the host
        // spells them.
        if (auto it = renamed.find(name); it != renamed.end()) name = it->second;
        // Done on the single component, before the separator is added; on the whole path it would
        // turn the separators into slashes too.
        std::replace(name.begin(), name.end(), ':', '/');
        path += ":" + convert("macintosh", "UTF-8", name);
    }
    return path;
}

// hfsutils mounts no volume below 800K, whatever its MDB says; a copy with
// zeros after the volume's last sector is one it mounts, the volume unchanged.
std::string mountableCopy(const fs::path& image, const fs::path& copy) {
    std::error_code ec;
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing, ec);
    // 819200 is 800 * 1024. A larger image is copied as it is, and after a failed copy the resize
    // is skipped, leaving the failure to show at hmount.
    if (!ec && fs::file_size(copy, ec) < 819200) fs::resize_file(copy, 819200, ec);
    return copy.string();
}

// Mounts `image` with hfsutils and compares the data fork of every file of
// `source` (a folder or one file) with the host file. Returns the count compared.
size_t filesReadBackByHfsutils(const fs::path& image, const fs::path& source, const std::string& buildOutput) {
    TempDir home;
    // hfsutils remembers the mounted volume in a file under HOME. A private HOME keeps tests that
    // run at the same time, and the user's own state, apart.
    std::vector<std::string> env{"HOME=" + home.path().string()};
    CommandResult mount = runCommand({"hmount", mountableCopy(image, home / "mountable.img")}, env);
    EXPECT_EQ(mount.status, 0) << mount.output;
    // Zero never equals the count a caller expects, so the calling test fails as well.
    if (mount.status != 0) return 0;
    auto renamed = renamedNames(buildOutput);
    std::vector<fs::path> files;
    if (fs::is_regular_file(source)) {
        files.push_back(source);
    } else {
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    size_t compared = 0;
    for (const auto& file : files) {
        // A single-file source lies at the volume's root under its own name; files of a folder
        // keep their path below that folder, without the folder's own name.
        fs::path relative = fs::is_regular_file(source) ? file.filename() : file.lexically_relative(source);
        fs::path copy = home / "copy";
        // Without this, the copy of the previous file would still be there to be compared if hcopy
        // wrote nothing.
        fs::remove(copy);
        // -r asks for a raw copy; hcopy could otherwise pick a translating mode, and the bytes
        // would differ from the host file's.
        CommandResult hcopy = runCommand({"hcopy", "-r", hfsutilsPath(relative, renamed), copy.string()}, env);
        EXPECT_EQ(hcopy.status, 0) << relative << ": " << hcopy.output;
        if (hcopy.status != 0) continue;
        EXPECT_EQ(readFile(copy), readFile(file)) << relative;
        // Counts only files that were really copied and compared, so a caller's fixed number also
        // catches an empty source or a skipped file.
        ++compared;
    }
    runCommand({"humount"}, env);
    return compared;
}

struct ListedFile {
    std::string type, creator;
    uint64_t dataSize = 0, rsrcSize = 0;
    // Makes one EXPECT_EQ cover both codes and both fork sizes.
    bool operator==(const ListedFile&) const = default;
};

// hfsutils shows a zero byte of a code as a space, we show it as '.': compare both as '.'.
std::string printableCode(std::string code) {
    for (char& c : code) {
        // Where char is signed, bytes above 0x7F are negative and meet the first test; where it is
        // unsigned they meet the second. Either way they become '.'. A real space does too, so 'a
        // b ' turns into 'a.b.'.
        if (c <= 0x20 || c > 0x7E) c = '.';
    }
    return code;
}

// Files of one folder in hfsutils' long listing, by name.
std::map<std::string, ListedFile> hlsFiles(const std::string& folder, const std::vector<std::string>& env) {
    std::map<std::string, ListedFile> files;
    // -a includes invisible files, and -N prints names as they are, without replacing characters.
    CommandResult hls = runCommand({"hls", "-l", "-a", "-N", folder}, env);
    // The listing arrives in Mac OS Roman; after conversion its names can be compared with UTF-8
    // names from the host.
    std::istringstream in(convert("UTF-8", "macintosh", hls.output));
    for (std::string line; std::getline(in, line);) {
        // "f  TYPE/CREA  rsrc  data  Mon DD HH:MM name": the codes at fixed columns.
        if (line.size() < 13 || (line[0] != 'f' && line[0] != 'F')) continue;
        // The type takes columns 3 to 6, a '/' column 7 and the creator columns 8 to 11, so the
        // remaining fields start at 12. The length test above keeps these substr calls in range.
        ListedFile file{printableCode(line.substr(3, 4)), printableCode(line.substr(8, 4))};
        std::istringstream fields(line.substr(12));
        std::string month, day, time;
        // hls prints the resource fork's size before the data fork's, the reverse of our own
        // listing.
        fields >> file.rsrcSize >> file.dataSize >> month >> day >> time;
        std::string name;
        std::getline(fields, name);
        // The stream stops right after the time, so the rest begins with the one separating space.
        // Dropping just that character keeps any spaces that belong to the name.
        files[name.substr(1)] = file;
    }
    return files;
}

// Where the name starts in a line of our `ls -l`: every column before it has a fixed width.
constexpr size_t kNameColumn = 67;

// Files of our own `ls -l -R` listing, keyed by "folder path/name".
std::map<std::string, ListedFile> ourFiles(const std::string& listing) {
    std::map<std::string, ListedFile> files;
    std::istringstream in(listing);
    std::string folder;
    for (std::string line; std::getline(in, line);) {
        // A heading such as '/Letters/Drafts:' sets the folder for the lines after it, until the
        // next heading.
        if (line.size() > 1 && line.back() == ':' && line[0] == '/') {
            folder = line.substr(0, line.size() - 1);
        } else if (line.size() > kNameColumn && (line[0] == 'f' || line[0] == 'F')) {
            // Kind, Finder flags (8 letters), type, creator, data and resource sizes, date, name.
            ListedFile file{printableCode(line.substr(13, 4)), printableCode(line.substr(19, 4)),
                            std::stoull(line.substr(25, 10)), std::stoull(line.substr(37, 10))};
            // The root's heading is '/', which is replaced by nothing so that its files are keyed
            // '/name' and not '//name'.
            files[(folder == "/" ? "" : folder) + "/" + line.substr(kNameColumn)] = file;
        }
    }
    return files;
}

// A stand-in checker: writes its arguments beside itself, a phase line, and a
// finding when it fails.
void writeFakeChecker(const fs::path& dir, int status) {
    fs::create_directories(dir);
    // The arguments go one to a line into 'fsck.hfs.args', where a test can read them after the
    // run. The finding is indented and the phase line starts with '**', the shapes by which
    // findings are told from the rest.
    writeFile(dir / "fsck.hfs", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\necho '** fake checker ran'\n" +
                                    std::string(status != 0 ? "echo '   fake finding'\n" : "") + "exit " +
                                    std::to_string(status) + "\n");
    // The owner's execute bit is needed for the script to be started as a program.
    fs::permissions(dir / "fsck.hfs", fs::perms::owner_all);
}

// The rest of PATH is kept behind the new folder so that other programs are still found; the fixed
// fallback serves when PATH is not set.
std::string pathWithFirst(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// ---------------------------------------------------------------------------

struct StatusCase {
    const char* label;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }
    std::vector<std::string> args;
    // The rows expect 2 for a command line that cannot be used and 1 for a source or image that
    // cannot be read; 3, a failed check, is covered by ToolCheckTest.
    int status;
    const char* text;  // expected somewhere in the output
};

class ToolStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ToolStatusTest, ExitsWithItsStatusAndSaysWhy) {
    const auto& c = GetParam();
    CommandResult result = tool(c.args);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, ToolStatusTest,
    ::testing::Values(StatusCase{"NoSubcommand", {}, 2, "subcommand"},
                      StatusCase{"UnknownSubcommand", {"frobnicate"}, 2, "subcommand"},
                      StatusCase{"BuildWithoutSource", {"build"}, 2, "SOURCE"},
                      StatusCase{"UnknownOption", {"build", "--bogus", "x"}, 2, "--bogus"},
                      StatusCase{"ListWithoutImage", {"ls", "-l"}, 2, "IMAGE"},
                      StatusCase{"CheckWithoutImage", {"check"}, 2, "IMAGE"},
                      StatusCase{"Help", {"--help"}, 0, "build"},
                      StatusCase{"Version", {"--version"}, 0, "folder2hfs 0."},
                      StatusCase{"MissingSource", {"build", "/nonexistent/folder2hfs-source"}, 1, "could not be found"},
                      StatusCase{"ListNotAnImage", {"ls", "/nonexistent/folder2hfs.img"}, 1, "folder2hfs.img"},
                      StatusCase{"CheckMissingImage", {"check", "/nonexistent/folder2hfs.img"}, 1, "could not be found"},
                      StatusCase{"UnknownEncoding", {"ls", "--encoding", "Klingon", "x.img"}, 2, "'Klingon' is not a Mac encoding"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

// The bundled sample, built once and shared by the tests that read it.
class SampleImageTest : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite, and SampleListTest inherits it, so that suite
    // builds its own image after this one's has been torn down. Nothing is asserted here, which is
    // why the tests begin by looking at the build's status.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        image_ = (dir_->path() / "Sample Folder.img").string();
        build_ = new CommandResult(tool({"build", "--no-check", "-o", image_, kSample.string()}));
        mountable_ = mountableCopy(image_, dir_->path() / "mountable.img");
    }
    // The pointers are not reset; the next suite's set-up assigns them before any test uses them.
    static void TearDownTestSuite() {
        delete build_;
        delete dir_;
    }
    std::vector<std::string> hfsutilsEnv() const { return {"HOME=" + dir_->path().string()}; }

    static TempDir* dir_;
    static std::string image_;
    static std::string mountable_;
    static CommandResult* build_;
};
TempDir* SampleImageTest::dir_ = nullptr;
std::string SampleImageTest::image_;
std::string SampleImageTest::mountable_;
CommandResult* SampleImageTest::build_ = nullptr;

TEST_F(SampleImageTest, BuildsAndReportsEachRenameOnce) {
    ASSERT_EQ(build_->status, 0) << build_->output;
    EXPECT_NE(build_->output.find("Creating image..."), std::string::npos) << build_->output;
    size_t lines = 0;
    auto renamed = renamedNames(build_->output, &lines);
    // The map folds repeated names together, so a rename reported twice would make the line count
    // larger than the map.
    EXPECT_EQ(lines, renamed.size()) << build_->output;
    // Only the long name needs changing: ':' is exchanged, accents are Mac OS Roman letters.
    const std::string longName = "A file name far longer than thirty-one bytes.txt";
    ASSERT_EQ(renamed.count(longName), 1u) << build_->output;
    // Indexing a missing name would insert an empty one that passes this limit; the ASSERT on the
    // count rules that out.
    EXPECT_LE(renamed[longName].size(), 31u);
    EXPECT_EQ(renamed.count("Read Me.txt"), 0u);
    // Not a terminal: no progress bar.
    EXPECT_EQ(build_->output.find('\r'), std::string::npos);
    EXPECT_EQ(build_->output.find("\x1b["), std::string::npos);
}

TEST_F(SampleImageTest, HfsutilsReadsEveryFileBack) {
    ASSERT_EQ(build_->status, 0) << build_->output;
    // The number of regular files in the sample folder. Adding or removing one there means
    // changing this number here, in the listing test and in ToolProgressTest.
    EXPECT_EQ(filesReadBackByHfsutils(image_, kSample, build_->output), 7u);
}

TEST_F(SampleImageTest, LongListingAgreesWithHfsutils) {
    ASSERT_EQ(build_->status, 0) << build_->output;
    CommandResult ls = tool({"ls", "-l", "-R", image_});
    ASSERT_EQ(ls.status, 0) << ls.output;
    auto ours = ourFiles(ls.output);
    auto renamed = renamedNames(build_->output);

    auto env = hfsutilsEnv();
    ASSERT_EQ(runCommand({"hmount", mountable_}, env).status, 0);
    size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSample)) {
        if (!entry.is_regular_file()) continue;
        fs::path relative = entry.path().lexically_relative(kSample);
        std::string name = relative.filename().string();
        if (auto it = renamed.find(name); it != renamed.end()) name = it->second;
        std::string folderPath = hfsutilsPath(relative.parent_path(), renamed);
        // For a file at the top the folder path is empty, and ':' names the current folder, which
        // is the root just after hmount.
        auto theirs = hlsFiles(folderPath.empty() ? ":" : folderPath, env);
        std::string hfsName = name;
        // hfsutils shows the name as the volume stores it, with '/', while our listing shows ':'
        // again. That is why the two maps are searched with different spellings.
        std::replace(hfsName.begin(), hfsName.end(), ':', '/');
        ASSERT_EQ(theirs.count(hfsName), 1u) << relative;

        std::string ourPath;
        // Folder names are used as the host has them, so this relies on no folder of the sample
        // being renamed.
        for (const auto& c : relative.parent_path()) ourPath += "/" + c.string();
        ourPath += "/" + name;
        ASSERT_EQ(ours.count(ourPath), 1u) << ourPath << "\n" << ls.output;
        EXPECT_EQ(ours[ourPath], theirs[hfsName]) << ourPath;
        // Agreement between the two listings could still hide a shared error, so the host's own
        // size is compared as a third source.
        EXPECT_EQ(ours[ourPath].dataSize, fs::file_size(entry.path())) << ourPath;
        ++compared;
    }
    EXPECT_EQ(compared, 7u);
    runCommand({"humount"}, env);
    // Folders are listed with their item counts, and -R descends into them.
    EXPECT_NE(ls.output.find("/Letters/Drafts:"), std::string::npos) << ls.output;
    // Letters holds two direct children, Drafts and Hello.txt; what lies deeper is not part of the
    // number.
    EXPECT_NE(ls.output.find("2 items"), std::string::npos) << ls.output;
}

struct ListCase {
    const char* label;
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }
    std::vector<std::string> args;  // after "ls IMAGE"
    int status;
    std::vector<std::string> lines;  // exact lines expected, in order, on standard output
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from SampleImageTest.
class SampleListTest : public SampleImageTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SampleListTest, ListsTheNamedItem) {
    ASSERT_EQ(build_->status, 0) << build_->output;
    const auto& c = GetParam();
    std::vector<std::string> args{"ls", image_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult ls = tool(args);
    EXPECT_EQ(ls.status, c.status) << ls.output;
    std::istringstream in(ls.output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // After a failure the output is an error message, so only the status is compared and the row's
    // lines stay empty.
    if (c.status == 0) {
        EXPECT_EQ(lines, c.lines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SampleListTest,
    ::testing::Values(ListCase{"Folder", {"Letters"}, 0, {"Drafts", "Hello.txt"}},
                      ListCase{"NestedWithSlashes", {"/Letters/Drafts/"}, 0, {"Draft 1.txt"}},
                      ListCase{"CaseInsensitive", {"letters/drafts"}, 0, {"Draft 1.txt"}},
                      ListCase{"ColonName", {"Q&A: colons.txt"}, 0, {"Q&A: colons.txt"}},
                      ListCase{"Recursive", {"-R", "Letters"}, 0,
                               {"/Letters:", "Drafts", "Hello.txt", "", "/Letters/Drafts:", "Draft 1.txt"}},
                      ListCase{"MissingPath", {"No Such Folder"}, 1, {}},
                      ListCase{"PathBelowAFile", {"Empty File/x"}, 1, {}}),
    [](const auto& info) { return std::string(info.param.label); });


TEST_F(SampleImageTest, ListsEveryVolumeBehindAPartitionMap) {
    ASSERT_EQ(build_->status, 0) << build_->output;
    std::vector<uint8_t> volume = readFile(image_);
    // A partition map counts in blocks of 512 bytes, so the volume must fill whole ones before it
    // is placed on a disk.
    ASSERT_EQ(volume.size() % 512, 0u);
    const std::vector<uint8_t> disk = diskWithTwoCopies(volume);
    fs::path mapped = dir_->path() / "mapped.img";
    writeFile(mapped, disk);

    CommandResult ls = tool({"ls", mapped.string(), "Letters"});
    ASSERT_EQ(ls.status, 0) << ls.output;
    // The path is looked up in each volume, and each listing gets the volume's name as heading,
    // with a blank line between them. Both headings are equal because the volumes are copies.
    EXPECT_EQ(ls.output, "Sample Folder:\nDrafts\nHello.txt\n\nSample Folder:\nDrafts\nHello.txt\n");
}

// ---------------------------------------------------------------------------

TEST(ToolBuildTest, DefaultImageIsTheSourceNameWithImgInTheCurrentFolder) {
    TempDir dir;
    // The dot matters: treating '.Disk' as an extension to replace would give 'Old.img'. The
    // trailing slash in the argument below matters as well, since the last component of such a
    // path is empty.
    fs::create_directories(dir / "Old.Disk");
    writeFile(dir / "Old.Disk" / "file.txt", std::string("x"));
    fs::create_directories(dir / "out");
    CommandResult result =
        runCommand({"env", "-C", (dir / "out").string(), kTool, "build", "--no-check", "../Old.Disk/"});
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(fs::is_regular_file(dir / "out" / "Old.Disk.img"));
    EXPECT_EQ(filesReadBackByHfsutils(dir / "out" / "Old.Disk.img", dir / "Old.Disk", result.output), 1u);
}

TEST(ToolBuildTest, RefusesAnImageThatWouldOverwriteOrLieInsideTheSource) {
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "file.txt", std::string("keep me"));
    struct Case {
        std::vector<std::string> args;
        // Left empty when the target is the source file itself: that file has to survive, and its
        // content is checked after the loop.
        fs::path mustNotExist;
    } cases[] = {
        {{"build", "-o", (dir / "src" / "in.img").string(), (dir / "src").string()}, dir / "src" / "in.img"},
        {{"build", "-o", (dir / "src" / "file.txt").string(), (dir / "src" / "file.txt").string()}, {}},
        {{"env", "-C", (dir / "src").string(), kTool, "build", "."}, dir / "src" / "src.img"},
    };
    for (const auto& c : cases) {
        // The env rows already name the program themselves, so they are run as whole command
        // lines.
        CommandResult result = c.args[0] == "env" ? runCommand(c.args) : tool(c.args);
        EXPECT_EQ(result.status, 2) << result.output;
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(fs::exists(c.mustNotExist));
        }
    }
    EXPECT_EQ(readFile(dir / "src" / "file.txt"), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(ToolBuildTest, SourceOverTheSizeLimitFailsWithAMessage) {
    TempDir dir;
    fs::create_directories(dir / "src");
    // Sparse: 4 GiB of hole, no disk space used. One byte more than a fork may hold.
    int fd = ::open((dir / "src" / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 4294967296 is 2 to the power 32, while a fork's length is stored in 32 bits and ends at
    // 4294967295.
    ASSERT_EQ(::ftruncate(fd, 4294967296LL), 0);
    ::close(fd);
    CommandResult result = tool({"build", "--no-check", "-o", (dir / "big.img").string(), (dir / "src").string()});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("Creating the image failed"), std::string::npos) << result.output;
}

struct CheckCase {
    const char* label;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }
    const char* subcommand;
    const char* verbosity;  // "", "-q" or "-v"
    int checkerStatus;
    int status;
    const char* verdict;      // expected in the output ("" when nothing may be printed)
    bool transcriptShown;     // the checker's own phase lines are
};

class ToolCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ToolCheckTest, ExitsWithTheCheckersVerdict) {
    const auto& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "a.txt", std::string("a"));
    std::string image = (dir / "a.img").string();
    writeFakeChecker(dir / "bin", c.checkerStatus);
    std::vector<std::string> env{pathWithFirst(dir / "bin")};
    if (std::string(c.subcommand) == "check") {
        ASSERT_EQ(tool({"build", "--no-check", "-o", image, (dir / "src").string()}).status, 0);
    }
    std::vector<std::string> args{c.subcommand};
    if (*c.verbosity != '\0') args.push_back(c.verbosity);
    if (std::string(c.subcommand) == "build") args.insert(args.end(), {"-o", image, (dir / "src").string()});
    else args.push_back(image);
    CommandResult result = tool(args, env);
    EXPECT_EQ(result.status, c.status) << result.output;
    if (*c.verdict == '\0') {
        EXPECT_EQ(result.output, "");
    } else {
        // Compares two truth values: the announcement has to appear without -q and has to be
        // absent with it, even when the check fails.
        EXPECT_EQ(result.output.find("Checking the volume 'src' in '" + image + "'...") != std::string::npos,
                  std::string(c.verbosity) != "-q")
            << result.output;
        EXPECT_NE(result.output.find(c.verdict), std::string::npos) << result.output;
    }
    // The transcript's phase lines only with -v; a failure's findings always.
    EXPECT_EQ(result.output.find("** fake checker ran") != std::string::npos, c.transcriptShown) << result.output;
    EXPECT_EQ(result.output.find("fake finding") != std::string::npos, c.checkerStatus != 0) << result.output;
    // A build checks its hidden temporary image, and keeps a failed one beside the target.
    const bool build = std::string(c.subcommand) == "build";
    const fs::path built = build && c.status == 3 ? dir / "a (failed check).img" : fs::path(image);
    // The image must be readable whatever the verdict was, including one kept after a failed
    // check.
    EXPECT_EQ(filesReadBackByHfsutils(built, dir / "src", result.output), 1u);
    auto checkerArgs = readFile(dir / "bin" / "fsck.hfs.args");
    // A temporary name goes on after '.a.img.', so for a build only its beginning is compared. For
    // `check` the added line end requires the whole path to match.
    const std::string checked = build ? (dir / ".a.img.").string() : image + "\n";
    EXPECT_EQ(std::string(checkerArgs.begin(), checkerArgs.end()).rfind("-n\n" + checked, 0), 0u)
        << std::string(checkerArgs.begin(), checkerArgs.end());
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, ToolCheckTest,
    ::testing::Values(
        CheckCase{"BuildPassed", "build", "", 0, 0, "The volume 'src' passed the check of ", false},
        CheckCase{"BuildPassedVerbose", "build", "-v", 0, 0, "The volume 'src' passed the check of ", true},
        CheckCase{"BuildPassedQuiet", "build", "-q", 0, 0, "", false},
        CheckCase{"BuildFailed", "build", "", 8, 3, "The volume 'src' failed the check of ", false},
        CheckCase{"CheckPassed", "check", "", 0, 0, "The volume 'src' passed the check of ", false},
        CheckCase{"CheckPassedVerbose", "check", "-v", 0, 0, "/fsck.hfs.", true},
        CheckCase{"CheckFailed", "check", "", 1, 3, "The volume 'src' failed the check of ", false},
        CheckCase{"CheckFailedQuiet", "check", "-q", 1, 3, "failed the check", false}),
    [](const auto& info) { return std::string(info.param.label); });

struct ProgressCase {
    const char* label;
    friend void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.label; }
    bool terminal;
    bool quiet;
    bool barShown;
};

class ToolProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ToolProgressTest, BarOnlyOnATerminalAndNotQuiet) {
    const auto& c = GetParam();
    TempDir dir;
    std::vector<std::string> args{"build", "--no-check", "-o", (dir / "s.img").string()};
    if (c.quiet) args.push_back("-q");
    args.push_back(kSample.string());
    CommandResult result = c.terminal ? toolOnTerminal(args) : tool(args);
    ASSERT_EQ(result.status, 0) << result.output;
    // The bar redraws its line with an erase-to-end-of-line sequence.
    EXPECT_EQ(result.output.find("\x1b[K") != std::string::npos, c.barShown) << result.output;
    EXPECT_EQ(result.output.find(" items") != std::string::npos, c.barShown) << result.output;
    // Quiet prints nothing but errors and warnings: the renames are neither.
    EXPECT_EQ(result.output.find("renamed '") != std::string::npos, !c.quiet) << result.output;
    if (c.quiet) {
        // Quiet output has no rename lines, and without them the long name could not be found on
        // the volume. The second build supplies them, which relies on the same source getting the
        // same names each time.
        EXPECT_EQ(result.output, "");
        // The names the sample's files get, from a build that reports them.
        result = tool({"build", "--no-check", "-o", (dir / "names.img").string(), kSample.string()});
    }
    EXPECT_EQ(filesReadBackByHfsutils(dir / "s.img", kSample, result.output), 7u);
}

// Extracting a subfolder on a terminal: the bar counts against that folder's
// items and bytes, and ends full.
TEST(ToolExtractProgress, ASubfolderHasItsOwnTotals) {
    TempDir dir;
    ASSERT_EQ(tool({"build", "-q", "--no-check", "-o", (dir / "s.img").string(), kSample.string()}).status, 0);
    uint64_t items = 0, bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSample / "Letters")) {
        // Folders count as items but add no bytes. For Letters that makes three items: Drafts,
        // Hello.txt and Draft 1.txt.
        ++items;
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    // With no bytes to extract, the byte part of the bar would prove nothing.
    ASSERT_GT(bytes, 0u);
    CommandResult result =
        toolOnTerminal({"extract", "-o", (dir / "out").string(), (dir / "s.img").string(), "Letters"});
    ASSERT_EQ(result.status, 0) << result.output;
    // The expected end state is a bar of 20 '#' with '3/3 items' and equal byte texts. Totals
    // taken from the whole volume would give other numbers and not match.
    const std::string full = fmt::format("[{}] 100%  {}/{} items  {} of {}", std::string(20, '#'), items, items,
                                         QWByteCountText(bytes), QWByteCountText(bytes));
    EXPECT_NE(result.output.find(full), std::string::npos) << full << "\n" << result.output;
}

// The rows change one condition at a time: a pipe alone hides the bar, and so does -q on a
// terminal.
INSTANTIATE_TEST_SUITE_P(Terminals, ToolProgressTest,
                         ::testing::Values(ProgressCase{"Pipe", false, false, false},
                                           ProgressCase{"Terminal", true, false, true},
                                           ProgressCase{"TerminalQuiet", true, true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hfs::test
