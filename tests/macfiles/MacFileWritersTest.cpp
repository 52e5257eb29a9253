// The writers' output read back by the readers of the same formats, and by
// hfsutils where it reads the format (BinHex through `hcopy -b`; MacBinary
// through `hcopy -m` is in the extraction tests).
#include <gtest/gtest.h>

#include <memory>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/BinHex.h"
#include "macfiles/MacBinary.h"
#include "macfiles/MacEncodedFile.h"
#include "support/MacFileWriters.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;

// Small builders make an item description and fork bytes, a writer turns them into a container,
// and a reader decodes it for comparison field by field. The AppleDouble, AppleSingle and
// MacBinary writers return only the bytes before the forks, so the tests append the forks in the
// order the header describes or, for MacBinary, just pass the reader the total length. The BinHex
// writer instead takes the fork bytes as a stream between begin and finish and hands its text to a
// callback.
MacItemInfo fileInfo(const std::string& name, const char (&codes)[9], uint16_t flags, uint16_t v, uint16_t h) {
    MacItemInfo info;
    info.macName.assign(name.begin(), name.end());
    // A literal for codes has to be eight characters plus the terminating zero, which the loop
    // leaves out; bytes 0-3 become the type and bytes 4-7 the creator.
    for (size_t i = 0; i < 8; ++i) info.finderInfo[i] = static_cast<uint8_t>(codes[i]);
    // The 16-bit fields go in high byte first: flags 0x0420 put 0x04 in byte 8 and 0x20 in byte 9.
    info.finderInfo[8] = static_cast<uint8_t>(flags >> 8);
    info.finderInfo[9] = static_cast<uint8_t>(flags);
    info.finderInfo[10] = static_cast<uint8_t>(v >> 8);
    info.finderInfo[11] = static_cast<uint8_t>(v);
    info.finderInfo[12] = static_cast<uint8_t>(h >> 8);
    info.finderInfo[13] = static_cast<uint8_t>(h);
    return info;
}

// Since 31 is odd, 256 consecutive bytes are all different and the sequence then repeats. No byte
// equals its neighbour, so a fork read from a slightly wrong offset does not compare equal.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
    return out;
}

// ---- AppleDouble and AppleSingle ------------------------------------------------------------

struct AppleDoubleCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    MacItemInfo info;
    // Empty means that the reader must report no resource fork at all, not one of length zero.
    Bytes rsrc;
};

class AppleDoubleWriter : public ::testing::TestWithParam<AppleDoubleCase> {};

TEST_P(AppleDoubleWriter, WhatItWritesTheReaderReads) {
    const AppleDoubleCase& c = GetParam();
    auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(c.info, c.rsrc.size()));
    ASSERT_TRUE(header);
    Bytes file = *header;
    // The header already gives the fork's offset and length, but its bytes are left to the caller;
    // they must follow directly, with no padding.
    file.insert(file.end(), c.rsrc.begin(), c.rsrc.end());
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    uint32_t entry = 0;
    auto record = AppleDouble::parseBytes(file, "sidecar", &problem, &entry);
    ASSERT_TRUE(record) << static_cast<int>(problem) << " entry " << entry;
    EXPECT_EQ(record->finderInfo, c.info.finderInfo);
    EXPECT_EQ(record->locked, c.info.isLocked);
    EXPECT_EQ(record->creationDate, c.info.creationDate);
    EXPECT_EQ(record->modificationDate, c.info.modificationDate);
    EXPECT_EQ(record->backupDate, c.info.backupDate);
    if (c.rsrc.empty()) {
        EXPECT_FALSE(record->resourceFork);
    } else {
        ASSERT_TRUE(record->resourceFork);
        EXPECT_EQ(record->resourceFork->bytes, c.rsrc);
    }
}

// Works on its own copy of info. An empty optional means that the date is unknown, which is
// different from 0, the first second of 2001.
MacItemInfo dated(MacItemInfo info, std::optional<HostDate> created, std::optional<HostDate> modified,
                  std::optional<HostDate> backedUp, bool locked) {
    info.creationDate = created;
    info.modificationDate = modified;
    info.backupDate = backedUp;
    info.isLocked = locked;
    return info;
}

