// What an image file holds, told from its first sectors before anything
// reads a volume: the HFS volumes behind an Apple partition map, or one bare
// volume, or why the file is no disk image at all. `ls` and `check` ask this
// first, so that a text file, a folder or a missing file gets a sentence
// about itself instead of a reader's failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hfs::cli {

struct CLIImageVolume {
    uint64_t offset = 0;  // bytes from the start of the file
    uint64_t length = 0;
    std::string name;     // the MDB's volume name, in the thread's name encoding
    bool isPartition = false;  // a part of the file (behind a partition map or a DiskCopy header)
};

// The HFS volumes of `image` in map order; nothing with `*problem` set to a
// sentence for the user when it is no image, cannot be read, holds only an
// HFS Plus volume or a map without HFS partitions.
std::optional<std::vector<CLIImageVolume>> volumesInImage(const std::filesystem::path& image, std::string* problem);

// `path` as messages quote it: in single quotes, control characters shown as '?'.
std::string quotedPath(const std::filesystem::path& path);

}  // namespace hfs::cli
