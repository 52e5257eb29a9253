// Catalog keys, folder, file and thread records, extents keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "codec/CodecTestSupport.h"
#include "codec/HFSSerialization.h"

namespace hfs {
namespace {

using test::hexBytes;
using test::offsetPattern;
using test::patternValue;

// Pins the HFS catalog and extents serializers to exact byte layouts, in both directions. makeKey
// takes the key length apart from the name, so the encoding cases can make the two disagree.
// Loading tests start from structs filled with junk where they must show what a load clears or
// leaves alone. Record tests load bytes whose values depend on their offset, check fields against
// those offsets, then encode the struct and expect the source again. The closing tests run the
// loaders on random input and compare the in-place encoders with the vector-returning ones.
HFSCatalogKey makeKey(uint8_t keyLength, uint32_t parentID, const std::string& name) {
    HFSCatalogKey key{};
    key.keyLength = keyLength;
    key.parentID = parentID;
    // The length byte takes the name's full size although at most 31 bytes are copied, so a
    // 40-character name would give a length byte of 40 and 31 name bytes.
    key.nodeName[0] = static_cast<uint8_t>(name.size());
    std::memcpy(key.nodeName + 1, name.data(), std::min<size_t>(name.size(), 31));
    return key;
}

// --- Keys: encoding -----------------------------------------------------------

struct KeyEncodingCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and use only
    // letters, digits and underscores.
    const char* name;
    HFSCatalogKey key;
    const char* bytes;
};

class CatalogKeyEncoding : public ::testing::TestWithParam<KeyEncodingCase> {};

TEST_P(CatalogKeyEncoding, GoldenBytes) {
    const KeyEncodingCase& c = GetParam();
    const Bytes expected = hexBytes(c.bytes);
    EXPECT_EQ(HFSSerialization::dataFromCatalogKey(c.key), expected);
    // The reported length has to include the pad byte: keyLength 10 means 11 key bytes, and the
    // answer is 12.
    EXPECT_EQ(HFSSerialization::encodedLengthOfCatalogKey(c.key), expected.size());
}

// The encoded size is keyLength + 1, rounded up to even: 5 gives 6, 6 gives 7 and then 8, 0 gives
// 1 and then 2. Fields that lie beyond keyLength are dropped, so the empty key loses its parent ID
// 99 and its name.
INSTANTIATE_TEST_SUITE_P(
    Keys, CatalogKeyEncoding,
    ::testing::Values(
        // keyLength 11 = 6 + 5; 12 bytes in all, even, so no pad byte.
        KeyEncodingCase{"LeafHello", makeKey(11, 2, "Hello"), "0B 00 00000002 05 48 65 6C 6C 6F"},
        // keyLength 10: 11 key bytes and one pad byte.
        KeyEncodingCase{"LeafTest", makeKey(10, 2, "Test"), "0A 00 00000002 04 54 65 73 74 00"},
        // Index keys are always 37 key bytes: the name, then 26 zero bytes.
        KeyEncodingCase{"IndexHello", makeKey(37, 2, "Hello"),
                        "25 00 00000002 05 48 65 6C 6C 6F"
                        " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        KeyEncodingCase{"Empty", makeKey(0, 99, "x"), "00 00"},
        // keyLength 5 covers the parent ID but not the name length.
        KeyEncodingCase{"LengthFive", makeKey(5, 0x01020304, "abc"), "05 00 01020304"},
        // keyLength 6 covers the name length byte but not a 3-byte name.
        KeyEncodingCase{"LengthSixNameThree", makeKey(6, 7, "abc"), "06 00 00000007 03 00"},
        // A name length byte beyond 31 never reads past the name buffer.
        KeyEncodingCase{"OversizedNameLength", [] {
                            HFSCatalogKey k = makeKey(37, 2, "");
                            // Set after makeKey, which would otherwise overwrite it with the
                            // name's size. The encoder writes this byte as it stands (C8), while a
                            // thread record's length is cut to 31.
                            k.nodeName[0] = 200;
                            return k;
                        }(),
                        "25 00 00000002 C8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                        " 00 00 00 00 00 00 00 00 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// keyLength 6 with an empty name is the shortest key that holds both the parent ID and the name
// length: 7 key bytes and one pad. The reserved byte lands at offset 1.
TEST(CatalogKeyEncoding, ReservedByteIsWrittenForNonEmptyKeys) {
    HFSCatalogKey key = makeKey(6, 1, "");
    key.reserved = 0x5A;
    EXPECT_EQ(HFSSerialization::dataFromCatalogKey(key), hexBytes("06 5A 00000001 00 00"));
}

// --- Keys: loading ------------------------------------------------------------

TEST(CatalogKeyLoading, LeafKeyRoundTrips) {
    const Bytes source = hexBytes("0C 00 00000011 06 46 6F 6C 64 65 72");  // "Folder", 13 bytes
    HFSCatalogKey key{};
    ASSERT_TRUE(HFSSerialization::loadCatalogKey(key, source));
    EXPECT_EQ(key.keyLength, 12);
    EXPECT_EQ(key.parentID, 17u);
    EXPECT_EQ(key.nodeName[0], 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.nodeName + 1), 6), "Folder");
    // The key ends with its sixth name byte, so this position has no source byte and must read as
    // zero.
    EXPECT_EQ(key.nodeName[7], 0);
    Bytes expected = source;
    expected.push_back(0);  // pad to even
    EXPECT_EQ(HFSSerialization::dataFromCatalogKey(key), expected);
}

// The '/' and ':' exchange belongs to the filename functions of HFSSerialization. If loading a key
// did it too, a name decoded afterwards would be swapped twice.
TEST(CatalogKeyLoading, TakesNameBytesAsTheyAre) {
    const Bytes source = hexBytes("09 00 00000002 03 61 2F 3A");  // "a/:" stays "a/:"
    HFSCatalogKey key{};
    ASSERT_TRUE(HFSSerialization::loadCatalogKey(key, source));
    EXPECT_EQ(Bytes(key.nodeName, key.nodeName + 4), hexBytes("03 61 2F 3A"));
}

TEST(CatalogKeyLoading, EmptyKeyIsAllZero) {
    // The 0xAB fill makes a field that the loader forgets to clear show up in the comparison. One
    // source byte is enough here, because a zero keyLength announces nothing after it.
    HFSCatalogKey key = test::filledWith<HFSCatalogKey>(0xAB);
    const Bytes source = hexBytes("00");
    ASSERT_TRUE(HFSSerialization::loadCatalogKey(key, source));
    EXPECT_TRUE(test::sameBytes(key, HFSCatalogKey{}));
}

// Loading must not shrink the key to its name: keyLength stays 37 rather than 6 + 5 = 11, or
// encoding again would lose the padding. The source comes from the encoder, so the layout itself
// is pinned by the golden cases above.
TEST(CatalogKeyLoading, IndexKeyKeepsItsZeroPadding) {
    const Bytes source = HFSSerialization::dataFromCatalogKey(makeKey(37, 0x1234, "Index"));
    HFSCatalogKey key{};
    ASSERT_TRUE(HFSSerialization::loadCatalogKey(key, source));
    EXPECT_EQ(key.keyLength, 37);
    EXPECT_EQ(HFSSerialization::dataFromCatalogKey(key), source);
}

struct BadKeyCase {
    const char* name;
    const char* bytes;
    uint8_t keptKeyLength;  // what keyLength holds after the failure
};

class CatalogKeyRejection : public ::testing::TestWithParam<BadKeyCase> {};

// Once a length byte has been read, a failed load leaves a key that is zero except for keyLength,
// with nothing left of its previous contents.
TEST_P(CatalogKeyRejection, FailsWithUnexpectedEOFAndAClearedKey) {
    const BadKeyCase& c = GetParam();
    const Bytes source = hexBytes(c.bytes);
    HFSCatalogKey key = test::filledWith<HFSCatalogKey>(0xAB);
    Error error;
    EXPECT_FALSE(HFSSerialization::loadCatalogKey(key, source, &error));
    // The same error is expected for malformed keys whose bytes are all present: keyLength 8 has
    // its 9 bytes in the data, but leaves only 8 - 6 = 2 for a name that claims 5.
    EXPECT_EQ(error.description, QWLocalizedText("UNEXPECTED_EOF"));
    HFSCatalogKey expected{};
    expected.keyLength = c.keptKeyLength;
    EXPECT_TRUE(test::sameBytes(key, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CatalogKeyRejection,
    ::testing::Values(
        // keyLength 12 needs 13 bytes; only 12 are there.
        BadKeyCase{"KeyLongerThanData", "0C 00 00000011 06 46 6F 6C 64 65", 12},
        // Not valid HFS: no room for parent ID and name length.
        BadKeyCase{"KeyLengthThree", "03 00 00 00", 3},
        // A name length above 31 would overrun the 31-byte name buffer.
        BadKeyCase{"NameLongerThan31",
                   "25 00 00000002 20 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41"
                   " 41 41 41 41 41 41 41 41 41 41 41",
                   37},
        // The name would run past the key into the record's data.
        BadKeyCase{"NamePastKeyLength", "08 00 00000002 05 41 41 41 41 41", 8}),
    [](const auto& info) { return std::string(info.param.name); });

// With no length byte to read, the loader returns before it clears the key, unlike the rejections
// above, which wipe it. A null pointer with length 0 is valid input for this path.
TEST(CatalogKeyLoading, NoBytesFailBeforeTheKeyIsTouched) {
    HFSCatalogKey key = test::filledWith<HFSCatalogKey>(0xAB);
    const HFSCatalogKey before = key;
    Error error;
    EXPECT_FALSE(HFSSerialization::loadCatalogKey(key, nullptr, 0, &error));
    EXPECT_EQ(error.description, QWLocalizedText("UNEXPECTED_EOF"));
    EXPECT_TRUE(test::sameBytes(key, before));
}

// keyLength does not count itself, so 12 needs exactly 13 bytes, and the length argument decides,
// not the size of the buffer behind it. No error pointer is passed, so failing must work without
// one.
TEST(CatalogKeyLoading, ThirteenBytesWithASixByteNameSucceed) {
    const Bytes source = hexBytes("0C 00 00000011 06 46 6F 6C 64 65 72");
    HFSCatalogKey key{};
    EXPECT_TRUE(HFSSerialization::loadCatalogKey(key, source.data(), 13));
    EXPECT_FALSE(HFSSerialization::loadCatalogKey(key, source.data(), 12));
}

// --- Record bodies ------------------------------------------------------------

TEST(CatalogRecords, FolderRecordFieldsComeFromTheirOffsetsAndRoundTrip) {
    const Bytes source = offsetPattern(70);
    HFSCatalogFolder f{};
    ASSERT_TRUE(HFSSerialization::loadFolderRecord(f, source));
    // The casts compare a field's bits as an unsigned number of its own width, so that a signed
    // field with its top bit set would not be sign-extended.
    EXPECT_EQ(uint16_t(f.recordType), patternValue(0, 2));
    EXPECT_EQ(f.flags, patternValue(2, 2));
    EXPECT_EQ(f.valence, patternValue(4, 2));
    EXPECT_EQ(f.folderID, patternValue(6, 4));
    EXPECT_EQ(f.createDate, patternValue(10, 4));
    EXPECT_EQ(f.modifyDate, patternValue(14, 4));
    EXPECT_EQ(f.backupDate, patternValue(18, 4));
    EXPECT_EQ(uint16_t(f.userInfo.frRect.top), patternValue(22, 2));
    // Top at 22 and right at 28 are the outer ends of four 2-byte values. The two between them are
    // checked only by the round trip.
    EXPECT_EQ(uint16_t(f.userInfo.frRect.right), patternValue(28, 2));
    EXPECT_EQ(f.userInfo.frFlags, patternValue(30, 2));
    // The vertical coordinate is stored before the horizontal one.
    EXPECT_EQ(f.userInfo.frLocation.v, patternValue(32, 2));
    EXPECT_EQ(f.userInfo.frLocation.h, patternValue(34, 2));
    EXPECT_EQ(uint16_t(f.userInfo.opaque), patternValue(36, 2));
    EXPECT_EQ(f.finderInfo.frScroll.v, patternValue(38, 2));
    EXPECT_EQ(f.finderInfo.frScroll.h, patternValue(40, 2));
    EXPECT_EQ(f.finderInfo.frOpenChain, patternValue(42, 4));
    EXPECT_EQ(f.finderInfo.frXFlags, patternValue(46, 2));
    EXPECT_EQ(f.finderInfo.frComment, patternValue(48, 2));
    EXPECT_EQ(uint32_t(f.finderInfo.frPutAway), patternValue(50, 4));
    EXPECT_EQ(f.reserved[0], patternValue(54, 4));
    EXPECT_EQ(f.reserved[3], patternValue(66, 4));
    // Covers the fields not named above. It cannot stand alone: if loader and encoder swapped the
    // same two fields, the bytes would still match.
    EXPECT_EQ(HFSSerialization::dataFromFolderRecord(f), source);
}

TEST(CatalogRecords, FileRecordFieldsComeFromTheirOffsetsAndRoundTrip) {
    const Bytes source = offsetPattern(102);
    HFSCatalogFile f{};
    ASSERT_TRUE(HFSSerialization::loadFileRecord(f, source));
    // Flags and file type are single bytes, so they equal their own offsets in the pattern.
    EXPECT_EQ(f.flags, 2);
    EXPECT_EQ(f.fileType, 3);
    EXPECT_EQ(f.userInfo.fdType, patternValue(4, 4));
    EXPECT_EQ(f.userInfo.fdCreator, patternValue(8, 4));
    EXPECT_EQ(f.userInfo.fdFlags, patternValue(12, 2));
    EXPECT_EQ(uint16_t(f.userInfo.fdLocation.v), patternValue(14, 2));
    EXPECT_EQ(uint16_t(f.userInfo.fdLocation.h), patternValue(16, 2));
    EXPECT_EQ(uint16_t(f.userInfo.opaque), patternValue(18, 2));
    EXPECT_EQ(f.fileID, patternValue(20, 4));
    EXPECT_EQ(f.dataStartBlock, patternValue(24, 2));
    EXPECT_EQ(uint32_t(f.dataLogicalSize), patternValue(26, 4));
    EXPECT_EQ(uint32_t(f.dataPhysicalSize), patternValue(30, 4));
    EXPECT_EQ(f.rsrcStartBlock, patternValue(34, 2));
    EXPECT_EQ(uint32_t(f.rsrcLogicalSize), patternValue(36, 4));
    EXPECT_EQ(uint32_t(f.rsrcPhysicalSize), patternValue(40, 4));
    EXPECT_EQ(f.createDate, patternValue(44, 4));
    EXPECT_EQ(f.modifyDate, patternValue(48, 4));
    EXPECT_EQ(f.backupDate, patternValue(52, 4));
    EXPECT_EQ(f.finderInfo.fdUnused[0], patternValue(56, 2));
    EXPECT_EQ(f.finderInfo.fdUnused[3], patternValue(62, 2));
    EXPECT_EQ(f.finderInfo.fdXFlags, patternValue(64, 2));
    EXPECT_EQ(f.finderInfo.fdComment, patternValue(66, 2));
    EXPECT_EQ(uint32_t(f.finderInfo.fdPutAway), patternValue(68, 4));
    EXPECT_EQ(f.clumpSize, patternValue(72, 2));
    EXPECT_EQ(f.dataExtents[0].startBlock, patternValue(74, 2));
    // Three extents of 4 bytes start at 74, so the last block count is at 74 + 2 * 4 + 2 = 84. The
    // resource extents follow at 86 in the same way.
    EXPECT_EQ(f.dataExtents[2].blockCount, patternValue(84, 2));
    EXPECT_EQ(f.rsrcExtents[0].startBlock, patternValue(86, 2));
    EXPECT_EQ(f.rsrcExtents[2].blockCount, patternValue(96, 2));
    EXPECT_EQ(f.reserved, patternValue(98, 4));
    EXPECT_EQ(HFSSerialization::dataFromFileRecord(f), source);
}

TEST(CatalogRecords, FileFlagsAndTypeByteAreCopied) {
    Bytes source(102, 0);
    // The record type is a 16-bit big-endian value, 0x0200, so the 2 goes into the first byte and
    // the second stays 0.
    source[0] = 0x02;
    source[2] = 0x03;
    // The top bit is set, so as an int8_t this is -123. The round trip needs all eight bits to
    // survive the signed field.
    source[3] = 0x85;
    HFSCatalogFile f{};
    ASSERT_TRUE(HFSSerialization::loadFileRecord(f, source));
    EXPECT_EQ(f.recordType, kHFSFileRecord);
    EXPECT_TRUE(f.flags & kHFSFileLockedMask);
    EXPECT_TRUE(f.flags & kHFSThreadExistsMask);
    EXPECT_EQ(f.fileType, int8_t(0x85));
    EXPECT_EQ(HFSSerialization::dataFromFileRecord(f), source);
}

TEST(CatalogRecords, ThreadRecordKeepsBytesAfterTheNameButEncodesThemAsZeros) {
    const Bytes source = hexBytes(
        "03 00  00000001 00000002  00000011"
        " 04 4E 61 6D 65  FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
    // Guards the hand-typed literal, since the offsets 14 and 19 below rely on the layout 2 + 8 +
    // 4 + 32 = 46.
    ASSERT_EQ(source.size(), 46u);
    HFSCatalogThread t{};
    ASSERT_TRUE(HFSSerialization::loadThreadRecord(t, source));
    EXPECT_EQ(t.recordType, kHFSFolderThreadRecord);
    EXPECT_EQ(t.reserved[0], 1);
    EXPECT_EQ(t.reserved[1], 2);
    EXPECT_EQ(t.parentID, 17u);
    // The loader copies the whole 32-byte name field: the length, 4 name bytes and the 27 bytes of
    // FF after them.
    EXPECT_EQ(Bytes(t.nodeName, t.nodeName + 32), Bytes(source.begin() + 14, source.end()));
    Bytes expected = source;
    // The name ends at 14 + 1 + 4 = 19, and the encoder writes zeros from there on whatever the
    // struct holds.
    std::fill(expected.begin() + 19, expected.end(), 0);
    EXPECT_EQ(HFSSerialization::dataFromThreadRecord(t), expected);
}

TEST(CatalogRecords, ThreadNameLengthAbove31IsCutToTheBuffer) {
    HFSCatalogThread t{};
    t.recordType = kHFSFileThreadRecord;
    std::memset(t.nodeName, 'x', sizeof t.nodeName);
    t.nodeName[0] = 200;
    const Bytes encoded = HFSSerialization::dataFromThreadRecord(t);
    ASSERT_EQ(encoded.size(), 46u);
    // The stored length is lowered along with the name, so a reader never sees a length larger
    // than the field.
    EXPECT_EQ(encoded[14], 31);
    EXPECT_EQ(Bytes(encoded.begin() + 15, encoded.end()), Bytes(31, 'x'));
}

TEST(CatalogRecords, ExtentKeyAndRecordRoundTrip) {
    // keyLength 7 makes 8 bytes with the length byte, which is already even, so there is no pad.
    const Bytes key = hexBytes("07 FF 00000015 0003");
    HFSExtentKey k{};
    ASSERT_TRUE(HFSSerialization::loadExtentKey(k, key));
    EXPECT_EQ(k.keyLength, 7);
    EXPECT_EQ(k.forkType, 0xFF);
    EXPECT_EQ(k.fileID, 21u);
    EXPECT_EQ(k.startBlock, 3);
    EXPECT_EQ(HFSSerialization::dataFromExtentKey(k), key);

    // Three pairs of start block and block count; the last pair is empty.
    const Bytes record = hexBytes("0010 0004 0020 0001 0000 0000");
    HFSExtentRecord r{};
    ASSERT_TRUE(HFSSerialization::loadExtentRecord(r, record));
    EXPECT_EQ(r[0].startBlock, 16);
    EXPECT_EQ(r[0].blockCount, 4);
    EXPECT_EQ(r[1].startBlock, 32);
    EXPECT_EQ(r[2].blockCount, 0);
    EXPECT_EQ(HFSSerialization::dataFromExtentRecord(r), record);
}

// Random bytes of random lengths through every loader: each either fails or
// succeeds by the length rule alone, and never reads outside what it was given
// (the sanitizer build checks the reads).
TEST(CatalogRecords, LoadersOnRandomBytesFollowOnlyTheLengthRule) {
    // The seed is fixed and std::mt19937 is fully specified, so a failing round comes back on the
    // next run.
    std::mt19937 random(20261218);
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 139, which puts input on both sides of the 46, 70 and 102 byte
        // limits.
        const size_t length = random() % 140;
        Bytes data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const auto exact = std::span<const uint8_t>(data);  // heap block of exactly `length`
        HFSCatalogKey key{};
        HFSCatalogFolder folder{};
        HFSCatalogFile file{};
        HFSCatalogThread thread{};
        // The record type is random as well, so these loaders do not check it. A caller has to
        // look at the type before choosing a loader.
        EXPECT_EQ(HFSSerialization::loadFolderRecord(folder, exact), length >= 70);
        EXPECT_EQ(HFSSerialization::loadFileRecord(file, exact), length >= 102);
        EXPECT_EQ(HFSSerialization::loadThreadRecord(thread, exact), length >= 46);
        // A key can also be refused for its name length, so success cannot be predicted from the
        // data's length. Only what must hold after a success is checked.
        if (HFSSerialization::loadCatalogKey(key, exact)) {
            EXPECT_LE(key.nodeName[0], 31);
            // The extra byte is the pad: a 13-byte key encodes to 14.
            EXPECT_LE(HFSSerialization::encodedLengthOfCatalogKey(key), length + 1);
        }
    }
}


// The in-place encoders write what the vector forms return, and clear whatever
// the bytes held before: a build reuses the bytes it packs records into.
TEST(CatalogRecords, InPlaceEncodersMatchTheVectorFormsOverStaleBytes) {
    const Bytes folderSource = offsetPattern(70), fileSource = offsetPattern(102);
    HFSCatalogFolder folder{};
    HFSCatalogFile file{};
    ASSERT_TRUE(HFSSerialization::loadFolderRecord(folder, folderSource));
    ASSERT_TRUE(HFSSerialization::loadFileRecord(file, fileSource));
    HFSCatalogThread thread{};
    thread.recordType = kHFSFileThreadRecord;
    thread.parentID = 0x01020304;
    // A 3-byte name leaves 28 bytes of the name field that the encoder has to zero over the stale
    // contents.
    thread.nodeName[0] = 3;
    std::copy_n("abc", 3, thread.nodeName + 1);
    HFSCatalogKey key{};
    // The 6 counts the reserved byte, the 4-byte parent ID and the name length byte; the 3 is the
    // name. That makes 10 bytes with keyLength itself, so no pad.
    key.keyLength = 6 + 3;
    key.parentID = 0x0A0B0C0D;
    key.nodeName[0] = 3;
    std::copy_n("xyz", 3, key.nodeName + 1);
    const struct {
        const char* name;
        Bytes expected;
        std::function<void(std::span<uint8_t>)> encode;
    } cases[] = {
        {"folder", HFSSerialization::dataFromFolderRecord(folder),
         [&](std::span<uint8_t> out) { HFSSerialization::encodeFolderRecord(folder, out); }},
        {"file", HFSSerialization::dataFromFileRecord(file),
         [&](std::span<uint8_t> out) { HFSSerialization::encodeFileRecord(file, out); }},
        {"thread", HFSSerialization::dataFromThreadRecord(thread),
         [&](std::span<uint8_t> out) { HFSSerialization::encodeThreadRecord(thread, out); }},
        {"key", HFSSerialization::dataFromCatalogKey(key),
         [&](std::span<uint8_t> out) { HFSSerialization::encodeCatalogKey(key, out); }},
    };
    for (const auto& c : cases) {
        // Sized exactly to the record and filled with 0xEE, so a byte the encoder skips stays
        // visible.
        Bytes out(c.expected.size(), 0xEE);
        c.encode(out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
    // The loop only compares the two encoder forms with each other. These checks tie the result to
    // the original bytes.
    EXPECT_EQ(HFSSerialization::dataFromFolderRecord(folder), folderSource);
    EXPECT_EQ(HFSSerialization::dataFromFileRecord(file), fileSource);
    // A span too short for the record is a programming error, never a write past it.
    Bytes shortBytes(101);
    // 101 is one byte short of a file record, the tightest size that must throw.
    EXPECT_THROW(HFSSerialization::encodeFileRecord(file, shortBytes), std::out_of_range);
}

}  // namespace
}  // namespace hfs
