// `folder2hfs build` with the options that change what the host files become:
// --no-decode, --type-map and --convert-text, and the import report. Every
// image is read back by hfsutils: codes and fork sizes from `hls -l`, data
// forks byte for byte from `hcopy -r`.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/MacFileWriters.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;


Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

constexpr uint32_t code(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}

// An AppleDouble v2 sidecar of the test's own: Finder info (entry 9) and a resource fork (entry 2).
Bytes appleDouble(uint32_t type, uint32_t creator, const Bytes& rsrc) {
    Bytes finderInfo(32, 0);
    BigEndianWriter(finderInfo).u32(0, type);
    BigEndianWriter(finderInfo).u32(4, creator);
    return makeAppleSingle({{9, finderInfo}, {2, rsrc}}, 0x00051607);
}

const std::string kText = "caf\xc3\xa9\nend\r\n";  // UTF-8, LF and CR LF
const std::string kMacText = "caf\x8e\rend\r";     // Mac OS Roman, CR
const Bytes kToolRsrc(300, 0x52);
const Bytes kMacBinary = makeMacBinary("Tool", code("APPL"), code("TOOL"), 0, bytesOf("code"), kToolRsrc);
const std::string kPhoto = "\xff\xd8\xff\xe0 not really a picture";

// The source folder every case builds: a MacBinary file, a UTF-8 text, a
// picture, a file of an extension only a map knows, an application whose
// Finder info and resource fork sit in an AppleDouble sidecar.
void makeSource(const fs::path& dir) {
    fs::create_directories(dir);
    writeFile(dir / "tool.bin", kMacBinary);
    writeFile(dir / "notes.txt", kText);
    writeFile(dir / "photo.jpg", kPhoto);
    writeFile(dir / "data.xyz", std::string("xyz"));
    writeFile(dir / "App", std::string("data fork of the app"));
    writeFile(dir / "._App", appleDouble(code("APPL"), code("abcd"), Bytes(1000, 0x41)));
}

struct HfsFile {
    std::string codes;  // "TYPE/CREA"
    uint64_t rsrcSize = 0, dataSize = 0;
    Bytes data;
};

// Every file of the volume's root folder as hfsutils reads it.
std::map<std::string, HfsFile> readBackByHfsutils(const fs::path& image, const fs::path& scratch) {
    std::vector<std::string> env{"HOME=" + scratch.string()};
    // hfsutils mounts no volume below 800K; zeros after the volume keep it as it is.
    fs::path mountable = scratch / "mountable.img";
    fs::copy_file(image, mountable, fs::copy_options::overwrite_existing);
    if (fs::file_size(mountable) < 819200) fs::resize_file(mountable, 819200);
    std::map<std::string, HfsFile> files;
    CommandResult mount = runCommand({"hmount", mountable.string()}, env);
    EXPECT_EQ(mount.status, 0) << mount.output;
    if (mount.status != 0) return files;
    CommandResult hls = runCommand({"hls", "-l", "-a", "-N", ":"}, env);
    std::istringstream in(hls.output);
    for (std::string line; std::getline(in, line);) {
        // "f  TYPE/CREA  rsrc  data  Mon DD HH:MM name"
        if (line.size() < 13 || line[0] != 'f') continue;
        HfsFile file{line.substr(3, 9), 0, 0, {}};
        std::istringstream fields(line.substr(12));
        std::string month, day, time, name;
        fields >> file.rsrcSize >> file.dataSize >> month >> day >> time;
        std::getline(fields, name);
        name = name.substr(1);
        fs::path copy = scratch / "copy";
        fs::remove(copy);
        CommandResult hcopy = runCommand({"hcopy", "-r", ":" + name, copy.string()}, env);
        EXPECT_EQ(hcopy.status, 0) << name << ": " << hcopy.output;
        if (hcopy.status == 0) file.data = readFile(copy);
        files[name] = file;
    }
    runCommand({"humount"}, env);
    return files;
}

struct OptionsCase {
    const char* label;
    friend void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.label; }
    std::vector<std::string> options;
    // name on the volume -> codes, resource and data fork sizes; data checked where given
    std::map<std::string, HfsFile> expected;
    bool reportsDecoded;
};

class ToolBuildOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ToolBuildOptionsTest, HostFilesBecomeWhatTheOptionsSay) {
    const auto& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    writeFile(dir / "types.map", std::string("# ours\njpg JPEG R*ch\n.XYZ ABCD EFGH\n"));
    std::vector<std::string> args{"build", "--no-check", "-o", (dir / "out.img").string()};
    for (const auto& option : c.options) args.push_back(option == "MAP" ? (dir / "types.map").string() : option);
    args.push_back((dir / "src").string());
    CommandResult build = tool(args);
    ASSERT_EQ(build.status, 0) << build.output;

