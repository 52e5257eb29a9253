// A .dmg inside a MacBinary (".dmg.bin"), AppleSingle or BinHex (".dmg.hqx")
// file: the image `build --format dmg` makes, wrapped by the writers of
// src/macfiles/, is read through the wrapper in place. ls, check, info and
// extract see its volume, extract gives the source's files byte for byte,
// convert to bare gives the volume of the plain .dmg (read back by hfsutils),
// and the editor refuses it as it refuses the plain .dmg. A wrapper whose data
// fork ends before the ranges the trailer gives is refused with a sentence.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "codec/BigEndian.h"
#include "diskimage/HFSImageVolumes.h"
#include "diskimage/UDIFImage.h"
#include "generator/GeneratorTestSupport.h"
#include "macfiles/BinHex.h"
#include "support/MacFileWriters.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDiskImageType = 0x64496D67;    // 'dImg'
constexpr uint32_t kDiskCopyCreator = 0x64437079;  // 'dCpy'

// The source folder "Wrapped": a text file, a file of patterned bytes longer
// than one UDIF chunk's worth of sectors in many places, and a nested folder.
const std::map<std::string, Bytes>& sourceFiles() {
    static const std::map<std::string, Bytes> files = [] {
        const std::string text = "a file inside a .dmg inside a wrapper\n";
        return std::map<std::string, Bytes>{{"Read Me.txt", Bytes(text.begin(), text.end())},
                                            {"pattern.bin", patterned(300000, 33)},
                                            {"Folder/inner.bin", patterned(5000, 7)}};
    }();
    return files;
}

Bytes inMacBinary(const Bytes& dmg) { return makeMacBinary("disk.dmg", kDiskImageType, kDiskCopyCreator, 0, dmg, {}); }
// A resource fork after the data fork: the .dmg's trailer is not the file's end.
Bytes inMacBinaryWithResources(const Bytes& dmg) {
    return makeMacBinary("disk.dmg", kDiskImageType, kDiskCopyCreator, 0, dmg, patterned(4096, 5));
}
// The data fork the last entry: the file ends with the .dmg's trailer, whose
// offsets still count from the fork, not from the file.
Bytes inAppleSingle(const Bytes& dmg) { return makeAppleSingle({{3, Bytes{'d', 'i', 's', 'k'}}, {1, dmg}}); }
Bytes inBinHex(const Bytes& dmg) { return makeBinHex({'d', 'i', 's', 'k', '.', 'd', 'm', 'g'}, dmg); }

class UDIFWrappedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        for (const auto& [name, bytes] : sourceFiles()) {
            fs::create_directories((*dir_ / "Wrapped" / name).parent_path());
            writeFile(*dir_ / "Wrapped" / name, bytes);
        }
        const CommandResult built =
            tool({"build", "-q", "--format", "dmg", "-o", (*dir_ / "plain.dmg").string(), (*dir_ / "Wrapped").string()});
        ASSERT_EQ(built.status, 0) << built.output;
        const CommandResult bare =
            tool({"convert", (*dir_ / "plain.dmg").string(), "-o", (*dir_ / "plain.img").string(), "--format", "bare"});
        ASSERT_EQ(bare.status, 0) << bare.output;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static Bytes plainDmg() { return readFile(*dir_ / "plain.dmg"); }
    static Bytes plainVolume() { return readFile(*dir_ / "plain.img"); }

    TempDir work_;

private:
    static TempDir* dir_;
};
TempDir* UDIFWrappedTest::dir_ = nullptr;

struct WrappedCase {
    const char* name;
    Bytes (*wrap)(const Bytes&);
};
void PrintTo(const WrappedCase& c, std::ostream* out) { *out << c.name; }

class UDIFWrappedReadTest : public UDIFWrappedTest, public ::testing::WithParamInterface<WrappedCase> {};

