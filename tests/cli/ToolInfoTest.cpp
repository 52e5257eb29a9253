// `folder2hfs info` of the images the tool builds (bare, partitioned,
// DiskCopy; a dirty volume; a blessed one), in text and --json, against what
// hfsutils reads of the same images (hvol's free bytes, hls's names, hcopy's
// bytes); the summary line a build ends with; what blessing says it did not
// do; -q, -v and both together.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "generator/HFSBuildOptions.h"
#include "support/MacFileWriters.h"
#include "support/QWTextTable.h"
#include "support/ResourceForkWriter.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// Builds small images with the tool and compares three accounts of each: the tool's text, its
// --json output and what hfsutils reads. A test lays out a source tree, runs build, queries the
// image, then usually opens an Hfsutils session on the same file to show that the volume is
// readable by another program. The source helpers fix the counts and contents that later
// expectations rely on, so a change to them must be carried through the tests. Sessions mount most
// images in place, so their order relative to other steps can matter.
const std::string kText = "some text\n";
// 5000 bytes are nine full 512-byte sectors and 392 bytes of a tenth, so reading them back covers
// several sectors and a partly used last one.
const Bytes kData = patterned(5000, 26);

// Three files in two folders besides the root.
void makeSource(const fs::path& dir) {
    // Creating the deepest folder creates its parents too, including dir itself. The files hold
    // 10, 5000 and 0 bytes; the tests expect exactly "3 files in 2 folders", so an added item
    // changes those texts.
    fs::create_directories(dir / "Docs" / "Old");
    writeFile(dir / "readme.txt", kText);
    writeFile(dir / "Docs" / "data.bin", kData);
    writeFile(dir / "Docs" / "Old" / "empty", Bytes{});
}

// Finder information of an AppleDouble-style AppleSingle sidecar: type and creator.
Bytes finderInfo(uint32_t type, uint32_t creator) {
    // Finder information is 32 bytes long, with the type in bytes 0 to 3 and the creator in bytes
    // 4 to 7, both big-endian. The rest stays zero, so no flags or position are set.
    Bytes info(32, 0);
    BigEndianWriter(info).u32(0, type);
    BigEndianWriter(info).u32(4, creator);
    return info;
}

// A System Folder whose System file carries boot blocks that start with 'LK'.
void makeSystemFolder(const fs::path& dir) {
    fs::create_directories(dir / "System Folder");
    // Boot blocks are two sectors of 512 bytes. Only the first two bytes are given a meaning here;
    // the others are filler.
    Bytes boot(1024, 0x60);
    boot[0] = 'L';
    boot[1] = 'K';
    // The four bytes 62 6F 6F 74 spell the resource type 'boot', and the resource has ID 1.
    const Bytes fork = makeResourceFork({{0x626F6F74, 1, std::nullopt, boot}});
    writeFile(dir / "System Folder" / "System", Bytes{});
    // The "._" file carries what the host file cannot: entry 9 is the Finder information, here
    // type 'zsys' and creator 'MACS', and entry 2 is the resource fork. The last argument is the
    // AppleDouble magic number. The data file of the same name must exist beside it, even though
    // it is empty.
    writeFile(dir / "System Folder" / "._System",
              makeAppleSingle({{9, finderInfo(0x7A737973, 0x4D414353)}, {2, fork}}, 0x00051607));
    // The Finder gets one byte of data and no resource fork; its sidecar only supplies type 'FNDR'
    // and creator 'MACS'.
    writeFile(dir / "System Folder" / "Finder", Bytes{1});
    writeFile(dir / "System Folder" / "._Finder",
              makeAppleSingle({{9, finderInfo(0x464E4452, 0x4D414353)}}, 0x00051607));
}

