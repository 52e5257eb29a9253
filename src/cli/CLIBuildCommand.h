// `folder2hfs build [-o IMAGE] [--no-check] [--sync] [-q|-v] [--no-decode] [--type-map FILE]
// [--convert-text] [--name NAME] [--size SIZE] [--free SIZE|N%]
// [--format bare|partitioned|diskcopy] [--partition-map] [--driver-from IMAGE]
// [--bless PATH | --no-bless] [--exclude PATTERN]... [--include-all] [--follow-links]
// [--encoding NAME] SOURCE...`.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "generator/HFSBuildOptions.h"

namespace hfs::cli {

struct CLIBuildRequest {
    std::vector<std::filesystem::path> sources;  // the first names the volume and the default image
    std::filesystem::path image;  // empty: defaultImagePath(sources.front()), or imageCopyPath of an image source
    bool noCheck = false;
    bool synchronize = false;           // sync a new image to the disk (one that replaces a file always is)
    bool decodeMacFiles = true;         // MacBinary, BinHex and AppleSingle files become the Mac files they carry
    std::filesystem::path typeMapFile;  // "extension TYPE CREATOR" lines over the built-in table; empty: none
    bool convertText = false;           // TEXT files: UTF-8 to the name encoding, LF and CR LF to CR
    bool sniffText = true;              // a text file of no extension becomes TEXT/ttxt
    bool skipUnreadable = false;        // leave out the items that cannot be read instead of failing
    std::string volumeName;             // empty: the first source's name
    std::string sourcePartition;        // a disk image as source: its HFS volume to copy (number or name)
    uint64_t volumeSize = 0;            // the image's exact length; 0: fitted to the contents
    uint64_t freeSpaceBytes = 0;        // free space kept at least, in bytes
    uint32_t freeSpacePercent = 0;      // ... and in percent of the contents
    // The image's kind: a bare volume, a partitioned hard disk (its drivers
    // copied from `driverTemplate` when given) or a DiskCopy 4.2 floppy.
    HFSBuildOptions::ImageKind imageKind = HFSBuildOptions::ImageKind::BareVolume;
    std::filesystem::path driverTemplate;
    bool bless = true;                  // bless the folder holding a System and a Finder
    std::filesystem::path blessFolder;  // relative to the source; empty: found by its System file
    std::vector<std::string> excludePatterns;  // HFSBuildOptions::excludePatterns
    bool includeAll = false;                   // keep folder litter
    bool followLinks = false;                  // copy what links point to
    std::string nameEncoding = "Roman";        // HFSNameEncoding name
};


// The source's name with ".img" appended, in the current folder, as the app's
// save panel offers it ("Old Disk" gives "Old Disk.img", "a.b" gives "a.b.img").
std::filesystem::path defaultImagePath(const std::filesystem::path& source);
// The same name in `folder`, for a single-file source that is decoded
// (MacBinary, BinHex, AppleSingle) without its decoded extension, as the
// volume's name is: "Game.bin" gives "Game.img".
std::filesystem::path defaultImagePath(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       bool decodeMacFiles);

// The copy a build makes of an image that is its only source, without -o:
// "Old.img" gives "Old copy.img" in `folder` (beside the source unless -o names
// a folder), "Old copy 2.img" and so on where that name is taken, so that no
// file, the source above all, is ever replaced.
std::filesystem::path imageCopyPath(const std::filesystem::path& image, const std::filesystem::path& folder);

// Builds, checks the hidden temporary image unless asked not to, then puts it
// in place. Returns the exit status (CLIExitStatus.h): 0 built and passed (or
// not checked when asked), 1 the build failed, 2 bad usage, 3 the check failed
// (the earlier image is unchanged, the new one kept as "NAME (failed
// check).EXT"), 4 built and in place but not checked, 128 + N stopped by
// signal N before anything was replaced. A type map that cannot be used fails
// (status 1) before anything is written.
int runBuildCommand(const CLIBuildRequest& request);

// Why `image` may not be written for `source` (it is the source itself or lies
// inside the source folder, so the build would read what it writes); nothing
// when it may.
std::optional<std::string> imagePlacementProblem(const std::filesystem::path& source,
                                                 const std::filesystem::path& image);

}  // namespace hfs::cli
