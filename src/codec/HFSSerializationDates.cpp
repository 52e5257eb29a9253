// HFS dates and the UTCDateTime form.
//
// An HFS date counts seconds from 1904-01-01 00:00:00 local time. The local
// zone enters as one fixed offset: the one its rules give for that instant
// (for Europe/Amsterdam the local mean time of +0:19:32), whatever the date.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "codec/HFSSerialization.h"

namespace hfs {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, both UTC.
constexpr double kUnixToHostDate = 978307200.0;
constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoTo48 = 281474976710656.0;

// 1904-01-01 00:00:00 in the local time zone, as mktime gives it; empty when
// the C library cannot form it.
std::optional<HostDate> computeLocalReferenceInstant() {
    std::tm components{};
    components.tm_year = 4;  // 1904
    components.tm_mon = 0;
    components.tm_mday = 1;
    components.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&components);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<double>(t) - kUnixToHostDate;
}

// The instant an HFSReferenceDateScope of this thread holds, if any.
thread_local const std::optional<HostDate>* tPinnedInstant = nullptr;

// The reference instant for the current TZ. mktime stats /etc/localtime at
// every call (five times per item of a build), so the result is kept per
// thread for as long as TZ keeps its value; a change of TZ is seen at once.
std::optional<HostDate> localReferenceInstant() {
    if (tPinnedInstant != nullptr) return *tPinnedInstant;
    struct Cached {
        bool valid = false;
        bool tzSet = false;
        std::string tz;
        std::optional<HostDate> instant;
    };
    thread_local Cached cache;
    const char* tz = std::getenv("TZ");
    if (cache.valid && cache.tzSet == (tz != nullptr) && (tz == nullptr || cache.tz == tz)) {
        return cache.instant;
    }
    cache.instant = computeLocalReferenceInstant();
    cache.tzSet = tz != nullptr;
    cache.tz = tz != nullptr ? tz : "";
    cache.valid = true;
    return cache.instant;
}

void generateOSStatusError(Error* error, int64_t status) {
    QWGenerateError(error, NSOSStatusErrorDomain, status, "");
}

}  // namespace

HFSReferenceDateScope::HFSReferenceDateScope() : instant_(localReferenceInstant()), previous_(tPinnedInstant) {
    tPinnedInstant = &instant_;
}

HFSReferenceDateScope::~HFSReferenceDateScope() { tPinnedInstant = previous_; }

HostDate HFSSerialization::referenceDate() {
    // Without local time rules, UTC is the only reference left.
    return localReferenceInstant().value_or(-kHFSUTCToHostDateOffset);
}

std::optional<HostDate> HFSSerialization::cocoaDateFromHFSDate(uint32_t hfsDate, Error* error) {
    const std::optional<HostDate> reference = localReferenceInstant();
    if (!reference) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        return std::nullopt;
    }
    return *reference + static_cast<double>(hfsDate);  // unsigned: 0xFFFFFFFF is 4294967295 s
}

uint32_t HFSSerialization::hfsDateFromCocoaDate(std::optional<HostDate> date, Error* /*error*/) {
    const double interval = date ? *date - referenceDate() : 0.0;
    if (!std::isfinite(interval)) return 0;
    // nearbyint rounds half to even in the default rounding mode; fmod keeps
    // the low 32 bits of the rounded count exactly, for any magnitude.
    double wrapped = std::fmod(std::nearbyint(interval), kTwoTo32);
    if (wrapped < 0) wrapped += kTwoTo32;
    return static_cast<uint32_t>(wrapped);
}

std::optional<HostDate> HFSSerialization::cocoaDateFromUTCDate(UTCDateTime utcDate, Error* /*error*/) {
    // Every 48.16-bit value has a host date, so this conversion cannot fail.
    const double seconds = static_cast<double>(utcDate.highSeconds) * kTwoTo32 +
                           static_cast<double>(utcDate.lowSeconds) +
                           static_cast<double>(utcDate.fraction) / 65536.0;
    return seconds - kHFSUTCToHostDateOffset;
}

UTCDateTime HFSSerialization::utcDateFromCocoaDate(std::optional<HostDate> date, Error* error) {
    UTCDateTime result{0, 0, 0};
    if (!date) {
        generateOSStatusError(error, kHFSParamErr);
        return result;
    }
    const double seconds = *date + kHFSUTCToHostDateOffset;
    if (std::isnan(seconds) || seconds < 0) {
        generateOSStatusError(error, kHFSUTCUnderflowErr);
        return result;
    }
    double whole = std::floor(seconds);
    // The fraction is rounded to the nearest 1/65536 s, carrying into the seconds.
    double fraction = std::nearbyint((seconds - whole) * 65536.0);
    if (fraction >= 65536.0) {
        whole += 1;
        fraction = 0;
    }
    if (!(whole < kTwoTo48)) {
        generateOSStatusError(error, kHFSUTCOverflowErr);
        return result;
    }
    const auto wholeSeconds = static_cast<uint64_t>(whole);
    result.highSeconds = static_cast<uint16_t>(wholeSeconds >> 32);
    result.lowSeconds = static_cast<uint32_t>(wholeSeconds);
    result.fraction = static_cast<uint16_t>(fraction);
    return result;
}

}  // namespace hfs