// The value of the first `"key": ` of a JSON text: a string decoded (the
// escapes CLIJSONString writes), any other value as written.
std::optional<std::string> jsonValue(const std::string& json, const std::string& key) {
    // The first match in the text wins, whatever object it is in, so a caller that wants a
    // volume's key has to cut the text first. The pattern includes the colon and one space, so the
    // result depends on that spacing.
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::nullopt;
    // Skips the key, its two quotes, the colon and the space: for "kind" that is 4 + 4 = 8
    // characters, which lands on the value's first character.
    at += key.size() + 4;
    // A value that is no string ends at the next comma, closing brace or line end. A JSON null
    // therefore comes back as the text "null", while nullopt means that the key is absent.
    if (json[at] != '"') return json.substr(at, json.find_first_of(",}\n", at) - at);
    std::string value;
    for (size_t i = at + 1; i < json.size(); ++i) {
        // An escaped quote never gets here, as the backslash branch below consumes both
        // characters; this one is the closing quote.
        if (json[i] == '"') return value;
        if (json[i] != '\\') {
            value += json[i];
            continue;
        }
        const char escaped = json[++i];
        if (escaped == 'n') value += '\n';
        else if (escaped == 't') value += '\t';
        else if (escaped == 'u') {
            value += static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else value += escaped;
    }
    return std::nullopt;  // unterminated
}

// hfsutils on one volume: mounted from a copy (a DiskCopy image without its
// header, as hfsutils takes no DiskCopy file), or from a partition.
class Hfsutils {
public:
    // With headerBytes 0 the image itself is mounted, so hfsutils can write to it; otherwise a
    // copy in home_ is mounted and the original stays untouched. The mount is checked with EXPECT
    // because a fatal ASSERT cannot be used in a constructor, so a test goes on after a failed
    // mount and its later reads fail too.
    Hfsutils(const fs::path& image, uint64_t headerBytes) {
        fs::path mountable = image;
        if (headerBytes != 0) {
            const Bytes bytes = readFile(image);
            mountable = home_ / "volume.img";
            writeFile(mountable, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(headerBytes), bytes.end()));
        }
        CommandResult mount = runCommand({"hmount", mountable.string()}, env());
        EXPECT_EQ(mount.status, 0) << mount.output;
    }
    // The destructor body runs before home_ is destroyed, so humount still finds the state that
    // hmount left there. Copying is disabled because a second object would unmount the same volume
    // again.
    ~Hfsutils() { runCommand({"humount"}, env()); }
    Hfsutils(const Hfsutils&) = delete;
    Hfsutils& operator=(const Hfsutils&) = delete;

    // "Volume has N bytes free".
    std::optional<std::string> freeBytes() {
        // Returns the digits between the marker and the next space, as text: "Volume has 1234
        // bytes free" gives "1234".
        const std::string out = runCommand({"hvol"}, env()).output;
        const std::string marker = "Volume has ";
        const size_t at = out.find(marker);
        if (at == std::string::npos) return std::nullopt;
        return out.substr(at + marker.size(), out.find(' ', at + marker.size()) - at - marker.size());
    }
    std::string listing() { return runCommand({"hls", "-R"}, env()).output; }
    // Paths are Mac paths, where a leading colon starts from the current folder, the root after
    // mounting. The -r option copies the data fork without translation, so bytes can be compared.
    // A failed copy gives empty bytes, which cannot equal the non-empty contents the tests expect.
    Bytes data(const std::string& path) {
        const fs::path out = home_ / "copy";
        fs::remove(out);
        if (runCommand({"hcopy", "-r", path, out.string()}, env()).status != 0) return {};
        return readFile(out);
    }

private:
    // hfsutils remembers the mounted volume in a file in the home folder. A HOME per object keeps
    // sessions apart from one another and from the user's own.
    std::vector<std::string> env() const { return {"HOME=" + home_.path().string()}; }
    TempDir home_;
};

// One image format and what each account of it must say. The label becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct KindCase {
    const char* label;
    std::vector<std::string> args;
    const char* kind;        // --json's "kind"
    const char* kindText;    // what the text says of it
    // Where the volume starts in the image file: 0 when bare, 32768 (64 sectors of 512 bytes)
    // behind the partition map, 84 behind the DiskCopy header.
    uint64_t volumeOffset;
};

class ToolInfoKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ToolInfoKindTest, TellsTheKindAndTheVolumeAsHfsutilsReadsIt) {
    const KindCase& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    const fs::path image = dir / "out.img";
    // The quotes and the backslash in the volume name have to be escaped in JSON but appear as
    // they are in the text output, so both forms are tested.
    std::vector<std::string> args{"build", "--name", "Info \"Test\" \\ 1", "-o", image.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back((dir / "src").string());
    CommandResult build = tool(args);
    ASSERT_EQ(build.status, 0) << build.output;

    CommandResult text = tool({"info", image.string()});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find(c.kindText), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Volume 1 of 1: 'Info \"Test\" \\ 1' at byte " + std::to_string(c.volumeOffset)),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("Contents: 3 files in 2 folders"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Unmounted cleanly: yes"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Backed up: never"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Mac OS needed: any"), std::string::npos) << text.output;

    CommandResult json = tool({"info", "--json", image.string()});
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_EQ(jsonValue(json.output, "kind"), c.kind) << json.output;
    EXPECT_EQ(jsonValue(json.output, "size"), std::to_string(fs::file_size(image)));
    // The volume's keys, after the partition map's entries that have names too.
    const std::string volume = json.output.substr(std::min(json.output.size(), json.output.find("\"volumes\"")));
    EXPECT_EQ(jsonValue(volume, "name"), "Info \"Test\" \\ 1") << json.output;
    EXPECT_EQ(jsonValue(volume, "offset"), std::to_string(c.volumeOffset));
    EXPECT_EQ(jsonValue(volume, "files"), "3");
    EXPECT_EQ(jsonValue(volume, "folders"), "2");
    EXPECT_EQ(jsonValue(volume, "backedUp"), "null");
    EXPECT_EQ(jsonValue(volume, "startable"), "false");
    EXPECT_EQ(jsonValue(volume, "needs"), "any");
    // Here the presence of the key is the test: bare and DiskCopy images must leave "partitionMap"
    // out altogether, as even a null value would count as present.
    EXPECT_EQ(jsonValue(json.output, "partitionMap").has_value(), std::string(c.kind) == "partitioned");
    if (std::string(c.kind) == "partitioned") {
        EXPECT_NE(json.output.find("\"type\": \"Apple_HFS\""), std::string::npos) << json.output;
        EXPECT_NE(text.output.find("Map entry 2: Apple_HFS"), std::string::npos) << text.output;
    }

    // The summary line of the build says what info says.
    const uint64_t freeBytes = std::stoull(jsonValue(volume, "freeBytes").value_or("0"));
    EXPECT_NE(build.output.find("Wrote '" + image.string() + "': " + HFSFormatByteCount(fs::file_size(image)) + ", " +
                                QWByteCountText(freeBytes) + " free, 3 files in 2 folders"),
              std::string::npos)
        << build.output;

    // Only the DiskCopy image is cut, by its 84-byte header. The partitioned one is passed whole,
    // since hmount finds the HFS partition by itself.
    Hfsutils hfsutils(image, std::string(c.kind) == "diskcopy" ? 84 : 0);
    EXPECT_EQ(hfsutils.freeBytes(), std::to_string(freeBytes));
    EXPECT_NE(hfsutils.listing().find("data.bin"), std::string::npos);
    EXPECT_EQ(hfsutils.data(":Docs:data.bin"), kData);
}

// The 832.0 KiB of the partitioned case is the whole file, including the 32 KiB in front of the
// volume, so it changes if the source or the default sizing does.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ToolInfoKindTest,
    ::testing::Values(KindCase{"Bare", {}, "bare", "a bare HFS volume of", 0},
                      KindCase{"Partitioned", {"--format", "partitioned"}, "partitioned",
                               "a partitioned disk of 832.0 KiB with an Apple partition map of 2 entries", 32768},
                      KindCase{"DiskCopy", {"--format", "diskcopy"}, "diskcopy", "a DiskCopy 4.2 disk of", 84}),
    [](const auto& info) { return std::string(info.param.label); });

// The size is passed to --size and also serves as the test's name, which is why it has to be plain
// letters and digits.
struct NeedsCase {
    const char* size;
    const char* needs;      // --json's "needs"
    const char* needsText;  // what the text says
};

class ToolInfoNeedsTest : public ::testing::TestWithParam<NeedsCase> {};

