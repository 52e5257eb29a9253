// Names come back as the same bytes: every byte of each single-byte encoding,
// every one- and two-byte code of each double-byte one, and mixes of '%', hex
// digits and broken bytes, read as host names and written back. Also the host
// side: names with a literal '%' stay as they are.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

#include "codec/CodecTestSupport.h"
#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "fuzz/FuzzNameRoundTrip.h"

namespace hfs {
namespace {

constexpr uint8_t kColon = 0x3A;  // no HFS name holds one: it reads as ':' and comes back as '/'

std::string hexOf(const Bytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Why the bytes do not come back, or nothing when they do.
std::string roundTripFault(const Bytes& bytes) {
    const std::string host = HFSSerialization::decodeHFSFilename(bytes);
    if (!test::isCleanUTF8(host)) return "the host name '" + host + "' is not clean UTF-8";
    const Bytes back = HFSSerialization::encodeHFSFilename(host);
    Bytes expected = bytes;
    std::replace(expected.begin(), expected.end(), kColon, uint8_t{'/'});
    if (back != expected) return "'" + host + "' comes back as " + hexOf(back);
    return {};
}

std::vector<HFSNameEncoding> usable(bool singleByte) {
    std::vector<HFSNameEncoding> out;
    for (const HFSNameEncoding& encoding : HFSNameEncoding::all())
        if (encoding.isAvailable() && encoding.isSingleByte() == singleByte) out.push_back(encoding);
    return out;
}

// Each encoding's faults, reported a few at a time with their count.
void expectAllComeBack(const HFSNameEncoding& encoding, const std::vector<Bytes>& names) {
    HFSNameEncodingScope scope(encoding);
    size_t faults = 0;
    std::string shown;
    for (const Bytes& name : names) {
        const std::string fault = roundTripFault(name);
        if (fault.empty()) continue;
        if (++faults <= 8) shown += "\n  " + hexOf(name) + ": " + fault;
    }
    EXPECT_EQ(faults, 0u) << encoding.name() << ":" << shown;
}

TEST(NameRoundTrip, EveryByteOfTheSingleByteEncodings) {
    for (const HFSNameEncoding& encoding : usable(true)) {
        std::vector<Bytes> names;
        for (int b = 0; b < 256; ++b) names.push_back({static_cast<uint8_t>(b)});
        expectAllComeBack(encoding, names);
    }
}

TEST(NameRoundTrip, EveryOneAndTwoByteCodeOfTheDoubleByteEncodings) {
    const auto encodings = usable(false);
    ASSERT_EQ(encodings.size(), 4u);  // Japanese, both Chinese, Korean
    for (const HFSNameEncoding& encoding : encodings) {
        std::vector<Bytes> names;
        names.reserve(65536 + 256);
        for (int b = 0; b < 256; ++b) names.push_back({static_cast<uint8_t>(b)});
        for (int code = 0; code < 65536; ++code) names.push_back({static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
        expectAllComeBack(encoding, names);
    }
}

// Short names of '%', upper- and lower-case hex digits, ':' and '/', lead and
// trail bytes and broken bytes, with a fixed seed: the escape of '%' is needed exactly
// where a literal reading would give other bytes.
TEST(NameRoundTrip, MixesOfPercentHexDigitsAndBrokenBytes) {
    const Bytes alphabet = {'%', '9', '7', '2', '5', 'A', 'E', 'a', ':', '/', 0x81, 0x40, 0x97, 0xEE, 0x95, 0xFB, 0x9F, 0xD0, 0xA1, 0xFF};
    for (const HFSNameEncoding& encoding : HFSNameEncoding::all()) {
        if (!encoding.isAvailable()) continue;
        std::mt19937 random(25);
        std::vector<Bytes> names;
        for (int i = 0; i < 3000; ++i) {
            Bytes name(1 + random() % 7);
            for (uint8_t& b : name) b = alphabet[random() % alphabet.size()];
            names.push_back(std::move(name));
        }
        expectAllComeBack(encoding, names);
    }
}

// A host name with a '%' of its own keeps it: it is not the host form of
// other bytes, or is exactly the one of the bytes it builds into.
TEST(NameRoundTrip, HostNamesWithAPercentStayAsTheyAre) {
    const std::vector<std::string> hostNames = {"%97", "100%", "%2597", "%25", "%%41", "a%41b", "%e9", "50%OFF",
                                                "%EE%95", "caf%C3%A9", "%FB%9F.txt"};
    for (const HFSNameEncoding& encoding : HFSNameEncoding::all()) {
        if (!encoding.isAvailable()) continue;
        HFSNameEncodingScope scope(encoding);
        for (const std::string& host : hostNames) {
            const Bytes bytes = HFSSerialization::encodeHFSFilename(host);
            ASSERT_FALSE(bytes.empty()) << encoding.name() << " " << host;
            EXPECT_EQ(HFSSerialization::decodeHFSFilename(bytes), host) << encoding.name() << " " << host;
        }
    }
    // Mac OS Roman has a character for every byte, so a '%' is always a '%'.
    EXPECT_EQ(HFSSerialization::encodeHFSFilename("%97"), Bytes({'%', '9', '7'}));
    EXPECT_FALSE(HFSSerialization::isHFSFilenameEscaped(Bytes({'%', '9', '7'})));
}

// --- The names fuzzing found ---------------------------------------------------

// One name as the name fuzzer's input gave it (an encoding, a cut limit, the
// name bytes), with its host form: the same bytes come back, at every cut.
struct FoundName {
    const char* found;     // what the input showed
    const char* encoding;
    size_t cut;            // the buffer size the name is written into
    const char* bytes;     // hex
    std::string host;
    friend void PrintTo(const FoundName& c, std::ostream* os) { *os << c.found; }
};

class FoundNames : public ::testing::TestWithParam<FoundName> {};

TEST_P(FoundNames, ComeBackAsTheSameBytes) {
    const FoundName& c = GetParam();
    HFSNameEncodingScope scope(*HFSNameEncoding::usableEncodingNamed(c.encoding));
    const Bytes bytes = test::hexBytes(c.bytes);
    const std::string host = HFSSerialization::decodeHFSFilename(bytes);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(HFSSerialization::isHFSFilenameEscaped(bytes), c.host.find('%') != std::string::npos);
    // A byte 0x3A is no part of an HFS name: it reads as ':' and comes back as '/'.
    Bytes expected = bytes;
    std::replace(expected.begin(), expected.end(), kColon, uint8_t{'/'});
    EXPECT_EQ(hexOf(HFSSerialization::encodeHFSFilename(host)), hexOf(expected));
    // Cut short, the name keeps whole characters and whole escapes of its bytes.
    Bytes buffer(c.cut, 0xEE);
    HFSSerialization::encodeHFSFilename(host, buffer.data(), buffer.size());
    const Bytes cut(buffer.begin() + 1, buffer.begin() + 1 + buffer[0]);
    EXPECT_EQ(hexOf(cut), hexOf(Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(cut.size()))));
    EXPECT_EQ(HFSSerialization::encodeHFSFilename(HFSSerialization::decodeHFSFilename(cut)), cut);
}

INSTANTIATE_TEST_SUITE_P(
    NameFuzzer, FoundNames,
    ::testing::Values(
        // NFC would fold the compatibility ideograph U+F909 into U+5951, bytes CC F8.
        FoundName{"KoreanCompatibilityIdeograph", "Korean", 254, "D0D02F", "\xEF\xA4\x89:"},
        // Both an NEC-selected and an IBM code read as one character, which writes as FB B1.
        FoundName{"JapaneseDuplicateVendorCode", "Japanese", 31, "EE95", "%EE%95"},
        // The Big5 ETEN extensions F9 FB reads as a character written with other bytes.
        FoundName{"Big5ETENExtension", "Traditional Chinese", 6, "2F2F2F2F2F5BDAE9DAFBF9FBF960",
                  ":::::[\xE7\xB2\xA8\xE7\xB5\x8E%F9%FB\xE9\xB8\x8F"},
        // A compatibility ideograph again, which only NFC made unwritable.
        FoundName{"JapaneseCompatibilityIdeograph", "Japanese", 38, "FB9F", "\xEF\xA8\xA0"},
        FoundName{"KoreanControlsAndCompatibilityIdeograph", "Korean", 9,
                  "54729A8D908A919BD2AB726F756E642D7472702D4A617472702D4A61706126657365756E5A2D54726F756E642D74FF2C72702D4A617472702D4A6170612665736529",
                  "Tr\xC2\x9A\xC2\x8D\xC2\x90\xC2\x8A\xC2\x91\xC2\x9B\xEF\xA4\xAC"
                  "round-trp-Jatrp-Japa&eseunZ-Tround-t%FF,rp-Jatrp-Japa&ese)"},
        // Broken double-byte sequences: escapes, not U+001A.
        FoundName{"JapaneseLoneLeadByte", "Japanese", 36, "FA", "%FA"},
        FoundName{"KoreanLoneLeadByte", "Korean", 66, "23EE", "#%EE"},
        FoundName{"SimplifiedChineseLoneLeadByte", "Simplified Chinese", 9, "D3", "%D3"},
        FoundName{"TraditionalChineseBrokenAndControls", "Traditional Chinese", 228,
                  "B8AD96E61F879ADE3AE6D3A18806001A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A0000",
                  std::string("\xE8\x91\x89\xEE\xA1\xBD\x1F%87%9A%DE:\xE7\xAA\xB2%A1%88\x06", 27) + '\0' +
                      std::string(27, '\x1A') + std::string(2, '\0')},
        // Single characters that the padded form read back as two.
        FoundName{"JapaneseASCII", "Japanese", 103, "72", "r"},
        FoundName{"KoreanOneByte", "Korean", 93, "9F", "\xC2\x9F"},
        FoundName{"TraditionalChineseOneByte", "Traditional Chinese", 255, "FF", "\xEF\xA3\xB8"}),
    [](const auto& info) { return std::string(info.param.found); });

}  // namespace
}  // namespace hfs
