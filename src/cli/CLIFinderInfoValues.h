// The values `set` takes on its command line (CLIEditCommands.cpp): type and
// creator codes, Finder flags, a label and dates, as a user types them.
// Each parser takes exactly its own grammar and refuses anything else whole,
// with nothing set; none reads past the text it is given. A fuzz target
// (tests/fuzz/finder_info_values.cpp) and a table of good and bad values
// (tests/cli/CLIFinderInfoValuesTest.cpp) hold them to that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "edit/HFSVolumeEditor.h"
#include "support/QWFileInfo.h"

namespace hfs::cli {

// A type or creator code: exactly four bytes, taken as they are (fdType, fdCreator).
std::optional<uint32_t> parseFourCharCode(std::string_view text);

// "+invisible,-locked": comma-separated names, each set (no sign or '+') or
// cleared ('-'), into `info`'s flagsOn / flagsOff (fdFlags, frFlags) and its
// lock (the file record's flag bit 0). Empty names between commas are
// skipped. False, with `*bad` the first name that is no flag, for anything
// else; `info` is then as it was.
bool parseFinderFlags(std::string_view text, HFSEditInfo& info, std::string* bad);

// A Finder label: one digit, 0 (none) to 7 (bits 1-3 of the Finder flags).
std::optional<uint8_t> parseLabel(std::string_view text);

// A date: "YYYY-MM-DD", optionally with " HH:MM" or " HH:MM:SS" ('T' for the
// space), in local time (TZ). The year has four digits, the other fields one
// or two; the day exists in its month; nothing follows. An HFS date holds
// 1904-01-01 00:00:00 to 2040-02-06 06:28:15 local time: a date outside is
// clamped to the nearer end, never wrapped, and `clamped` says so.
struct CLIParsedDate {
    HostDate date = 0;
    bool clamped = false;
};
std::optional<CLIParsedDate> parseDate(std::string_view text);

}  // namespace hfs::cli
