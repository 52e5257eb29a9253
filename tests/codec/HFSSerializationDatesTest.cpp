// HFS dates (1904 local reference, round-half-even) and the UTCDateTime pair.
#include <gtest/gtest.h>

#include <string>

#include "codec/HFSSerialization.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

// Unix seconds at 2001-01-01 00:00 UTC, which is zero on the host side. Subtracting it turns a
// Unix time into a host date.
constexpr double kUnixToHost = 978307200.0;

// One zone to run the HFSDates tests in, with its expected reference typed in as a number, so the
// expectation does not lean on the time-zone code under test.
struct ZoneCase {
    const char* tz;
    // 1904-01-01 00:00:00 local, in Unix seconds, by the zone's 1904 rules.
    double reference1904Unix;
};

// UTC; Amsterdam kept local mean time (+0:19:32) in 1904; New York has
// daylight-saving time; Kolkata was +5:21:10.
const ZoneCase kZones[] = {
    {"UTC", -2082844800.0},
    {"Europe/Amsterdam", -2082845972.0},
    {"America/New_York", -2082826800.0},
    {"Asia/Kolkata", -2082864070.0},
};

// Runs each test body once per zone. The zone object is built in SetUp and dropped in TearDown, so
// a conversion made in a body sees the zone of its parameter.
class HFSDates : public ::testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override { zone_ = std::make_unique<test::ScopedTimeZone>(GetParam().tz); }
    void TearDown() override { zone_.reset(); }
    // The expected reference as a host date. For UTC that is -2082844800 - 978307200 =
    // -3061152000, the number the UTCDateTime tests below use directly.
    double reference() const { return GetParam().reference1904Unix - kUnixToHost; }

private:
    std::unique_ptr<test::ScopedTimeZone> zone_;
};

TEST_P(HFSDates, ReferenceIsLocalMidnightOf1904) {
    EXPECT_EQ(HFSSerialization::referenceDate(), reference());
}

TEST_P(HFSDates, ZeroAndTheLargestDateConvertBothWays) {
    Error error;
    EXPECT_EQ(HFSSerialization::cocoaDateFromHFSDate(0, &error), reference());
    EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(reference()), 0u);
    // 4294967295 is 2040-02-06 06:28:15 in the zone's 1904 offset, not -1.
    const auto last = HFSSerialization::cocoaDateFromHFSDate(4294967295u);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, reference() + 4294967295.0);
    // Passes the optional itself, so the null-accepting form of the argument is exercised with a
    // real date too.
    EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(last), 4294967295u);
}

// The double is rounded to a whole second first and then reduced modulo 2^32. So -0.5 rounds to
// zero and gives 0, while -1.0 wraps to 4294967295, and 4294967297.0 wraps to 1.
TEST_P(HFSDates, RoundsHalfToEvenAndWrapsModulo2To32) {
    struct {
        double offset;
        uint32_t hfs;
    } const cases[] = {
        {0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {0.49, 0}, {0.51, 1},
        {-1.0, 4294967295u}, {-0.5, 0}, {4294967296.0, 0}, {4294967297.0, 1},
    };
    for (const auto& c : cases) {
        // Near 3e9 a double still resolves steps below a microsecond, so adding 0.49 or 0.51 to
        // the reference keeps the sum on its own side of the half.
        EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(reference() + c.offset), c.hfs) << c.offset;
    }
    // A missing date gives 0 and a date before 1904 wraps, and neither counts as a failure. The
    // sentinel domain would be replaced if one of the two calls reported an error.
    Error untouched{"sentinel", 7, "kept"};
    EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(std::nullopt, &untouched), 0u);
    EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(reference() - 1.0, &untouched), 4294967295u);
    EXPECT_EQ(untouched.domain, "sentinel");
}

// GoogleTest allows only letters, digits and underscores in a parameter name, so
// "Europe/Amsterdam" has to become "Europe_Amsterdam".
INSTANTIATE_TEST_SUITE_P(Zones, HFSDates, ::testing::ValuesIn(kZones), [](const auto& info) {
    std::string name = info.param.tz;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
});

TEST(HFSDatesFixedOffset, AmsterdamLargestDateIsTheKnownInstant) {
    test::ScopedTimeZone zone("Europe/Amsterdam");
    // 2040-02-06 06:28:15 at +0:19:32 is 06:08:43 UTC, Unix 2212121323.
    EXPECT_EQ(HFSSerialization::cocoaDateFromHFSDate(4294967295u), 2212121323.0 - kUnixToHost);
}