// The values sit in the low bytes of big-endian 16-bit fields, so byte 1 alone makes the top
// coordinate 40. The MacBinary and BinHex tests also use this item as one their writers must
// refuse.
MacItemInfo folderInfo() {
    MacItemInfo info;
    info.isFolder = true;
    info.macName = {'F'};
    info.finderInfo[1] = 40;   // frRect.top
    info.finderInfo[9] = 0x10;
    info.finderInfo[17] = 7;   // frScroll.v
    return info;
}

// The dates cover a negative value (-5e8 seconds falls in 1985), zero, and absent ones. The
// one-byte fork checks that even the shortest fork is reported as present.
INSTANTIATE_TEST_SUITE_P(
    Items, AppleDoubleWriter,
    ::testing::Values(
        AppleDoubleCase{"fileWithFork", dated(fileInfo("A", "TEXTttxt", 0x0400, 3, 4), 1000, 2000, 3000, false),
                        pattern(5000, 1)},
        AppleDoubleCase{"lockedNoFork", dated(fileInfo("B", "APPLTOOL", 0, 0, 0), -5e8, 0, std::nullopt, true), {}},
        AppleDoubleCase{"noDates", dated(fileInfo("C", "????????", 0x4000, 1, 1), std::nullopt, std::nullopt,
                                         std::nullopt, false),
                        {0x90}},
        AppleDoubleCase{"folder", dated(folderInfo(), 10, 20, std::nullopt, false), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppleDoubleWriter, HeaderFieldsAreVersionTwoWithEntriesAfterTheTable) {
    auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(fileInfo("A", "TEXTttxt", 0, 0, 0), 10));
    ASSERT_TRUE(header);
    BigEndianReader r(*header);
    EXPECT_EQ(r.u32(0), kAppleDoubleMagic);
    EXPECT_EQ(r.u32(4), 0x00020000u);
    EXPECT_EQ(r.u16(24), 4);  // Finder info, dates, file info, resource fork
    EXPECT_EQ(r.u32(26), kAppleEntryFinderInfo);
    // The fixed header takes 26 bytes and each table entry 12 (id, offset, length), so with four
    // entries the first data starts at 26 + 48 = 74.
    EXPECT_EQ(r.u32(30), 26u + 4 * 12);
    EXPECT_EQ(r.u32(34), 32u);
    // The fourth entry starts at 26 + 3 * 12 = 62; its offset and length follow 4 and 8 bytes
    // later.
    EXPECT_EQ(r.u32(26 + 36), kAppleEntryResourceFork);
    EXPECT_EQ(r.u32(26 + 40), header->size());  // the fork follows the returned bytes
    EXPECT_EQ(r.u32(26 + 44), 10u);
}

// Entry 2 has only a length, as its 10 bytes are to be appended by the caller, while entry 9
// brings its 32 bytes along. The returned bytes end where appended data begins, so a held entry
// cannot come after an appended one.
TEST(AppleDoubleWriter, RefusesAHeldEntryAfterAnAppendedOne) {
    EXPECT_FALSE(AppleDouble::containerBytes({{2, {}, 10}, {9, Bytes(32, 0), std::nullopt}}));
}

// Host dates count from 2001, so the stored value is the host date plus 366 * 86400 = 31622400. It
// is a signed 32-bit number: one second before 2000 is -1, or 0xFFFFFFFF. A date out of that
// range, such as 1e12, is stored as unknown, just like a missing one.
TEST(AppleDoubleWriter, DatesCountFrom2000UTC) {
    const struct {
        std::optional<HostDate> date;
        uint32_t raw;
    } cases[] = {
        {std::nullopt, kAppleDoubleUnknownDate},
        {0.0, 366u * 86400u},  // 2001-01-01 is one leap year after 2000-01-01
        {-366.0 * 86400.0, 0},
        {-366.0 * 86400.0 - 1, 0xFFFFFFFFu},
        {1e12, kAppleDoubleUnknownDate},
    };
    for (const auto& c : cases) EXPECT_EQ(AppleDouble::appleDoubleDateFromHostDate(c.date), c.raw);
}

TEST(AppleSingleWriter, TheReaderFindsNameAndBothForks) {
    test::TempDir dir;
    MacItemInfo info = dated(fileInfo("R\x8Esum\x8E", "WDBNMSWD", 0, 5, 6), 100, 200, std::nullopt, false);
    const Bytes data = pattern(333, 2), rsrc = pattern(4444, 3);
    auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, rsrc.size(), data.size(), true),
                                              kAppleSingleMagic);
    ASSERT_TRUE(header);
    Bytes file = *header;
    // The resource fork goes before the data fork because the offsets in the header assume that
    // order. The forks differ in length and seed, so swapping them would fail the comparisons
    // below.
    file.insert(file.end(), rsrc.begin(), rsrc.end());
    file.insert(file.end(), data.begin(), data.end());
    test::writeFile(dir / "a.as", file);
    auto record = AppleDouble::parseFile(dir / "a.as", nullptr, nullptr, kAppleSingleMagic);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->realName, info.macName);
    EXPECT_EQ(test::readFork(*record->dataFork), data);
    EXPECT_EQ(test::readFork(*record->resourceFork), rsrc);
    EXPECT_EQ(record->finderInfo, info.finderInfo);
}

