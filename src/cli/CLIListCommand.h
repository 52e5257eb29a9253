// `folder2hfs ls [-l] [-R] [-a] IMAGE [PATH]`: lists a folder of every HFS
// volume in an image through the library's reading side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hfs::cli {

// The dates a long listing shows, in this order when several.
enum class CLIListDate { Created, Modified, Backup };

struct CLIListRequest {
    std::filesystem::path image;
    std::string path;  // host form: '/' between folders, an HFS '/' shown as ':'; empty is the root
    bool longFormat = false;
    bool recursive = false;
    bool all = false;  // also Finder-invisible items and names starting with '.'
    // The date columns of the long form (--dates); empty: the modification date alone.
    std::vector<CLIListDate> dates;
};

// "created,modified,backup" or any of them (also "all"), in the columns' order
// whatever the order given; nothing for an unknown word or an empty list.
std::optional<std::vector<CLIListDate>> parseListDates(std::string_view text);

// The long form's Finder flags column: one letter per flag, '-' where it is
// clear, in the order a (alias), v (invisible), b (has bundle), s (name
// locked), t (stationery), c (custom icon), i (inited), n (no INITs).
std::string finderFlagsText(uint16_t flags);

// Writes the listing to standard output. Returns the exit status.
int runListCommand(const CLIListRequest& request);

// PATH split at '/', empty components dropped ("/a//b/" is {"a", "b"}); a Mac
// path, starting with ':', split at ':' (":a:b/c" is {"a", "b:c"}: a name's
// '/' reads ':' in its host form).
std::vector<std::string> splitHostPath(const std::string& path);

// A four-character code as text: printable ASCII as it stands, any other byte as '.'.
std::string fourCharCode(uint32_t code);

}  // namespace hfs::cli