TEST(HFSDatesFixedOffset, SummerAndWinterUseThe1904OffsetAlike) {
    test::ScopedTimeZone zone("America/New_York");
    const double summer = 1593604800.0 - kUnixToHost;  // 2020-07-01 12:00 UTC
    const double winter = 1579089600.0 - kUnixToHost;  // 2020-01-15 12:00 UTC
    const uint32_t hfsSummer = HFSSerialization::hfsDateFromCocoaDate(summer);
    const uint32_t hfsWinter = HFSSerialization::hfsDateFromCocoaDate(winter);
    // The two instants are 14515200 seconds, or 168 days, apart. With each date's own offset the
    // summer value would gain 3600 seconds. The casts to double keep the subtraction out of
    // unsigned arithmetic.
    EXPECT_EQ(double(hfsSummer) - double(hfsWinter), summer - winter);  // no DST hour
    EXPECT_EQ(HFSSerialization::cocoaDateFromHFSDate(hfsSummer), summer);
    EXPECT_EQ(HFSSerialization::cocoaDateFromHFSDate(hfsWinter), winter);
}

// The reference has to follow the zone in force at each call; a value cached from the first
// conversion would make both results equal. Amsterdam's 1904 midnight came 19 min 32 s earlier
// than UTC's, and 19 * 60 + 32 = 1172.
TEST(HFSDatesFixedOffset, AChangeOfZoneMovesTheReference) {
    const double host = 1593604800.0 - kUnixToHost;
    uint32_t inUTC = 0;
    uint32_t inAmsterdam = 0;
    {
        test::ScopedTimeZone zone("UTC");
        inUTC = HFSSerialization::hfsDateFromCocoaDate(host);
    }
    {
        test::ScopedTimeZone zone("Europe/Amsterdam");
        inAmsterdam = HFSSerialization::hfsDateFromCocoaDate(host);
    }
    EXPECT_EQ(inAmsterdam - inUTC, 1172u);
}

// --- UTCDateTime --------------------------------------------------------------

TEST(UTCDateTimeConversion, GoldenValues) {
    EXPECT_EQ(HFSSerialization::cocoaDateFromUTCDate(UTCDateTime{0, 3061152000u, 0}), 0.0);
    // The fraction counts 1/65536 of a second, so 32768 is half a second. One unit of highSeconds,
    // in the next check, is worth 2^32 seconds.
    EXPECT_EQ(HFSSerialization::cocoaDateFromUTCDate(UTCDateTime{0, 0, 32768}), -3061152000.0 + 0.5);
    EXPECT_EQ(HFSSerialization::cocoaDateFromUTCDate(UTCDateTime{1, 0, 0}), 4294967296.0 - 3061152000.0);

    const UTCDateTime half = HFSSerialization::utcDateFromCocoaDate(-3061152000.0 + 0.5);
    EXPECT_EQ(half.highSeconds, 0);
    EXPECT_EQ(half.lowSeconds, 0u);
    EXPECT_EQ(half.fraction, 32768);
    // The quarter second becomes 0.25 * 65536 = 16384, and the whole seconds since 1904 are
    // exactly 2^32, so they carry into highSeconds and leave lowSeconds at 0.
    const UTCDateTime later = HFSSerialization::utcDateFromCocoaDate(4294967296.0 - 3061152000.0 + 0.25);
    EXPECT_EQ(later.highSeconds, 1);
    EXPECT_EQ(later.lowSeconds, 0u);
    EXPECT_EQ(later.fraction, 16384);
}

TEST(UTCDateTimeConversion, RoundTripsToTheSixtyFiveThousandthOfASecond) {
    // The hosts include the smallest fraction step, the 1904 reference itself and a date far
    // enough out to need highSeconds. The tolerance is one fraction unit.
    for (double host : {0.0, 1.0 / 65536, 608000000.75, -3061152000.0, 1e12 + 0.5}) {
        const auto back = HFSSerialization::cocoaDateFromUTCDate(HFSSerialization::utcDateFromCocoaDate(host));
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back, host, 1.0 / 65536) << host;
    }
}

TEST(UTCDateTimeConversion, UnrepresentableDatesFailWithAnOSStatus) {
    // In order: no date, one second before 1904, 2^48 seconds, which is more than 16 high and 32
    // low bits can hold, and not-a-number.
    const std::optional<HostDate> bad[] = {std::nullopt, -3061152000.0 - 1.0, 281474976710656.0, std::nan("")};
    for (const auto& date : bad) {
        // A new Error for each date, so a domain left by the previous failure cannot satisfy the
        // checks.
        Error error;
        const UTCDateTime result = HFSSerialization::utcDateFromCocoaDate(date, &error);
        EXPECT_EQ(error.domain, NSOSStatusErrorDomain);
        EXPECT_NE(error.code, 0);
        EXPECT_EQ(result.highSeconds, 0);
        EXPECT_EQ(result.lowSeconds, 0u);
        EXPECT_EQ(result.fraction, 0);
    }
}

}  // namespace
}  // namespace hfs