    // The import report: the sidecar's two fields, and the decoded MacBinary file when decoding.
    EXPECT_NE(build.output.find("Finder information: 1 from AppleDouble"), std::string::npos) << build.output;
    EXPECT_NE(build.output.find("resource forks: 1 from AppleDouble"), std::string::npos) << build.output;
    EXPECT_EQ(build.output.find("Mac files decoded from MacBinary, BinHex or AppleSingle: 1.") != std::string::npos,
              c.reportsDecoded)
        << build.output;

    auto files = readBackByHfsutils(dir / "out.img", dir.path());
    EXPECT_EQ(files.size(), c.expected.size());
    for (const auto& [name, want] : c.expected) {
        ASSERT_EQ(files.count(name), 1u) << name;
        const HfsFile& got = files[name];
        EXPECT_EQ(got.codes, want.codes) << name;
        EXPECT_EQ(got.rsrcSize, want.rsrcSize) << name;
        EXPECT_EQ(got.dataSize, want.dataSize) << name;
        if (!want.data.empty()) {
            EXPECT_EQ(got.data, want.data) << name;
        }
    }
    // Our own long listing shows the same forks' sizes as hfsutils.
    CommandResult ls = tool({"ls", "-l", (dir / "out.img").string()});
    ASSERT_EQ(ls.status, 0) << ls.output;
    for (const auto& [name, want] : c.expected) {
        std::string sizes = std::to_string(want.dataSize);
        sizes = std::string(10 - std::min<size_t>(10, sizes.size()), ' ') + sizes + "  ";
        std::string rsrc = std::to_string(want.rsrcSize);
        sizes += std::string(10 - std::min<size_t>(10, rsrc.size()), ' ') + rsrc;
        EXPECT_NE(ls.output.find(sizes), std::string::npos) << name << "\n" << ls.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ToolBuildOptionsTest,
    ::testing::Values(
        OptionsCase{"Defaults",
                    {},
                    {{"Tool", {"APPL/TOOL", 300, 4, bytesOf("code")}},
                     {"notes.txt", {"TEXT/ttxt", 0, kText.size(), bytesOf(kText)}},
                     {"photo.jpg", {"JPEG/ogle", 0, kPhoto.size(), {}}},
                     {"data.xyz", {"    /    ", 0, 3, {}}},
                     {"App", {"APPL/abcd", 1000, 20, bytesOf("data fork of the app")}}},
                    true},
        OptionsCase{"NoDecodeTypeMapConvertText",
                    {"--no-decode", "--type-map", "MAP", "--convert-text"},
                    {{"tool.bin", {"SIT!/SITx", 0, kMacBinary.size(), kMacBinary}},
                     {"notes.txt", {"TEXT/ttxt", 0, kMacText.size(), bytesOf(kMacText)}},
                     {"photo.jpg", {"JPEG/R*ch", 0, kPhoto.size(), bytesOf(kPhoto)}},
                     {"data.xyz", {"ABCD/EFGH", 0, 3, bytesOf("xyz")}},
                     {"App", {"APPL/abcd", 1000, 20, bytesOf("data fork of the app")}}},
                    false}),
    [](const auto& info) { return std::string(info.param.label); });

struct BadMapCase {
    const char* label;
    friend void PrintTo(const BadMapCase& c, std::ostream* os) { *os << c.label; }
    const char* contents;  // null: no map file at all; "/": a folder
    const char* message;
};

class ToolBadTypeMapTest : public ::testing::TestWithParam<BadMapCase> {};

TEST_P(ToolBadTypeMapTest, FailsWithTheLibrarysMessageAndWritesNoImage) {
    const auto& c = GetParam();
    TempDir dir;
    makeSource(dir / "src");
    fs::path map = dir / "types.map";
    if (c.contents != nullptr && std::string(c.contents) == "/") {
        fs::create_directory(map);
    } else if (c.contents != nullptr) {
        writeFile(map, std::string(c.contents));
    }
    CommandResult build =
        tool({"build", "--no-check", "--type-map", map.string(), "-o", (dir / "out.img").string(), (dir / "src").string()});
    EXPECT_EQ(build.status, 1) << build.output;
    EXPECT_NE(build.output.find(c.message), std::string::npos) << build.output;
    EXPECT_NE(build.output.find(map.string()), std::string::npos) << build.output;
    EXPECT_FALSE(fs::exists(dir / "out.img"));
}

INSTANTIATE_TEST_SUITE_P(Maps, ToolBadTypeMapTest,
                         ::testing::Values(BadMapCase{"Missing", nullptr, "cannot be read"},
                                           BadMapCase{"Folder", "/", "cannot be read"},
                                           BadMapCase{"CreatorMissing", "txt TEXT ttxt\njpg JPEG\n", "line 2"},
                                           BadMapCase{"CodeTooLong", "txt TEXTS ttxt\n", "line 1"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ToolBuildHelpTest, ShowsTheBuildOptions) {
    CommandResult help = tool({"build", "--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    for (const char* option : {"--no-decode", "--type-map", "--convert-text"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option << "\n" << help.output;
    }
}

}  // namespace
}  // namespace hfs::test
