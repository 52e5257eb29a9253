// Resizing an image's HFS volume: the volume is copied into one of the new
// size (HFSItemSource.h: every item keeps its catalog ID, the volume its
// fields), written to a hidden file beside the image, checked, and renamed
// over it, as a build replaces an image.
//
// A bare volume becomes a bare volume of the new size, a DiskCopy 4.2 floppy
// a floppy (400K, 720K, 800K or 1440K). In a partitioned disk the HFS
// partition changes size when nothing but free space follows it: its map
// entry, an Apple_Free entry after it (moved, its length kept) and the Driver
// Descriptor Map's block count change with it; every other byte before the
// partition (the map's other entries, the drivers) stays as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "generator/HFSBuildOptions.h"
#include "support/QWError.h"

namespace hfs {

struct HFSResizeRequest {
    std::filesystem::path image;
    uint64_t size = 0;          // the image's new length in bytes; 0: by freeSpaceBytes
    uint64_t freeSpaceBytes = 0;  // free space the volume keeps at least
    std::string partition;      // of several HFS partitions: the number of its map entry, or its name
    // Called with the new volume (a bare volume file) before it replaces
    // anything; a failed check keeps the image as it was.
    std::function<HFSImageCheckOutcome(const std::filesystem::path& volume)> checkBeforeReplacing;
    std::shared_ptr<const std::atomic<bool>> cancelFlag;
    // The copy's progress, as a build reports it (HFSBuildOptions::progress).
    std::function<void(const HFSBuildProgress&)> progress;
};

// Resizes the volume of `request.image`. Fails, leaving the image unchanged,
// with the build's errors (a size too small names the size needed),
// "RESIZE_NOT_A_FLOPPY_SIZE", "RESIZE_PARTITION_IN_THE_WAY",
// "RESIZE_PARTITION_TOO_BIG" or (an MFS floppy, which is read only) "RESIZE_MFS".
[[nodiscard]] bool HFSResizeImage(const HFSResizeRequest& request, Error* error = nullptr);

}  // namespace hfs
