// `folder2hfs build [-o IMAGE] [--no-check] [-q|-v] [--no-decode] [--type-map FILE]
// [--convert-text] [--exclude PATTERN]... [--include-all] [--follow-links]
// [--encoding NAME] SOURCE...`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hfs::cli {

struct CLIBuildRequest {
    std::vector<std::filesystem::path> sources;  // the first names the volume and the default image
    std::filesystem::path image;  // empty: defaultImagePath(sources.front())
    bool noCheck = false;
    bool decodeMacFiles = true;         // MacBinary, BinHex and AppleSingle files become the Mac files they carry
    std::filesystem::path typeMapFile;  // "extension TYPE CREATOR" lines over the built-in table; empty: none
    bool convertText = false;           // TEXT files: UTF-8 to the name encoding, LF and CR LF to CR
    std::vector<std::string> excludePatterns;  // HFSBuildOptions::excludePatterns
    bool includeAll = false;                   // keep folder litter
    bool followLinks = false;                  // copy what links point to
    std::string nameEncoding = "Roman";        // HFSNameEncoding name
};

// The source's name with ".img" appended, in the current folder, as the app's
// save panel offers it ("Old Disk" gives "Old Disk.img", "a.b" gives "a.b.img").
std::filesystem::path defaultImagePath(const std::filesystem::path& source);

// Builds, then checks unless asked not to. Returns the exit status. A type
// map that cannot be used fails (status 1) before anything is written.
int runBuildCommand(const CLIBuildRequest& request);

// Why `image` may not be written for `source` (it is the source itself or lies
// inside the source folder, so the build would read what it writes); nothing
// when it may.
std::optional<std::string> imagePlacementProblem(const std::filesystem::path& source,
                                                 const std::filesystem::path& image);

}  // namespace hfs::cli
