// The values `set` parses from its command line (cli/CLIFinderInfoValues.h):
// the input as a date, a Finder flag list, a code and a label, in a time zone
// with summer time (Europe/Berlin). What is accepted holds: a date is made
// of the grammar's characters only, lies in the range of HFS dates, keeps
// its instant through the volume's 32-bit field (never wrapped), and reads
// back the same from its own local-time text unless it was clamped; a flag
// list sets and clears only the named flags and leaves the info untouched
// when refused; a code is four bytes, a label 0 to 7. The parser this unit
// replaced failed the first two (regressions/finder_info_values).
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "cli/CLIFinderInfoValues.h"
#include "codec/HFSSerialization.h"

namespace {

constexpr uint16_t kNamedFlags = hfs::kHFSFinderIsAlias | hfs::kHFSFinderIsInvisible | hfs::kHFSFinderHasBundle |
                                 hfs::kHFSFinderNameLocked | hfs::kHFSFinderIsStationery |
                                 hfs::kHFSFinderHasCustomIcon;

// The instant as parseDate's longest form writes it, in local time.
std::string localText(hfs::HostDate date) {
    const time_t seconds = static_cast<time_t>(date + hfs::kHostDateUnixOffset);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) __builtin_trap();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void checkDate(std::string_view text) {
    using namespace hfs;
    const auto parsed = cli::parseDate(text);
    if (!parsed) return;
    // Nothing but the grammar's digits and separators, and no more of them
    // than "YYYY-MM-DD HH:MM:SS" holds.
    if (text.size() > 19 || text.size() < 8) __builtin_trap();
    for (char c : text)
        if ((c < '0' || c > '9') && c != '-' && c != ':' && c != ' ' && c != 'T') __builtin_trap();
    const HostDate earliest = HFSSerialization::referenceDate();
    if (parsed->date < earliest || parsed->date > earliest + 4294967295.0) __builtin_trap();
    const uint32_t stored = HFSSerialization::hfsDateFromCocoaDate(parsed->date);
    if (HFSSerialization::cocoaDateFromHFSDate(stored) != parsed->date) __builtin_trap();
    if (parsed->clamped) return;
    const auto again = cli::parseDate(localText(parsed->date));
    if (!again || again->clamped || again->date != parsed->date) __builtin_trap();
}

void checkFlags(std::string_view text) {
    using namespace hfs;
    HFSEditInfo info;
    info.flagsOn = 0x0001;  // a bit no name sets: it must stay
    std::string bad;
    if (!cli::parseFinderFlags(text, info, &bad)) {
        if (info.flagsOn != 0x0001 || info.flagsOff != 0 || info.locked) __builtin_trap();
        if (bad.size() > text.size()) __builtin_trap();
        return;
    }
    if ((info.flagsOn & ~(kNamedFlags | 0x0001)) != 0 || (info.flagsOff & ~kNamedFlags) != 0) __builtin_trap();
    fuzz::keep(info.locked.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    static const bool zoned = [] {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        return true;
    }();
    fuzz::keep(zoned);
    fuzz::QuietLog quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkDate(text);
    checkFlags(text);
    if (auto code = cli::parseFourCharCode(text)) {
        if (text.size() != 4) __builtin_trap();
        fuzz::keep(*code);
    }
    if (auto label = cli::parseLabel(text)) {
        if (*label > 7) __builtin_trap();
    }
    return 0;
}
