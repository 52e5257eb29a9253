// UTF-8 text made Mac OS Roman: characters, line ends, and that the streaming
// converter gives the same bytes however its input is fed.
#include <gtest/gtest.h>

#include "macfiles/MacRomanText.h"

namespace hfs {
namespace {

// Each input goes through a converter in pieces of a chosen size, and the collected output is
// compared with the expected Mac OS Roman bytes or with the output for another piece size. The
// converter keeps state between calls to add, so finish has to come last.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes convertAll(std::string_view input, size_t feed) {
    MacRomanTextConverter converter;
    Bytes out;
    // The piece size must not be zero, or the loop would never advance.
    for (size_t at = 0; at < input.size(); at += feed) {
        std::string_view piece = input.substr(at, feed);
        converter.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()), out);
    }
    converter.finish(out);
    return out;
}

struct TextCase {
    const char* name;
    std::string input;
    Bytes expected;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class MacRomanTextCases : public ::testing::TestWithParam<TextCase> {};

// Adding 1 to the size feeds the input whole and keeps the piece size above zero for the empty
// case.
TEST_P(MacRomanTextCases, ConvertFedWholeOrByteByByte) {
    EXPECT_EQ(convertAll(GetParam().input, GetParam().input.size() + 1), GetParam().expected);
    EXPECT_EQ(convertAll(GetParam().input, 1), GetParam().expected);
}

// In LineEnds, CR CR LF counts as a CR and a CR LF, giving two line ends. The d in Transliterated
// is written \x64 because a plain d would be read as part of the hex escape before it.
INSTANTIATE_TEST_SUITE_P(
    Text, MacRomanTextCases,
    ::testing::Values(TextCase{"LineEnds", "a\nb\r\nc\rd\r\r\ne\n\n", bytesOf("a\rb\rc\rd\r\re\r\r")},
                      TextCase{"ByteOrderMarkDropped", "\xEF\xBB\xBFhi", bytesOf("hi")},
                      TextCase{"Accents", "\xC3\xA9t\xC3\xA9 e\xCC\x81", {0x8E, 't', 0x8E, ' ', 0x8E}},
                      TextCase{"ColonAndSlashStay", "a:b/c", bytesOf("a:b/c")},
                      TextCase{"Transliterated", "\xC5\x81\xC3\xB3\x64\xC5\xBA", {'L', 0x97, 'd', 'z'}},
                      TextCase{"EuroAndInvalid", "\xE2\x82\xAC\xFF", {0xDB, '_'}},
                      TextCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MacRomanText, LongLinesAreCutWithoutSplittingACharacter) {
    // 40000 bytes without a line end: "e" + combining acute pairs and 2-byte é, so
    // every cut place falls near a sequence or a combining mark.
    std::string line;
    while (line.size() < 40000) line += "e\xCC\x81\xC3\xA9";
    const Bytes whole = convertAll(line, line.size());
    EXPECT_EQ(whole, Bytes(whole.size(), 0x8E));
    // Five input bytes hold two characters, each one byte in the output: 40000 bytes become 16000.
    EXPECT_EQ(whole.size(), line.size() / 5 * 2);
    for (size_t feed : {1u, 7u, 4096u, 16387u}) EXPECT_EQ(convertAll(line, feed), whole) << feed;
}

TEST(MacRomanText, ValidityIsReported) {
    EXPECT_TRUE(IsValidUTF8(bytesOf("caf\xC3\xA9")));
    // In order: a lead byte without its continuation, an overlong slash, a surrogate, and a
    // sequence cut off by the end of input, which only finish can detect.
    for (std::string bad : {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"}) {
        EXPECT_FALSE(IsValidUTF8(bytesOf(bad))) << bad;
        MacRomanTextConverter converter;
        Bytes out;
        converter.add(bytesOf(bad), out);
        converter.finish(out);
        EXPECT_FALSE(converter.inputWasValidUTF8());
    }
}

}  // namespace
}  // namespace hfs