// ---- MacBinary ---------------------------------------------------------------------------------------

TEST(MacBinaryWriter, TheReaderGetsEveryFieldBack) {
    // Fixes the time zone for the whole test, so the creation date compared below cannot depend on
    // the machine's setting.
    test::ScopedTimeZone tz("UTC");
    struct Case {
        const char* name;
        uint16_t flags;
        uint16_t extendedFlags;
        bool locked;
    } cases[] = {{"plain", 0x0000, 0, false}, {"flags both bytes", 0x4421, 0, true}, {"extended", 0x0020, 0x8000, false}};
    // MacBinary keeps the two bytes of the Finder flags in separate places, hence a case with bits
    // in both. Of 0x4421 the reader returns 0x4420, because the mask 0x0101 removes the lowest
    // bit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacItemInfo info = fileInfo("Tool", "APPLTOOL", c.flags, 300, 400);
        // Bytes 24 and 25 hold the extended flags. Setting the high byte is enough here, as the
        // low byte of 0x8000 is zero.
        info.finderInfo[24] = static_cast<uint8_t>(c.extendedFlags >> 8);
        info.isLocked = c.locked;
        info.creationDate = 700000000;
        info.modificationDate = 700000100;
        auto header = MacBinary::headerForItem(info, 1000, 129);
        ASSERT_TRUE(header);
        ASSERT_EQ(header->size(), 128u);
        // Each fork is padded to a multiple of 128: 1000 bytes take 24 more to reach 1024, and 129
        // take 127 more to reach 256. The decoder sees only the header here, so it needs this
        // total to check the fork lengths against.
        const uint64_t total = 128 + 1000 + MacBinary::paddingAfter(1000) + 129 + MacBinary::paddingAfter(129);
        EXPECT_EQ(total, 128u + 1024 + 256);
        auto decoded = decodeMacBinaryHeader(*header, total);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->macName, info.macName);
        EXPECT_EQ(decoded->typeCode, 0x4150504Cu);
        EXPECT_EQ(decoded->creatorCode, 0x544F4F4Cu);
        EXPECT_EQ(decoded->finderFlags, c.flags & ~0x0101);  // the reader drops what the Finder recomputes
        EXPECT_EQ(decoded->extendedFinderFlags, c.extendedFlags);
        EXPECT_EQ(decoded->location, (QWFileInfoPoint{300, 400}));
        EXPECT_EQ(decoded->isLocked, c.locked);
        EXPECT_EQ(decoded->creationDate, HFSSerialization::hfsDateFromCocoaDate(700000000.0));
        EXPECT_EQ(decoded->dataForkOffset, 128u);
        EXPECT_EQ(decoded->dataForkLength, 1000u);
        EXPECT_EQ(decoded->resourceForkOffset, 128u + 1024);
        EXPECT_EQ(decoded->resourceForkLength, 129u);
    }
}

