// The Driver Descriptor Map and DiskCopy 4.2 header codecs, and the DiskCopy checksum.
#include <gtest/gtest.h>

#include "codec/HFSSerialization.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Gives the fields distinct values where it can, so that a swapped pair or a reversed byte order
// shows up in the offset table. Entry 60 and pad byte 5 are set to pin the far end of the 512-byte
// block.
Block0 sampleBlock0() {
    Block0 b{};
    b.sbSig = kDriverDescriptorMapSignature;
    b.sbBlkSize = 512;
    b.sbBlkCount = 0x00012345;
    b.sbDevType = 1;
    b.sbDevId = 2;
    b.sbData = 0xA1B2C3D4;
    b.sbDrvrCount = 2;
    b.sbMap[0] = {64, 32, 1};
    // Every byte here differs from its neighbours, which exposes a wrong byte order that a small
    // value such as 64 could hide among zeros.
    b.sbMap[1] = {0x01020304, 0x0506, 0x0708};
    b.sbMap[60] = {0xCAFEBABE, 0xBEEF, 0xF00D};
    b.sbPad[5] = 0x5A;
    return b;
}

// Where each field lands: offset, width, value.
struct Field {
    uint64_t offset;
    unsigned width;
    uint64_t value;
};

// Builds the number from the most significant byte down, independently of the codec: bytes 45 52
// give 0x4552. The at() call throws if a field runs past the data, and width must not exceed 8.
uint64_t bigEndianAt(const Bytes& bytes, uint64_t offset, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | bytes.at(offset + i);
    return v;
}

TEST(HFSSerializationDisk, DriverDescriptorMapFieldsLieAtTheirPublishedOffsets) {
    const Bytes data = HFSSerialization::dataFromDriverDescriptorMap(sampleBlock0());
    ASSERT_EQ(data.size(), 512u);
    // Map entries are 8 bytes each and start at 18, so entry 1 lies at 26 and entry 60 at 18 + 60
    // * 8 = 498. That entry ends at 506, where the padding begins, which puts pad byte 5 at 511.
    const Field fields[] = {
        {0, 2, 0x4552},       {2, 2, 512},        {4, 4, 0x12345},    {8, 2, 1},        {10, 2, 2},
        {12, 4, 0xA1B2C3D4},  {16, 2, 2},         {18, 4, 64},        {22, 2, 32},      {24, 2, 1},
        {26, 4, 0x01020304},  {30, 2, 0x0506},    {32, 2, 0x0708},    {498, 4, 0xCAFEBABE},
        {502, 2, 0xBEEF},     {504, 2, 0xF00D},   {511, 1, 0x5A},
    };
    for (const Field& f : fields) EXPECT_EQ(bigEndianAt(data, f.offset, f.width), f.value) << "offset " << f.offset;

    Block0 back{};
    ASSERT_TRUE(HFSSerialization::loadDriverDescriptorMap(back, data));
    // Comparing whole blocks also covers the bytes that the field table does not list, such as the
    // unused map entries.
    EXPECT_EQ(HFSSerialization::dataFromDriverDescriptorMap(back), data);
}

TEST(HFSSerializationDisk, DriverDescriptorMapRefusesShortDataAndOtherSignatures) {
    Bytes data = HFSSerialization::dataFromDriverDescriptorMap(sampleBlock0());
    Block0 b{};
    Error error;
    // One byte less than the block needs, with the signature still intact, so length is the sole
    // reason to refuse.
    EXPECT_FALSE(HFSSerialization::loadDriverDescriptorMap(b, std::span(data).first(511), &error));
    EXPECT_EQ(error.description, QWLocalizedText("UNEXPECTED_EOF"));
    // Turns the signature from 0x4552 into 0x4558. The same Error is used again, so the second
    // description must replace the first.
    data[1] = 'X';
    EXPECT_FALSE(HFSSerialization::loadDriverDescriptorMap(b, data, &error));
    EXPECT_EQ(error.description, QWLocalizedText("NOT_DRIVER_DESCRIPTOR_MAP"));
}

DiskCopy42Header sampleHeader() {
    DiskCopy42Header h{};
    // The name is a length byte followed by its characters, with no terminator needed; the rest of
    // the field stays zero.
    h.diskName[0] = 5;
    std::memcpy(h.diskName + 1, "Disk1", 5);
    h.dataSize = 819200;
    h.tagSize = 0;
    h.dataChecksum = 0x12345678;
    // A tag checksum beside a tag size of 0 is deliberate test data: the loader has to carry both
    // through without comparing them.
    h.tagChecksum = 0x9ABCDEF0;
    h.diskFormat = kDiskCopy42Format800K;
    h.formatByte = 0x22;
    h.privateWord = kDiskCopy42PrivateWord;
    return h;
}

