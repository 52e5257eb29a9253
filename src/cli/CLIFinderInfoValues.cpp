/*
 * Turns the text a user types for type codes, Finder flags, labels and dates into values, refusing
 * a text unless the whole of it fits. The two small scanners share one position: each moves it
 * past what it accepts, so a date is read by calling them in field order and then checking that
 * the position has reached the end. parseDate takes those fields on to a host date held within the
 * HFS range. Flag words gather in a copy of the caller's edit, which replaces the original only
 * after the last word is known.
 */
#include "cli/CLIFinderInfoValues.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "generator/HFSBuildState.h"

namespace hfs::cli {
namespace {

// The digits at `at`, at least `least` and at most `most` of them; `at` moves past them.
std::optional<int> digits(std::string_view text, size_t& at, size_t least, size_t most) {
    // With at most four digits asked for below, the value stays under 10000. `at` has moved even
    // when too few digits were found, so the caller must give up then.
    int value = 0;
    size_t count = 0;
    while (at < text.size() && count < most && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++count;
    }
    if (count < least) return std::nullopt;
    return value;
}

// Moves `at` only on a match, which lets dateFields try ' ' and then 'T' at the same place.
bool takes(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// The fields of "YYYY-MM-DD[( |T)HH:MM[:SS]]", each in its range; nothing for anything else.
std::optional<std::tm> dateFields(std::string_view text) {
    std::tm tm{};
    size_t at = 0;
    const auto year = digits(text, at, 4, 4);
    if (!year || !takes(text, at, '-')) return std::nullopt;
    const auto month = digits(text, at, 1, 2);
    if (!month || !takes(text, at, '-')) return std::nullopt;
    const auto day = digits(text, at, 1, 2);
    if (!day) return std::nullopt;
    std::optional<int> hour = 0, minute = 0, second = 0;
    if (at < text.size()) {
        if (!takes(text, at, ' ') && !takes(text, at, 'T')) return std::nullopt;
        hour = digits(text, at, 1, 2);
        if (!hour || !takes(text, at, ':') || !(minute = digits(text, at, 1, 2))) return std::nullopt;
        if (at < text.size() && (!takes(text, at, ':') || !(second = digits(text, at, 1, 2)))) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // February 30 and a second of 60 still pass here. At 23:59:60 mktime may carry into the next
    // day, which parseDate then refuses.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // Leaves it to mktime to find out whether summer time held on that date.
    tm.tm_isdst = -1;
    return tm;
}

}  // namespace

std::optional<uint32_t> parseFourCharCode(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    uint32_t code = 0;
    // The first byte ends up highest: "TEXT" gives 0x54455854. A signed char above 0x7F would
    // smear its sign over the bytes before it.
    for (unsigned char c : text) code = code << 8 | c;
    return code;
}

bool parseFinderFlags(std::string_view text, HFSEditInfo& info, std::string* bad) {
    static const std::pair<std::string_view, uint16_t> kFlags[] = {
        {"invisible", kHFSFinderIsInvisible},   {"bundle", kHFSFinderHasBundle},
        {"custom-icon", kHFSFinderHasCustomIcon}, {"stationery", kHFSFinderIsStationery},
        {"name-locked", kHFSFinderNameLocked},  {"alias", kHFSFinderIsAlias}};
    HFSEditInfo parsed = info;
    size_t at = 0;
    // After the last word `at` is size + 1, which ends the loop; an empty text makes one round
    // with an empty word and changes nothing.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        const bool on = word[0] != '-';
        // A lone sign leaves an empty word here, which matches no flag and is refused.
        if (word[0] == '+' || word[0] == '-') word.remove_prefix(1);
        if (word == "locked") {
            parsed.locked = on;
            continue;
        }
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const auto& f) { return word == f.first; });
        if (flag == std::end(kFlags)) {
            if (bad != nullptr) *bad = std::string(word);
            return false;
        }
        (on ? parsed.flagsOn : parsed.flagsOff) |= flag->second;
    }
    info = parsed;
    return true;
}

std::optional<uint8_t> parseLabel(std::string_view text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '7') return std::nullopt;
    return static_cast<uint8_t>(text[0] - '0');
}

std::optional<CLIParsedDate> parseDate(std::string_view text) {
    auto fields = dateFields(text);
    if (!fields) return std::nullopt;
    // mktime rewrites its argument, so it gets a copy: 2023-02-30 comes back as March 2 and
    // differs from the fields typed.
    std::tm tm = *fields;
    const time_t seconds = std::mktime(&tm);
    // mktime carries a day past its month's end into the next month: such a
    // day is not a date. (Its -1 is also a real instant, so the fields tell.)
    if (tm.tm_year != fields->tm_year || tm.tm_mon != fields->tm_mon || tm.tm_mday != fields->tm_mday)
        return std::nullopt;
    const HostDate date = static_cast<double>(seconds) - kHostDateUnixOffset;
    const HostDate held = *HFSClampedHostDate(date);
    return CLIParsedDate{held, held != date};
}

}  // namespace hfs::cli