// A folder, an empty name, a name of 64 bytes and a fork of 0x80000000 bytes are each refused. The
// last check shows that 63 bytes is still a valid name length and that both forks may be empty.
TEST(MacBinaryWriter, RefusesWhatTheHeaderCannotHold) {
    MacItemInfo folder = folderInfo();
    MacItemInfo unnamed = fileInfo("", "TEXTttxt", 0, 0, 0);
    MacItemInfo longName = fileInfo(std::string(64, 'n'), "TEXTttxt", 0, 0, 0);
    EXPECT_FALSE(MacBinary::headerForItem(folder, 0, 0));
    EXPECT_FALSE(MacBinary::headerForItem(unnamed, 0, 0));
    EXPECT_FALSE(MacBinary::headerForItem(longName, 0, 0));
    EXPECT_FALSE(MacBinary::headerForItem(fileInfo("n", "TEXTttxt", 0, 0, 0), 0x80000000u, 0));
    EXPECT_TRUE(MacBinary::headerForItem(fileInfo(std::string(63, 'n'), "TEXTttxt", 0, 0, 0), 0, 0));
}

// ---- BinHex ------------------------------------------------------------------------------------------------

Bytes binHexOf(const MacItemInfo& info, const Bytes& data, const Bytes& rsrc, size_t piece) {
    Bytes text;
    // The callback holds a reference to text, which is declared first and therefore outlives the
    // writer.
    BinHexWriter writer([&](std::span<const uint8_t> bytes) { text.insert(text.end(), bytes.begin(), bytes.end()); });
    EXPECT_TRUE(writer.begin(info, data.size(), rsrc.size()));
    // The writer gets both forks as one stream and finds the boundary from the lengths passed to
    // begin. A piece may straddle it: with 1308 data bytes and pieces of 777, the second piece
    // holds the end of the data and the start of the resource fork.
    Bytes forks = data;
    forks.insert(forks.end(), rsrc.begin(), rsrc.end());
    // The last piece may be shorter, and with two empty forks add is not called at all, so finish
    // must cope with that.
    for (size_t at = 0; at < forks.size(); at += piece) {
        writer.add(std::span<const uint8_t>(forks).subspan(at, std::min(piece, forks.size() - at)));
    }
    EXPECT_TRUE(writer.finish());
    return text;
}

