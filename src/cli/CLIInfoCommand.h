// `folder2hfs info [--json] IMAGE`: what an image file is and what its
// volumes say of themselves, as the library's reading side finds them.
//
// The kind of image comes from the same first sectors the reading side looks
// at (HFSDiskImage.h): a DiskCopy 4.2 header, an Apple partition map (every
// entry is listed, not only the HFS ones), or a bare volume. Each volume's
// figures come from its MDB: size and blocks (drNmAlBlks, drAlBlkSiz), free
// space (drFreeBks), counts (drFilCnt, drDirCnt), the dates, the blessed
// folder (drFndrInfo[0], named through the catalog), the "unmounted cleanly"
// bit (drAtrb bit 8); whether it is startable from its boot blocks (the
// 'LK' signature of bbID at the volume's first byte), and the oldest Mac OS
// that mounts a volume of its size (HFSVolumeGeometry.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "generator/HFSVolumeGeometry.h"
#include "support/QWFileInfo.h"

namespace hfs::cli {

struct CLIInfoRequest {
    std::filesystem::path image;
    bool json = false;
};

// What the first 1024 bytes of a volume hold.
enum class CLIBootBlocks { Zero, Startable, Other };

struct CLIVolumeInfo {
    std::string name;
    uint64_t offset = 0;  // bytes from the start of the file
    uint64_t size = 0;    // the partition's bytes
    uint32_t blockSize = 0;
    uint32_t blocks = 0;
    uint32_t freeBlocks = 0;
    uint32_t files = 0;    // drFilCnt
    uint32_t folders = 0;  // drDirCnt (the root folder not counted)
    std::optional<HostDate> created, modified, backedUp;
    uint32_t blessedFolderID = 0;  // drFndrInfo[0]; 0: none
    std::optional<std::string> blessedFolder;  // its path below the root, ':' between names
    CLIBootBlocks bootBlocks = CLIBootBlocks::Zero;
    bool unmountedCleanly = false;
    bool softwareLocked = false;
    HFSMacOSNeeded needs = HFSMacOSNeeded::AnyVersion;

    uint64_t freeBytes() const { return uint64_t{freeBlocks} * blockSize; }
    bool isStartable() const { return blessedFolderID != 0 && bootBlocks == CLIBootBlocks::Startable; }
};

// One entry of an Apple partition map, as its fields say.
struct CLIMapEntry {
    uint32_t index = 0;  // from 1, the map's block
    std::string name, type;
    uint32_t firstBlock = 0, blocks = 0;
};

struct CLIImageInfo {
    enum class Kind { Bare, Partitioned, DiskCopy };
    Kind kind = Kind::Bare;
    uint64_t size = 0;  // the file's bytes
    std::string diskCopyName;      // DiskCopy: the disk's name in its header
    std::vector<CLIMapEntry> map;  // Partitioned: every entry
    uint64_t mapBlockSize = 512;   // Partitioned: the map's blocks, 2048 on CD-ROMs
    std::vector<CLIVolumeInfo> volumes;
    std::vector<std::string> notices;  // volumes the file ends before
    // How the image is stored: "" as it is, else "udif", "ndif", "binhex",
    // "macbinary" or "applesingle" (the kind is then that of what it holds).
    std::string storage;
};

// The image's kind and volumes; nothing with `*problem` set to a sentence
// when the file holds no volume or cannot be opened.
std::optional<CLIImageInfo> CLIImageInfoOfFile(const std::filesystem::path& image, std::string* problem);

// The text `info` prints, and its --json form.
std::string CLIImageInfoText(const std::filesystem::path& image, const CLIImageInfo& info);
std::string CLIImageInfoJSON(const std::filesystem::path& image, const CLIImageInfo& info);

// "Wrote 'My Disk.img': 20.0 MiB, 12.3 MiB free, 312 files in 14 folders".
std::string CLIBuildSummaryLine(const std::filesystem::path& shownImage, const CLIImageInfo& info);

// Prints the report to standard output. Exit status 0, or 1 when the file
// holds no volume that can be read.
int runInfoCommand(const CLIInfoRequest& request);

}  // namespace hfs::cli