TEST(HFSSerializationDisk, DiskCopyHeaderFieldsLieAtTheirPublishedOffsets) {
    const Bytes data = HFSSerialization::dataFromDiskCopyHeader(sampleHeader());
    ASSERT_EQ(data.size(), 84u);
    // The name field takes 64 bytes with its length byte, so dataSize follows at 64. The value at
    // offset 1 is the text "Disk" read as one big-endian number.
    const Field fields[] = {
        {0, 1, 5}, {1, 4, 0x4469736B}, {64, 4, 819200}, {68, 4, 0}, {72, 4, 0x12345678},
        {76, 4, 0x9ABCDEF0}, {80, 1, 1}, {81, 1, 0x22}, {82, 2, 0x0100},
    };
    for (const Field& f : fields) EXPECT_EQ(bigEndianAt(data, f.offset, f.width), f.value) << "offset " << f.offset;

    DiskCopy42Header back{};
    ASSERT_TRUE(HFSSerialization::loadDiskCopyHeader(back, data));
    EXPECT_EQ(HFSSerialization::dataFromDiskCopyHeader(back), data);
}

TEST(HFSSerializationDisk, DiskCopyHeaderIsRecognisedByItsPrivateWordAndNameLength) {
    struct Case {
        const char* what;
        uint64_t offset;
        uint8_t value;
    };
    // The private word 0x0100 occupies bytes 82 and 83, so each of the first two cases spoils one
    // half of it. A length of 64 is the first that cannot fit, as 63 bytes follow the length byte.
    const Case cases[] = {{"private word 0x0000", 82, 0x00}, {"private word 0x0101", 83, 0x01}, {"name length 64", 0, 64}};
    for (const Case& c : cases) {
        // Encodes a good header again for each case, so exactly one byte is wrong at a time.
        Bytes data = HFSSerialization::dataFromDiskCopyHeader(sampleHeader());
        data[c.offset] = c.value;
        DiskCopy42Header h{};
        Error error;
        EXPECT_FALSE(HFSSerialization::loadDiskCopyHeader(h, data, &error)) << c.what;
        EXPECT_EQ(error.description, QWLocalizedText("NOT_DISKCOPY_IMAGE")) << c.what;
    }
    DiskCopy42Header h{};
    Error error;
    // These 83 zero bytes hold no valid private word either, so the expected description also
    // fixes the order: length is judged before content.
    EXPECT_FALSE(HFSSerialization::loadDiskCopyHeader(h, Bytes(83, 0), &error));
    EXPECT_EQ(error.description, QWLocalizedText("UNEXPECTED_EOF"));
}

// Worked by hand: each word is added, then the 32-bit sum turns right by one.
//   00 01: 0 + 1 = 0x00000001 -> 0x80000000
//   00 02: 0x80000000 + 2 = 0x80000002 -> 0x40000001
//   FF FF: 0x40000001 + 0xFFFF = 0x40010000 -> 0x20008000
//   12 (odd last byte, word 0x1200): 0x20008000 + 0x1200 = 0x20009200 -> 0x10004900
TEST(HFSSerializationDisk, DiskCopyChecksumOfASmallInputIsTheHandComputedOne) {
    const Bytes input{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF};
    EXPECT_EQ(HFSSerialization::diskCopyChecksum(input), 0x20008000u);
    // Even-length pieces chain into the checksum of the whole.
    const uint32_t first = HFSSerialization::diskCopyChecksum(std::span(input).first(2));
    EXPECT_EQ(first, 0x80000000u);
    // The earlier result is passed as the starting sum. Pieces must be cut at even offsets: an odd
    // last byte is taken as the high half of a word, so a cut inside a word would pair the bytes
    // differently.
    EXPECT_EQ(HFSSerialization::diskCopyChecksum(std::span(input).subspan(2), first), 0x20008000u);
    const Bytes odd{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x12};
    EXPECT_EQ(HFSSerialization::diskCopyChecksum(odd), 0x10004900u);
    // With no words to add, the starting sum of 0 comes back unchanged.
    EXPECT_EQ(HFSSerialization::diskCopyChecksum({}), 0u);
}

}  // namespace
}  // namespace hfs
