// HFS names: Mac OS Roman, the ':' and '/' exchange, length-prefixed buffers.
#include <gtest/gtest.h>

#include <string>

#include "codec/CodecTestSupport.h"
#include "codec/HFSSerialization.h"

namespace hfs {
namespace {

using test::hexBytes;

// Allocates room bytes more than the encoder is told about. A fill other than zero then reveals a
// write past size, or past the end of the name.
Bytes bufferFor(const std::string& name, size_t size, size_t room = 0, uint8_t fill = 0) {
    Bytes buffer(size + room, fill);
    HFSSerialization::encodeHFSFilename(name, buffer.data(), size);
    return buffer;
}

// The "<null>" text keeps a refused buffer distinct from one that holds an empty name.
std::string decodedBuffer(const Bytes& buffer) {
    return HFSSerialization::decodeHFSFilenameFromBuffer(buffer).value_or("<null>");
}

// --- Buffers ------------------------------------------------------------------

struct BufferCase {
    const char* name;
    std::string host;
    size_t bufferSize;
    const char* bytes;  // the buffer's leading bytes after encoding
};

class NameBufferEncoding : public ::testing::TestWithParam<BufferCase> {};

TEST_P(NameBufferEncoding, WritesLengthByteAndMacRomanBytes) {
    const BufferCase& c = GetParam();
    const Bytes expected = hexBytes(c.bytes);
    const Bytes buffer = bufferFor(c.host, c.bufferSize);
    // Compares just the leading bytes that the case spells out. A trailing 00 in an expected
    // string therefore checks the byte after the name as well.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + expected.size()), expected);
}

// Forty different characters, longer than both the 31-byte and the 27-byte limit, so a cut at the
// wrong place changes the last byte.
const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

// One byte of the buffer goes to the length, so size 32 leaves 31 name bytes (0x1F), size 28
// leaves 27 (0x1B), and size 1 leaves none.
INSTANTIATE_TEST_SUITE_P(
    Names, NameBufferEncoding,
    ::testing::Values(
        BufferCase{"ColonBecomesSlash", "Read:Me", 32, "07 52 65 61 64 2F 4D 65"},
        BufferCase{"CutAt31", k40, 32, "1F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 75 76 77 78 79 7A 30 31 32 33 34"},
        BufferCase{"VolumeNameCutAt27", k40, 28, "1B 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 75 76 77 78 79 7A 30"},
        // NFC first: e + combining acute is the one Mac OS Roman byte 0x8E.
        BufferCase{"CombiningAccentComposes", "e\xCC\x81", 32, "01 8E 00"},
        BufferCase{"PrecomposedAccent", "Caf\xC3\xA9", 32, "04 43 61 66 8E"},
        BufferCase{"EuroSign", "\xE2\x82\xAC", 32, "01 DB"},
        BufferCase{"PrivateUseApple", "\xEF\xA3\xBF", 32, "01 F0"},
        BufferCase{"NoBreakSpace", "a\xC2\xA0" "b", 32, "03 61 CA 62"},
        // One character without a Mac OS Roman byte empties the whole name.
        BufferCase{"CJKIsNotMacRoman", "Notes \xE6\xBC\xA2\xE5\xAD\x97", 32, "00 00"},
        BufferCase{"InvalidUTF8", "\xFF\xFE" "abc", 32, "00 00"},
        BufferCase{"SizeTwoHoldsOneByte", "abc", 2, "01 61"},
        BufferCase{"SizeOneHoldsOnlyTheLength", "abc", 1, "00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The encoder writes the length and the name and does not clear the rest. Of 36 bytes, "ab" uses
// 3, and the other 33 must keep the fill.
TEST(NameBuffers, LeavesBytesAfterTheNameAsTheyWere) {
    const Bytes buffer = bufferFor("ab", 32, 4, 0xEE);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(Bytes(buffer.begin() + 3, buffer.end()), Bytes(33, 0xEE));
    const Bytes cut = bufferFor(k40, 32, 4, 0xEE);
    EXPECT_EQ(Bytes(cut.begin() + 32, cut.end()), Bytes(4, 0xEE));  // nothing past the buffer
}

// A one-byte length cannot exceed 255, so that limit applies even where the buffer has space for
// all 300 characters. Index 255 is the last name byte and 256 still holds the fill.
TEST(NameBuffers, LargeBuffersHoldAt255Bytes) {
    const Bytes buffer = bufferFor(std::string(300, 'x'), 400);
    EXPECT_EQ(buffer[0], 255);
    EXPECT_EQ(buffer[255], 'x');
    EXPECT_EQ(buffer[256], 0);
}

// With size 0 there is no place even for the length byte, so nothing may be written, and decoding
// reports null instead of an empty name.
TEST(NameBuffers, SizeZeroWritesNothingAndDecodesToNull) {
    uint8_t byte = 0xEE;
    HFSSerialization::encodeHFSFilename("abc", &byte, 0);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_FALSE(HFSSerialization::decodeHFSFilenameFromBuffer(&byte, 0));
}

TEST(NameBuffers, DecodingExchangesSlashAndCutsAnOversizedLength) {
    EXPECT_EQ(decodedBuffer(hexBytes("07 52 65 61 64 2F 4D 65")), "Read:Me");
    EXPECT_EQ(decodedBuffer(hexBytes("03 61 2F 62")), "a:b");
    // A length of 0 is a valid empty name; the bytes after it are ignored.
    EXPECT_EQ(decodedBuffer(hexBytes("00 41 42")), "");
    Bytes oversized(32, 'n');
    // The length byte claims 40, but only 31 bytes follow it in the buffer, so decoding stops at
    // the buffer's end.
    oversized[0] = 40;
    EXPECT_EQ(decodedBuffer(oversized), std::string(31, 'n'));
    EXPECT_EQ(decodedBuffer(hexBytes("02 8E DB")), "\xC3\xA9\xE2\x82\xAC");  // é€
}

TEST(NameBuffers, EncodeThenDecodeGivesTheNameBack) {
    // These names fit in 31 bytes, are already composed and have a Mac OS Roman byte for every
    // character, which is what an exact round trip requires.
    for (const std::string name : {"Read:Me", "Caf\xC3\xA9", "a b", "\xE2\x80\x9Cquoted\xE2\x80\x9D", "x"}) {
        EXPECT_EQ(decodedBuffer(bufferFor(name, 32)), name);
    }
}

// Every byte decodes to exactly one character, and that character encodes back
// to the same byte: the converter and its tables are the Mac OS Roman ones.
TEST(NameBuffers, EveryMacRomanByteRoundTrips) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const Bytes one{static_cast<uint8_t>(b)};
        const std::string host = HFSSerialization::decodeHFSFilename(one);
        ASSERT_EQ(HFSSerialization::lengthOfHFSEncodedFilename(host), 1u) << b;
        const Bytes back = HFSSerialization::encodeHFSFilename(host);
        // Byte 0x3A is ':' on the host side, which the volume stores as '/'.
        EXPECT_EQ(back, Bytes{static_cast<uint8_t>(b == 0x3A ? 0x2F : b)}) << b;
    }
}

// --- Byte strings -------------------------------------------------------------

// The bytes come with their true length: no filler after a name shorter than
// its measure, nothing for a name that does not convert.
TEST(NameBytes, EncodingGivesTheNamesOwnBytes) {
    EXPECT_EQ(HFSSerialization::encodeHFSFilename("Read:Me"), Bytes({'R', 'e', 'a', 'd', '/', 'M', 'e'}));
    EXPECT_EQ(HFSSerialization::encodeHFSFilename("e\xCC\x81"), hexBytes("8E"));
    EXPECT_EQ(HFSSerialization::encodeHFSFilename("\xE6\xBC\xA2\xE5\xAD\x97"), Bytes());
    EXPECT_EQ(HFSSerialization::encodeHFSFilename("\xF0\x9F\x98\x80"), Bytes());  // one emoji, two units
    EXPECT_EQ(HFSSerialization::encodeHFSFilename(""), Bytes());
    EXPECT_EQ(HFSSerialization::encodeHFSFilename(std::string(300, 'q')), Bytes(255, 'q'));
}

TEST(NameBytes, LengthCountsUTF16Units) {
    EXPECT_EQ(HFSSerialization::lengthOfHFSEncodedFilename(""), 0u);
    EXPECT_EQ(HFSSerialization::lengthOfHFSEncodedFilename("e\xCC\x81"), 2u);
    EXPECT_EQ(HFSSerialization::lengthOfHFSEncodedFilename("\xC3\xA9"), 1u);
    EXPECT_EQ(HFSSerialization::lengthOfHFSEncodedFilename("\xF0\x9F\x98\x80"), 2u);
    // Each of the two invalid bytes counts as one unit, plus three letters. The literal is split
    // because the hex escape would otherwise swallow "abc" as further digits.
    EXPECT_EQ(HFSSerialization::lengthOfHFSEncodedFilename("\xFF\xFE" "abc"), 5u);
}

TEST(NameBytes, DecodingKeepsZerosAndStopsAt255) {
    EXPECT_EQ(HFSSerialization::decodeHFSFilename(Bytes()), "");
    // The explicit length of 3 keeps the zero byte inside the expected string; built from the
    // pointer alone, it would end after "a".
    EXPECT_EQ(HFSSerialization::decodeHFSFilename(hexBytes("61 00 2F")), std::string("a\0:", 3));
    // This form takes bare name bytes with no length in front, yet it has the same 255-byte limit
    // as the buffers.
    EXPECT_EQ(HFSSerialization::decodeHFSFilename(Bytes(300, 'z')), std::string(255, 'z'));
}

}  // namespace
}  // namespace hfs
