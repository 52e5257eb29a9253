// `folder2hfs ls [-l] [-R] [-a] IMAGE [PATH]`: lists a folder of every HFS
// volume in an image through the library's reading side.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hfs::cli {

struct CLIListRequest {
    std::filesystem::path image;
    std::string path;  // host form: '/' between folders, an HFS '/' shown as ':'; empty is the root
    bool longFormat = false;
    bool recursive = false;
    bool all = false;  // also Finder-invisible items and names starting with '.'
};

// Writes the listing to standard output. Returns the exit status.
int runListCommand(const CLIListRequest& request);

// PATH split at '/', empty components dropped ("/a//b/" is {"a", "b"}); a Mac
// path, starting with ':', split at ':' (":a:b/c" is {"a", "b:c"}: a name's
// '/' reads ':' in its host form).
std::vector<std::string> splitHostPath(const std::string& path);

// A four-character code as text: printable ASCII as it stands, any other byte as '.'.
std::string fourCharCode(uint32_t code);

}  // namespace hfs::cli