Bytes binHexFork(const fs::path& file, bool resource) {
    Error error;
    auto reader = BinHexForkReader::open(file, resource, &error);
    EXPECT_TRUE(reader) << error.description;
    Bytes out;
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // recorded above and the function leaves here before using the null reader.
    if (!reader) return out;
    uint8_t buffer[500];
    for (size_t n; (n = reader->read(buffer)) != 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
}

struct BinHexCase {
    const char* name;
    Bytes data, rsrc;
};

class BinHexWriterTest : public ::testing::TestWithParam<BinHexCase> {};

TEST_P(BinHexWriterTest, TheReaderAndHFSUtilsDecodeIt) {
    test::TempDir dir;
    const BinHexCase& c = GetParam();
    const MacItemInfo info = fileInfo("Read Me", "TEXTttxt", 0x0420, 0, 0);
    const Bytes text = binHexOf(info, c.data, c.rsrc, 777);
    test::writeFile(dir / "in.hqx", text);
    // Starts as true so that the check below proves the decoder cleared it.
    bool damaged = true;
    auto decoded = decodeMacEncodedFile(dir / "in.hqx", &damaged);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(damaged);
    EXPECT_EQ(decoded->format, MacEncodedFile::Format::BinHex);
    EXPECT_EQ(decoded->macName, info.macName);
    EXPECT_EQ(decoded->typeCode, 0x54455854u);
    EXPECT_EQ(decoded->creatorCode, 0x74747874u);
    EXPECT_EQ(decoded->finderFlags, 0x0420);
    EXPECT_EQ(binHexFork(dir / "in.hqx", false), c.data);
    EXPECT_EQ(binHexFork(dir / "in.hqx", true), c.rsrc);
    // The text is lines of at most 64 characters.
    size_t column = 0;
    for (uint8_t ch : text) {
        column = ch == '\n' ? 0 : column + 1;
        EXPECT_LE(column, 64u);
    }

    // Returns instead of skipping, so the checks already made still count as a pass where hfsutils
    // is missing.
    if (!test::commandExists("hformat")) return;
    const fs::path image = dir / "hqx.img";
    test::writeFile(image, Bytes(800 * 1024, 0));
    // hfsutils remembers the mounted volume in a file under HOME; the temporary directory keeps
    // that apart from the user's own state.
    const std::vector<std::string> env = {"HOME=" + dir.path().string()};
    auto run = [&](const std::vector<std::string>& argv) {
        const test::CommandResult r = test::runCommand(argv, env);
        EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    };
    run({"hformat", "-l", "Hqx", image.string()});
    run({"hmount", image.string()});
    run({"hcopy", "-b", (dir / "in.hqx").string(), ":"});
    // A raw copy brings out only the data fork, so the MacBinary copy after it is needed to check
    // the type and the resource fork.
    run({"hcopy", "-r", ":Read Me", (dir / "data").string()});
    run({"hcopy", "-m", ":Read Me", (dir / "out.bin").string()});
    run({"humount"});
    EXPECT_EQ(test::readFile(dir / "data"), c.data);
    const Bytes macBinary = test::readFile(dir / "out.bin");
    auto exported = decodeMacBinaryHeader(macBinary, macBinary.size());
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->typeCode, 0x54455854u);
    EXPECT_EQ(Bytes(macBinary.begin() + static_cast<std::ptrdiff_t>(exported->resourceForkOffset),
                    macBinary.begin() + static_cast<std::ptrdiff_t>(exported->resourceForkOffset +
                                                                    exported->resourceForkLength)),
              c.rsrc);
}

// A BinHex run is packed as the byte, 0x90 and a count of at most 255, so the 1000 zeros need
// several runs. A literal 0x90 is written as 0x90 0x00. The last 0x90 of the second insert joins
// the 300 after it, making a run of 301.
Bytes runsAndMarkers() {
    Bytes out(1000, 0);                        // a long run
    out.insert(out.end(), {0x90, 0x01, 0x90});  // the marker byte alone
    out.insert(out.end(), 300, 0x90);          // a run of the marker, longer than one count
    out.insert(out.end(), {7, 7, 7, 8, 8});    // runs too short to pack
    return out;
}

// The 70000-byte fork has a length that does not fit in 16 bits.
INSTANTIATE_TEST_SUITE_P(Forks, BinHexWriterTest,
                         ::testing::Values(BinHexCase{"empty", {}, {}}, BinHexCase{"dataOnly", {'h', 'i'}, {}},
                                           BinHexCase{"runsAndMarkers", runsAndMarkers(), pattern(9000, 5)},
                                           BinHexCase{"resourceOnly", {}, pattern(70000, 9)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three bytes are too few for the promised 4 + 0 and too many for 1 + 1; both show in the result
// of finish. A folder is already refused by begin.
TEST(BinHexWriterTest, ForksOfTheWrongLengthDoNotFinish) {
    const MacItemInfo info = fileInfo("x", "TEXTttxt", 0, 0, 0);
    BinHexWriter shorter([](std::span<const uint8_t>) {});
    ASSERT_TRUE(shorter.begin(info, 4, 0));
    shorter.add(Bytes{1, 2, 3});
    EXPECT_FALSE(shorter.finish());
    BinHexWriter longer([](std::span<const uint8_t>) {});
    ASSERT_TRUE(longer.begin(info, 1, 1));
    longer.add(Bytes{1, 2, 3});
    EXPECT_FALSE(longer.finish());
    BinHexWriter folder([](std::span<const uint8_t>) {});
    EXPECT_FALSE(folder.begin(folderInfo(), 0, 0));
}

}  // namespace
}  // namespace hfs
