// `folder2hfs build [-o IMAGE] [--no-check] [-q] SOURCE`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hfs::cli {

struct CLIBuildRequest {
    std::filesystem::path source;
    std::filesystem::path image;  // empty: defaultImagePath(source)
    bool noCheck = false;
    bool quiet = false;  // no progress bar
};

// The source's name with ".img" appended, in the current folder, as the app's
// save panel offers it ("Old Disk" gives "Old Disk.img", "a.b" gives "a.b.img").
std::filesystem::path defaultImagePath(const std::filesystem::path& source);

// Builds, then checks unless asked not to. Returns the exit status.
int runBuildCommand(const CLIBuildRequest& request);

// Why `image` may not be written for `source` (it is the source itself or lies
// inside the source folder, so the build would read what it writes); nothing
// when it may.
std::optional<std::string> imagePlacementProblem(const std::filesystem::path& source,
                                                 const std::filesystem::path& image);

}  // namespace hfs::cli