// The oldest Mac OS by size: the volumes are sparse, so even 5G costs little.
TEST_P(ToolInfoNeedsTest, TellsTheMacOSAVolumeNeeds) {
    // The three sizes stand for three different answers and lie well inside their ranges, so the
    // exact limits between the answers are not tested here.
    const NeedsCase& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    const fs::path image = dir / "out.img";
    ASSERT_EQ(tool({"build", "-q", "--size", c.size, "-o", image.string(), (dir / "src").string()}).status, 0);
    EXPECT_NE(tool({"info", image.string()}).output.find(c.needsText), std::string::npos);
    EXPECT_EQ(jsonValue(tool({"info", "--json", image.string()}).output, "needs"), c.needs);
    Hfsutils hfsutils(image, 0);
    EXPECT_EQ(hfsutils.data(":Docs:data.bin"), kData);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ToolInfoNeedsTest,
                         ::testing::Values(NeedsCase{"20M", "any", "Mac OS needed: any"},
                                           NeedsCase{"3G", "System 7.5", "Mac OS needed: System 7.5 or later"},
                                           NeedsCase{"5G", "System 7.5.2", "Mac OS needed: System 7.5.2 or later"}),
                         [](const auto& info) { return std::string(info.param.size); });

// drAtrb bit 8 cleared: the volume was not unmounted cleanly.
void markDirty(const fs::path& image) {
    // The master directory block starts at byte 1024 and drAtrb is the big-endian 16-bit field at
    // its offset 10. Bits 8 to 15 are thus in byte 1034, and bit 8 is that byte's lowest bit: 0x01
    // becomes 0x00. The offset holds only for a bare image, whose volume starts at byte 0.
    Bytes bytes = readFile(image);
    bytes[1024 + 10] &= static_cast<uint8_t>(~0x01);
    writeFile(image, bytes);
}

TEST(ToolInfoTest, TellsADirtyVolume) {
    TempDir dir;
    makeSource(dir / "src");
    const fs::path image = dir / "out.img";
    ASSERT_EQ(tool({"build", "-q", "-o", image.string(), (dir / "src").string()}).status, 0);
    markDirty(image);
    {
        Hfsutils hfsutils(image, 0);  // reads it still (and marks it clean again when it unmounts)
        EXPECT_NE(hfsutils.listing().find("readme.txt"), std::string::npos);
    }
    // The session above has ended and unmounted the volume, which set the bit again. Without this
    // second call info would report a clean volume.
    markDirty(image);
    CommandResult text = tool({"info", image.string()});
    // A dirty volume is something info reports, not a failure, so the status stays 0.
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Unmounted cleanly: no"), std::string::npos) << text.output;
    EXPECT_EQ(jsonValue(tool({"info", "--json", image.string()}).output, "unmountedCleanly"), "false");
}

