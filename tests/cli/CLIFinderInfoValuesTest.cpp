// The values `set` parses (cli/CLIFinderInfoValues.h), as tables of good and
// bad text: dates at the ends of what HFS holds (1904-01-01 00:00:00 and
// 2040-02-06 06:28:15) and past them (clamped, never wrapped), days a month
// does not have, malformed and overflowing numbers, anything after the date;
// Finder flags by name; codes and labels. Dates in UTC unless a case says
// otherwise; expected values are seconds since 2001-01-01 00:00:00 UTC.
#include <gtest/gtest.h>

#include "cli/CLIFinderInfoValues.h"
#include "codec/HFSSerialization.h"
#include "support/TestSupport.h"

namespace hfs::cli {
namespace {

// Drives the parsers behind the `set` values with tables of text and expected results. Date rows
// run under their own time zone, are compared as exact seconds and then sent through the volume's
// 32-bit form and back. Flag rows check the masks and the lock state written into an HFSEditInfo,
// and that a refused list changes nothing there. Codes and labels are short enough to be checked
// in place, without a table.
constexpr HostDate kEarliest = -3061152000.0;  // 1904-01-01 00:00:00 UTC
// Lies 4294967295 seconds after kEarliest (-3061152000 + 4294967295 = 1233815295), the largest
// unsigned 32-bit count, so the two bounds cover the stored range exactly.
constexpr HostDate kLatest = 1233815295.0;     // 2040-02-06 06:28:15 UTC

struct DateCase {
    const char* name;
    // A std::string rather than a C string, so that a row can hold a zero byte in the middle of
    // its text.
    std::string text;
    std::optional<HostDate> date;  // nothing: refused
    // True when the text is a valid date outside the range: it is still accepted, but moved to the
    // nearer bound and reported as moved.
    bool clamped = false;
    const char* tz = "UTC";
};

// Expected seconds can be worked out from a neighbour: 13:45 is 49500 seconds, so WithMinutes is
// 740880000 + 49500 = 740929500. LocalTime gives the same instant, because 15:45 in Berlin's
// summer time is 13:45 UTC.
const DateCase kDateCases[] = {
    {"DateOnly", "2024-06-24", 740880000.0},
    {"WithMinutes", "2024-06-24 13:45", 740929500.0},
    {"WithSecondsAndT", "2024-06-24T13:45:10", 740929510.0},
    {"OneDigitFields", "2024-6-1", 738892800.0},
    {"LeapDay", "2024-02-29", 730857600.0},
    {"LocalTime", "2024-06-24 15:45", 740929500.0, false, "Europe/Berlin"},
    // 02:30 does not exist that night in Berlin; mktime takes it as 03:30 CEST.
    {"InTheSpringGap", "2024-03-31 02:30", 733541400.0, false, "Europe/Berlin"},
    {"FirstHFSInstant", "1904-01-01 00:00:00", kEarliest},
    {"LastHFSInstant", "2040-02-06 06:28:15", kLatest},
    {"BeforeHFSClamped", "1903-12-31 23:59:59", kEarliest, true},
    {"AfterHFSClamped", "2040-02-06 06:28:16", kLatest, true},
    {"YearZeroClamped", "0000-01-01", kEarliest, true},
    {"Year9999Clamped", "9999-12-31 23:59:59", kLatest, true},
    {"Empty", "", std::nullopt},
    {"YearOnly", "2024", std::nullopt},
    {"NoDay", "2024-06", std::nullopt},
    {"TwoDigitYear", "24-06-01", std::nullopt},
    {"FiveDigitYear", "02024-06-01", std::nullopt},
    {"OverflowingYear", "99999999999-01-01", std::nullopt},
    {"OverflowingDay", "2024-06-999999999999", std::nullopt},
    {"SignedMonth", "2024-+6-01", std::nullopt},
    {"NegativeMonth", "2024--6-01", std::nullopt},
    {"LeadingSpace", " 2024-06-24", std::nullopt},
    {"TrailingSpace", "2024-06-24 ", std::nullopt},
    {"HourOnly", "2024-06-24 13", std::nullopt},
    {"ColonAfterHour", "2024-06-24 13:", std::nullopt},
    {"ColonAfterMinutes", "2024-06-24 13:45:", std::nullopt},
    {"TextAfterMinutes", "2024-06-24 13:45x", std::nullopt},
    {"TextAfterSeconds", "2024-06-24 13:45:10 CEST", std::nullopt},
    {"FourFields", "2024-06-24 13:45:10:11", std::nullopt},
    {"OtherSeparator", "2024-06-24_13:45", std::nullopt},
    {"SlashDate", "2024/06/24", std::nullopt},
    {"February30", "2024-02-30", std::nullopt},
    {"February29NotLeap", "2023-02-29", std::nullopt},
    {"June31", "2024-06-31", std::nullopt},
    {"Month13", "2024-13-01", std::nullopt},
    {"Month0", "2024-00-10", std::nullopt},
    {"Day0", "2024-06-00", std::nullopt},
    {"Hour24", "2024-06-24 24:00", std::nullopt},
    {"Minute60", "2024-06-24 12:60", std::nullopt},
    {"Second61", "2024-06-24 12:00:61", std::nullopt},
    {"FullWidthDigits", "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-06-24", std::nullopt},
    {"EmbeddedZero", std::string("2024-06-24\0 13:45", 16), std::nullopt},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the bytes of the struct.
void PrintTo(const DateCase& c, std::ostream* out) { *out << c.name; }

class DateValues : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateValues, ParseToTheInstantOrAreRefused) {
    const DateCase& c = GetParam();
    // Has to be in place before parseDate runs, since text without a zone is read as local time.
    test::ScopedTimeZone zone(c.tz);
    const auto parsed = parseDate(c.text);
    // Must be an ASSERT: once both sides agree on having a value, the dereference of c.date below
    // is valid for every row that gets past the early return.
    ASSERT_EQ(parsed.has_value(), c.date.has_value()) << (parsed ? parsed->date : 0.0);
    if (!parsed) return;
    EXPECT_EQ(parsed->date, *c.date);
    EXPECT_EQ(parsed->clamped, c.clamped);
    // What is accepted is an HFS date: it comes back from the volume's 32 bits as it went in.
    const uint32_t stored = HFSSerialization::hfsDateFromCocoaDate(parsed->date);
    EXPECT_EQ(HFSSerialization::cocoaDateFromHFSDate(stored), parsed->date);
}

INSTANTIATE_TEST_SUITE_P(Cases, DateValues, ::testing::ValuesIn(kDateCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlagCase {
    const char* name;
    std::string text;
    bool accepted;
    uint16_t on = 0, off = 0;
    // Three states: true for 'locked', false for '-locked', and nothing when the list does not
    // mention the lock. The lock has no bit in the on and off masks.
    std::optional<bool> locked = std::nullopt;
    std::string bad = {};
};

// Only one sign is taken off a name, so '--invisible' is refused as '-invisible'. An entry with no
// text between commas is skipped, but a sign with no name after it is refused with an empty name.
const FlagCase kFlagCases[] = {
    {"SetAndClear", "+invisible,-locked", true, kHFSFinderIsInvisible, 0, false},
    {"NoSignSets", "invisible", true, kHFSFinderIsInvisible},
    {"Locked", "locked", true, 0, 0, true},
    {"EveryName", "-alias,+bundle,custom-icon,stationery,name-locked", true,
     kHFSFinderHasBundle | kHFSFinderHasCustomIcon | kHFSFinderIsStationery | kHFSFinderNameLocked, kHFSFinderIsAlias},
    {"EmptyNamesSkipped", ",,invisible,,", true, kHFSFinderIsInvisible},
    {"Nothing", "", true},
    {"UnknownAfterGood", "+invisible,bogus", false, 0, 0, std::nullopt, "bogus"},
    {"CaseMatters", "Invisible", false, 0, 0, std::nullopt, "Invisible"},
    {"SignAlone", "+", false, 0, 0, std::nullopt, ""},
    {"TwoSigns", "--invisible", false, 0, 0, std::nullopt, "-invisible"},
    {"SpaceAfterComma", "invisible, locked", false, 0, 0, std::nullopt, " locked"},
};

void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

class FlagValues : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagValues, SetClearOrNameTheOneThatIsNoFlag) {
    const FlagCase& c = GetParam();
    HFSEditInfo info;
    // A marker no row uses as its bad name, which shows that an accepted list never writes to this
    // argument.
    std::string bad = "untouched";
    EXPECT_EQ(parseFinderFlags(c.text, info, &bad), c.accepted);
    // A refused list leaves the info as it was, even the names before the bad one.
    EXPECT_EQ(info.flagsOn, c.on);
    EXPECT_EQ(info.flagsOff, c.off);
    EXPECT_EQ(info.locked, c.locked);
    EXPECT_EQ(bad, c.accepted ? "untouched" : c.bad);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlagValues, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FinderInfoValues, CodesAreFourBytesAsTheyAre) {
    // The first character lands in the highest byte: 'T' 0x54, 'E' 0x45, 'X' 0x58, 'T' 0x54.
    EXPECT_EQ(parseFourCharCode("TEXT"), 0x54455854u);
    EXPECT_EQ(parseFourCharCode("a b "), 0x61206220u);
    // Bytes above 0x7F are negative where char is signed; widening them without going through an
    // unsigned type would spill ones into the higher bytes.
    EXPECT_EQ(parseFourCharCode("\xa5\xa5\xa5\xa5"), 0xA5A5A5A5u);
    for (const char* bad : {"", "TEX", "TEXTS"}) EXPECT_FALSE(parseFourCharCode(bad)) << bad;
}

TEST(FinderInfoValues, LabelsAreOneDigitOfZeroToSeven) {
    for (char digit = '0'; digit <= '7'; ++digit)
        EXPECT_EQ(parseLabel(std::string(1, digit)), static_cast<uint8_t>(digit - '0'));
    // '07' is refused although its number is in range: the length counts as well as the value.
    for (const char* bad : {"", "8", "9", "-1", "07", " 1", "1 ", "a"}) EXPECT_FALSE(parseLabel(bad)) << bad;
}

}  // namespace
}  // namespace hfs::cli
