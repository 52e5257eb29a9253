// Names in the Mac encodings: each one's bytes are those of the ICU table
// that stands for it, decoding gives the name back, cuts fall between
// characters, and the encodings ICU lacks are refused by name.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"

namespace hfs {
namespace {

// Converts UTF-8 with ICU directly, giving expected bytes that do not depend on the code under
// test. A failed conversion returns no bytes, so callers check for an empty result or an exact
// size before comparing. A character the table lacks is substituted rather than reported, so test
// names must use characters it has.
Bytes icuBytes(const char* converter, const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(utf8.size() * 4 + 4, '\0');
    int32_t n = ucnv_convert(converter, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                             static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return {};
    return Bytes(out.begin(), out.begin() + n);
}

struct NameCase {
    const char* encoding;
    std::string name;
    // gtest prints the parameter with this; otherwise it would dump the struct's raw bytes.
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.encoding; }
};

class NameEncodingTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameEncodingTest, EncodesWithItsTableAndDecodesBack) {
    const auto& c = GetParam();
    auto encoding = HFSNameEncoding::usableEncodingNamed(c.encoding);
    ASSERT_TRUE(encoding);
    const Bytes expected = icuBytes(encoding->converterName().c_str(), c.name);
    ASSERT_FALSE(expected.empty());
    // The encode and decode calls below take no encoding argument: they follow the scope, which
    // must stay alive until the last of them.
    HFSNameEncodingScope scope(*encoding);
    uint8_t buffer[32] = {};
    HFSSerialization::encodeHFSFilename(c.name, buffer, sizeof buffer);
    // The first byte of the buffer holds the name's length and the name follows it, so 32 bytes
    // leave room for 31.
    EXPECT_EQ(Bytes(buffer + 1, buffer + 1 + buffer[0]), expected);
    EXPECT_EQ(HFSSerialization::decodeHFSFilenameFromBuffer(buffer, sizeof buffer), c.name);
    // The measure is an upper bound of the bytes in every encoding.
    EXPECT_GE(HFSSerialization::lengthOfHFSEncodedFilename(c.name), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Scripts, NameEncodingTest,
                         ::testing::Values(NameCase{"Roman", "Crème brûlée"}, NameCase{"Japanese", "新しい書類"},
                                           NameCase{"Simplified Chinese", "中文文件"},
                                           NameCase{"Traditional Chinese", "中文檔案"}, NameCase{"Korean", "한국어 문서"},
                                           NameCase{"Cyrillic", "Документы"}, NameCase{"Greek", "Έγγραφα"},
                                           NameCase{"Central European", "Łódź"}, NameCase{"Turkish", "İstanbul"}),
                         [](const auto& info) {
                             std::string name = info.param.encoding;
                             // gtest accepts no spaces in test names: "Simplified Chinese" becomes
                             // SimplifiedChinese.
                             std::erase(name, ' ');
                             return name;
                         });

// A double-byte encoding measures two bytes a character, but the name's bytes
// are its own: "S" is one byte, never "S" and a zero.
TEST(NameEncodingTest, DoubleByteNamesComeWithoutPadding) {
    for (const char* name : {"Japanese", "Simplified Chinese", "Traditional Chinese", "Korean"}) {
        SCOPED_TRACE(name);
        const auto encoding = HFSNameEncoding::named(name);
        ASSERT_TRUE(encoding);
        HFSNameEncodingScope scope(*encoding);
        EXPECT_EQ(HFSSerialization::encodeHFSFilename("S"), Bytes{'S'});
        EXPECT_EQ(HFSSerialization::encodeHFSFilename("_._.txt"), Bytes({'_', '.', '_', '.', 't', 'x', 't'}));
        // 'a' and one ideograph: three bytes, not four.
        const Bytes expected = icuBytes(encoding->converterName().c_str(), "a\xE4\xB8\xAD");
        // One byte for 'a' and two for the ideograph. This also catches a failed ICU conversion,
        // which would leave nothing to compare with.
        ASSERT_EQ(expected.size(), 3u);
        EXPECT_EQ(HFSSerialization::encodeHFSFilename("a\xE4\xB8\xAD"), expected);
    }
}

TEST(NameEncodingTest, CutsFallBetweenDoubleByteCharacters) {
    const Bytes sjis = icuBytes("ibm-943_P15A-2003", "aあい");  // 1 + 2 + 2 bytes
    ASSERT_EQ(sjis.size(), 5u);
    {
        HFSNameEncodingScope scope(*HFSNameEncoding::named("Japanese"));
        // Each pair is a limit and the boundary expected for it. Characters start at bytes 0, 1
        // and 3 and the name ends at 5, so limit 2 falls inside the second character and goes back
        // to 1, while limit 9 is past the end and gives 5.
        const std::vector<std::pair<size_t, size_t>> cuts{{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 5}, {9, 5}};
        for (auto [limit, boundary] : cuts) EXPECT_EQ(HFSSerialization::characterBoundary(sjis, limit), boundary) << limit;
        // A buffer too short for the whole name holds whole characters only.
        uint8_t buffer[5] = {};
        // The length byte leaves four bytes for the name. A cut at 4 would split the last
        // character, so only the first two characters are written, three bytes in all.
        HFSSerialization::encodeHFSFilename("aあい", buffer, sizeof buffer);
        EXPECT_EQ(buffer[0], 3);
    }
    // Mac OS Roman cuts anywhere.
    EXPECT_EQ(HFSSerialization::characterBoundary(sjis, 4), 4u);
}

TEST(NameEncodingTest, ScopesNestAndEndOnTheirThread) {
    // Roman is the encoding in force when no scope is open. A scope left open earlier on this
    // thread would show here.
    EXPECT_EQ(HFSCurrentNameEncoding(), HFSNameEncoding::roman());
    {
        // Lookup ignores case, while name() gives the encoding's own spelling, "Greek".
        HFSNameEncodingScope greek(*HFSNameEncoding::named("greek"));
        EXPECT_EQ(HFSCurrentNameEncoding().name(), "Greek");
        {
            HFSNameEncodingScope cyrillic(*HFSNameEncoding::named("CYRILLIC"));
            EXPECT_EQ(HFSCurrentNameEncoding().name(), "Cyrillic");
        }
        // Ending the inner scope brings back the encoding that was in force before it, not the
        // Roman default.
        EXPECT_EQ(HFSCurrentNameEncoding().name(), "Greek");
    }
    EXPECT_EQ(HFSCurrentNameEncoding(), HFSNameEncoding::roman());
}

TEST(NameEncodingTest, RefusesUnknownNamesAndWhatICULacks) {
    // A hyphen is accepted in place of the space, and lower case for the capitals.
    ASSERT_TRUE(HFSNameEncoding::named("simplified-chinese"));
    Error error;
    EXPECT_FALSE(HFSNameEncoding::usableEncodingNamed("Klingon", &error));
    EXPECT_NE(error.description.find("'Klingon' is not a Mac encoding"), std::string::npos) << error.description;
    // The message must also mention a known encoding, so that the user sees what could be typed
    // instead.
    EXPECT_NE(error.description.find("Japanese"), std::string::npos) << error.description;
    // These names are known, so named() finds them, but they have no usable converter. Only
    // usableEncodingNamed() refuses them, which is why code that goes on to convert names needs
    // that call or a check of isAvailable().
    for (const char* lacking : {"Icelandic", "Croatian", "Romanian", "Arabic", "Hebrew", "Thai"}) {
        auto named = HFSNameEncoding::named(lacking);
        ASSERT_TRUE(named) << lacking;
        EXPECT_FALSE(named->isAvailable()) << lacking;
        EXPECT_FALSE(HFSNameEncoding::usableEncodingNamed(lacking, &error)) << lacking;
        EXPECT_NE(error.description.find("no converter"), std::string::npos) << error.description;
    }
}

}  // namespace
}  // namespace hfs