TEST_P(UDIFWrappedReadTest, EveryCommandSeesTheVolumeInside) {
    const Bytes dmg = plainDmg();
    ASSERT_FALSE(dmg.empty());
    const fs::path image = work_ / "disk.dmg.wrapped";
    writeFile(image, GetParam().wrap(dmg));
    ASSERT_NE(readFile(image), dmg);

    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_FALSE(layout.problem) << layout.problemText;
    EXPECT_EQ(layout.encoding, HFSImageEncoding::udif);
    ASSERT_EQ(layout.volumes.size(), 1u);
    EXPECT_EQ(layout.volumes[0].name, "Wrapped");
    EXPECT_TRUE(layout.volumes[0].inDecodedDisk);
    // The decoded disk is the plain .dmg's, byte for byte.
    Error error;
    auto contents = HFSOpenImageContents(image, &error);
    ASSERT_TRUE(contents) << error.description;
    const uint64_t size = contents->seekToEndOfFile();
    contents->seekToFileOffset(0);
    EXPECT_EQ(contents->readDataOfLength(static_cast<size_t>(size)), plainVolume());

    const CommandResult listed = tool({"ls", "-R", image.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    for (const char* name : {"Read Me.txt", "pattern.bin", "inner.bin"})
        EXPECT_NE(listed.output.find(name), std::string::npos) << listed.output;
    const CommandResult checked = tool({"check", image.string()});
    EXPECT_EQ(checked.status, 0) << checked.output;
    const CommandResult told = tool({"info", "--json", image.string()});
    EXPECT_EQ(told.status, 0) << told.output;
    EXPECT_NE(told.output.find("\"storage\": \"udif\""), std::string::npos) << told.output;
    const CommandResult extracted = tool({"extract", image.string(), "-o", (work_ / "out").string()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    for (const auto& [name, bytes] : sourceFiles()) EXPECT_EQ(readFile(work_ / "out" / name), bytes) << name;

    // Changed in place it is not, as the plain .dmg is not: convert it first.
    const Bytes before = readFile(image);
    const CommandResult changed = tool({"mkdir", image.string(), "New"});
    EXPECT_NE(changed.status, 0) << changed.output;
    EXPECT_NE(changed.output.find("convert it to a plain image first"), std::string::npos) << changed.output;
    EXPECT_EQ(readFile(image), before);

    // convert reads it as any kind: the plain .dmg's volume, which hfsutils reads.
    const CommandResult converted =
        tool({"convert", image.string(), "-o", (work_ / "bare.img").string(), "--format", "bare"});
    ASSERT_EQ(converted.status, 0) << converted.output;
    EXPECT_EQ(readFile(work_ / "bare.img"), plainVolume());
    std::map<std::string, Bytes> held;
    for (const auto& [name, bytes] : sourceFiles()) {
        std::string hfsPath = "Wrapped:" + name;
        std::replace(hfsPath.begin(), hfsPath.end(), '/', ':');
        held[hfsPath] = bytes;
    }
    expectImageHolds(work_ / "bare.img", held);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, UDIFWrappedReadTest,
                         ::testing::Values(WrappedCase{"MacBinary", inMacBinary},
                                           WrappedCase{"MacBinaryWithResourceFork", inMacBinaryWithResources},
                                           WrappedCase{"AppleSingle", inAppleSingle},
                                           WrappedCase{"BinHex", inBinHex}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Data forks shorter than their trailer says ------------------------------------------

// The .dmg without its first 4 KiB: the trailer, still the fork's last 512
// bytes, gives a data fork and a property list that end past the fork's end.
Bytes cutAtTheStart(const Bytes& dmg) { return Bytes(dmg.begin() + 4096, dmg.end()); }
// The property list's length in the trailer reaching 600 bytes past the
// trailer's end: past the data fork, though not past the file when a
// resource fork follows it.
Bytes xmlPastTheFork(const Bytes& dmg) {
    Bytes bytes = dmg;
    const uint64_t at = bytes.size() - kUDIFTrailerSize + 224;
    BigEndianReader reader(std::span<const uint8_t>(bytes).subspan(at, 8));
    BigEndianWriter(bytes).u64(at, reader.u64(0) + kUDIFTrailerSize + 600);
    return bytes;
}

struct ShortForkCase {
    const char* name;
    Bytes (*damage)(const Bytes&);
    Bytes (*wrap)(const Bytes&);
};
void PrintTo(const ShortForkCase& c, std::ostream* out) { *out << c.name; }

class UDIFWrappedShortForkTest : public UDIFWrappedTest, public ::testing::WithParamInterface<ShortForkCase> {};

TEST_P(UDIFWrappedShortForkTest, IsRefusedWithASentence) {
    const ShortForkCase& c = GetParam();
    const Bytes dmg = plainDmg();
    ASSERT_FALSE(dmg.empty());
    const fs::path image = work_ / "disk.dmg.wrapped";
    writeFile(image, c.wrap(c.damage(dmg)));
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    EXPECT_EQ(layout.problem, HFSImageLayoutProblem::damaged) << layout.problemText;
    EXPECT_EQ(layout.encoding, HFSImageEncoding::udif);
    const std::string words = "past the end of the data fork it ends";
    EXPECT_NE(layout.problemText.find(words), std::string::npos) << layout.problemText;
    for (const char* command : {"ls", "check", "info"}) {
        const CommandResult result = tool({command, image.string()});
        EXPECT_EQ(result.status, 1) << command << ": " << result.output;
        EXPECT_NE(result.output.find(words), std::string::npos)
            << command << ": " << result.output;
    }
    const CommandResult extracted = tool({"extract", image.string(), "-o", (work_ / "out").string()});
    EXPECT_EQ(extracted.status, 1) << extracted.output;
    EXPECT_FALSE(fs::exists(work_ / "out"));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, UDIFWrappedShortForkTest,
    ::testing::Values(ShortForkCase{"MacBinaryCutAtTheStart", cutAtTheStart, inMacBinary},
                      ShortForkCase{"MacBinaryListPastTheFork", xmlPastTheFork, inMacBinaryWithResources},
                      ShortForkCase{"AppleSingleCutAtTheStart", cutAtTheStart, inAppleSingle},
                      ShortForkCase{"BinHexCutAtTheStart", cutAtTheStart, inBinHex}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