TEST(ToolInfoTest, TellsABlessedStartableVolume) {
    TempDir dir;
    makeSource(dir / "src");
    // Has to come before the build, which picks the folder to bless from the source tree. No
    // --bless is given, so the blessing is the build's own choice.
    makeSystemFolder(dir / "src");
    const fs::path image = dir / "out.img";
    CommandResult build = tool({"build", "-o", image.string(), (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    EXPECT_NE(build.output.find("Blessed the system folder \"System Folder\""), std::string::npos) << build.output;

    CommandResult text = tool({"info", image.string()});
    EXPECT_NE(text.output.find("Blessed folder: 'System Folder'; its boot blocks make the disk startable"),
              std::string::npos)
        << text.output;
    const std::string json = tool({"info", "--json", image.string()}).output;
    EXPECT_EQ(jsonValue(json, "blessedFolder"), "System Folder") << json;
    // The kind tests expect "false" for the same source without a System Folder, so this value
    // comes from what makeSystemFolder adds.
    EXPECT_EQ(jsonValue(json, "startable"), "true") << json;

    Hfsutils hfsutils(image, 0);
    EXPECT_NE(hfsutils.listing().find("Finder"), std::string::npos);
    EXPECT_EQ(hfsutils.data(":Docs:data.bin"), kData);
}

struct BlessingCase {
    const char* label;
    std::vector<std::string> args;
    bool typedSystem;    // the System Folder's files have their types
    const char* said;    // what the build says
    const char* info;    // what info says of the blessing
};

class ToolBlessingMessageTest : public ::testing::TestWithParam<BlessingCase> {};

TEST_P(ToolBlessingMessageTest, SaysWhatWasNotDone) {
    const BlessingCase& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    if (c.typedSystem) {
        makeSystemFolder(dir / "src");
    } else {
        // These files have the right names but no sidecars, so nothing gives them the type and
        // creator that a System file needs.
        fs::create_directories(dir / "src" / "System Folder");
        writeFile(dir / "src" / "System Folder" / "System", kText);
        writeFile(dir / "src" / "System Folder" / "Finder", kText);
    }
    const fs::path image = dir / "out.img";
    std::vector<std::string> args{"build", "-q", "-o", image.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back((dir / "src").string());
    CommandResult build = tool(args);
    ASSERT_EQ(build.status, 0) << build.output;
    // A warning, so even -q says it.
    EXPECT_NE(build.output.find(c.said), std::string::npos) << build.output;
    EXPECT_EQ(build.output.find("Blessed the"), std::string::npos) << build.output;
    CommandResult text = tool({"info", image.string()});
    EXPECT_NE(text.output.find(c.info), std::string::npos) << text.output;

    Hfsutils hfsutils(image, 0);
    EXPECT_NE(hfsutils.listing().find("System Folder"), std::string::npos);
}

// In the first row nothing gets blessed. In the second --bless names a folder without a System
// file, so the blessing is done but the disk cannot start. The first message is cut after "has
// type ", which leaves the type reported there unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolBlessingMessageTest,
    ::testing::Values(
        BlessingCase{"UntypedSystemFolder", {}, false,
                     "\"System Folder\" holds files named System and Finder but is not blessed: a System file needs "
                     "type 'zsys' and creator 'MACS' (this one has type ",
                     "Blessed folder: none, so the disk is not startable"},
        BlessingCase{"BlessedWithoutSystem", {"--bless", "Docs"}, false,
                     "\"Docs\" holds no System file (type 'zsys', creator 'MACS'): it is blessed, but the boot blocks "
                     "stay zero, so the disk is not startable.",
                     "Blessed folder: 'Docs'; the boot blocks are zero, so the disk is not startable"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ToolInfoTest, QuietPrintsNothingOnACleanBuildAndVerboseListsEachItem) {
    TempDir dir;
    makeSource(dir / "src");
    CommandResult quiet = tool({"build", "-q", "-o", (dir / "q.img").string(), (dir / "src").string()});
    EXPECT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(quiet.output, "");

    CommandResult verbose = tool({"build", "-v", "-o", (dir / "v.img").string(), (dir / "src").string()});
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    // The line breaks on both sides demand a whole line, so "src/Docs" is not satisfied by
    // "src/Docs/Old/empty". They also mean that no item may be the very first line of the output.
    for (const char* item : {"\nsrc/readme.txt\n", "\nsrc/Docs/Old/empty\n", "\nsrc/Docs\n"})
        EXPECT_NE(verbose.output.find(item), std::string::npos) << item << "\n" << verbose.output;

    CommandResult out = tool({"extract", "-v", "-o", (dir / "out").string(), (dir / "v.img").string()});
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_NE(out.output.find("Docs/data.bin -> " + (dir / "out" / "Docs" / "data.bin").string()), std::string::npos)
        << out.output;
    EXPECT_EQ(readFile(dir / "out" / "Docs" / "data.bin"), kData);
    // Goes to a second folder because "out" is no longer empty, and extract refuses such a
    // destination without --force.
    CommandResult quietOut = tool({"extract", "-q", "-o", (dir / "out2").string(), (dir / "v.img").string()});
    EXPECT_EQ(quietOut.status, 0) << quietOut.output;
    EXPECT_EQ(quietOut.output, "");

    Hfsutils hfsutils(dir / "q.img", 0);
    EXPECT_EQ(hfsutils.data(":Docs:data.bin"), kData);
}

TEST(ToolInfoTest, QuietAndVerboseTogetherAreBadUsage) {
    TempDir dir;
    makeSource(dir / "src");
    // A valid image has to exist first, so that extract and check can only fail because of their
    // options. Status 2 stands for bad usage, as opposed to 1 for a command that failed.
    ASSERT_EQ(tool({"build", "-q", "-o", (dir / "a.img").string(), (dir / "src").string()}).status, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"build", "-q", "-v", "-o", (dir / "b.img").string(), (dir / "src").string()},
          std::vector<std::string>{"extract", "-q", "-v", "-o", (dir / "out").string(), (dir / "a.img").string()},
          std::vector<std::string>{"check", "-q", "-v", (dir / "a.img").string()}}) {
        CommandResult result = tool(args);
        EXPECT_EQ(result.status, 2) << args.front() << ": " << result.output;
    }
    // The usage error has to come before any output is created, so neither the image nor the
    // folder may exist.
    EXPECT_FALSE(fs::exists(dir / "b.img"));
    EXPECT_FALSE(fs::exists(dir / "out"));
    Hfsutils hfsutils(dir / "a.img", 0);
    EXPECT_EQ(hfsutils.data(":readme.txt"), Bytes(kText.begin(), kText.end()));
}

// Whatever a path holds, --json stays JSON: quotes, backslashes and control
// characters escaped, a byte that is no UTF-8 replaced by U+FFFD.
TEST(ToolInfoTest, JSONEscapesWhatAPathHolds) {
    TempDir dir;
    makeSource(dir / "src");
    const fs::path built = dir / "a.img";
    ASSERT_EQ(tool({"build", "-q", "-o", built.string(), (dir / "src").string()}).status, 0);
    // The image is built under a plain name and then copied, so only info meets the odd one. The
    // file system has to accept the byte 0xff in a name, as Linux ones usually do.
    const fs::path odd = dir / "tab\there \"quoted\" back\\slash \x01 \xff.img";
    fs::copy_file(built, odd);
    const std::string json = tool({"info", "--json", odd.string()}).output;
    // The leading slash and the closing quote pin the whole file name, so nothing extra can stand
    // before or after the escaped characters.
    EXPECT_NE(json.find("/tab\\there \\\"quoted\\\" back\\\\slash \\u0001 \\ufffd.img\""), std::string::npos)
        << json;
    // The control and invalid bytes appear only escaped.
    EXPECT_EQ(json.find('\t'), std::string::npos);
    EXPECT_EQ(json.find('\x01'), std::string::npos);
    EXPECT_EQ(json.find('\xff'), std::string::npos);
    // Only the temporary folder's part is compared: the end of the path holds U+FFFD in place of
    // the byte 0xff, so the decoded value cannot equal the real path.
    EXPECT_EQ(jsonValue(json, "image")->substr(0, dir.path().string().size()), dir.path().string());
    Hfsutils hfsutils(built, 0);
    EXPECT_EQ(hfsutils.data(":Docs:data.bin"), kData);
}

TEST(ToolInfoTest, AFileThatIsNoImageIsSaidSo) {
    TempDir dir;
    // 4096 bytes reach well past byte 1024, where a volume's header would be, so the file has
    // contents to be judged there and is not merely too short.
    writeFile(dir / "notes.txt", std::string(4096, 'x'));
    CommandResult info = tool({"info", (dir / "notes.txt").string()});
    EXPECT_EQ(info.status, 1) << info.output;
    EXPECT_NE(info.output.find("folder2hfs: "), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("Volume 1"), std::string::npos) << info.output;
}

// Sizes read one way in every message: a floppy by its name too, the rest
// in KiB, MiB or GiB with one decimal (the build's summary, info, extract's summary).
TEST(ToolUnits, SizesHaveOneStyleEverywhere) {
    TempDir dir;
    makeSource(dir / "src");
    const fs::path image = dir / "floppy.img";
    // 1440K is 1474560 bytes, or 1.406 MiB, which one decimal shows as 1.4 MiB.
    CommandResult build = tool({"build", "--size", "1440K", "-o", image.string(), (dir / "src").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    EXPECT_NE(build.output.find("': 1.4 MiB (1440K), "), std::string::npos) << build.output;
    CommandResult info = tool({"info", image.string()});
    EXPECT_NE(info.output.find("a bare HFS volume of 1.4 MiB (1440K)"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Size: 1.4 MiB (1440K) in "), std::string::npos) << info.output;
    CommandResult extract = tool({"extract", "-o", (dir / "out").string(), image.string()});
    ASSERT_EQ(extract.status, 0) << extract.output;
    uint64_t bytes = 0;
    // Adds up the files' data as the host sees it: 10 + 5000 + 0 = 5010 bytes, about 4.9 KiB. The
    // source has no sidecars, which would add bytes of their own to the sum.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "src")) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    EXPECT_NE(extract.output.find(", " + QWByteCountText(bytes) + ".\n"), std::string::npos) << extract.output;
    // The summary must not fall back to a bare byte count such as "5010 bytes."
    EXPECT_EQ(extract.output.find(" bytes."), std::string::npos) << extract.output;
}

}  // namespace
}  // namespace hfs::test
