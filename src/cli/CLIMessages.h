// Messages of the command-line tool that say why something happened and what
// to do next: counts with their plurals, the reason of a rename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hfs {
struct HostItem;
}

namespace hfs::cli {

// "1 folder" or "3 folders": the text of `oneKey` for a count of one, else
// that of `manyKey` (one placeholder) with the count.
std::string countText(uint64_t count, std::string_view oneKey, std::string_view manyKey);

// Why the host name `hostName` became the HFS name `hfsName` (its host form)
// in a folder: a clash with a name already there (HFS names ignore case), a
// name longer than 31 bytes, characters the volume's encoding lacks (with the
// encoding that would keep them, when one would). The thread's encoding is
// the volume's.
// `holder`: the HFS name of the entry that holds the name (when the build said).
std::string renameReason(std::string_view hostName, std::string_view hfsName, bool isVolumeName,
                         std::string_view holder = {});

// "renamed 'a' to 'a& 2': <reason>".
std::string renameLine(std::string_view hostName, std::string_view hfsName, bool isVolumeName,
                       std::string_view holder = {});

// What a build changed of an item that the user may not expect, one line
// each: a decoded Mac file stored under another name than its host file's
// (less the encoding's extension); dates outside what HFS holds, clamped.
// The thread's reference date is the build's.
std::vector<std::string> importNotices(const HostItem& item);

}  // namespace hfs::cli
