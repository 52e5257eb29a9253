// The image kinds a volume can be built into besides a bare volume: a
// partitioned hard disk and a DiskCopy 4.2 floppy.
//
// A partitioned hard disk (512-byte blocks):
//   block 0             Driver Descriptor Map: "ER", 512, the disk's blocks,
//                       the drivers' descriptors (none without a template)
//   blocks 1-63         Apple partition map, one entry per block; room for 63
//   blocks 64 ...       the driver partitions copied from a template, in its order
//   next                the HFS partition: exactly a volume as built bare
//   rest, if any        an Apple_Free partition
// A DiskCopy 4.2 image: the 84-byte header, then the disk (the volume), no tags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/HFSDiskStructures.h"
#include "codec/HFSStructures.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWError.h"

namespace hfs {

class HFSDiskImage;

inline constexpr uint32_t kHFSPartitionMapBlocks = 63;  // the map partition: blocks 1 to 63
inline constexpr uint32_t kHFSPartitionMapFirstBlock = 1;
// The longest partitioned disk: the DDM's sbBlkCount and the map's block
// counts are 32 bits of 512-byte blocks.
inline constexpr uint64_t kHFSLargestPartitionedDiskBytes = uint64_t{0xFFFFFFFF} * 512;

// Partition status bits (pmPartStatus) as a Mac's formatter sets them.
inline constexpr uint32_t kPartitionStatusValid = 0x00000001;
inline constexpr uint32_t kPartitionStatusAllocated = 0x00000002;
inline constexpr uint32_t kPartitionStatusReadable = 0x00000010;
inline constexpr uint32_t kPartitionStatusWritable = 0x00000020;
inline constexpr uint32_t kPartitionStatusAutomount = 0x40000000;  // mount at startup

// The drivers of a hard-disk image made by a Mac's formatter, to be copied.
struct HFSDriverTemplate {
    struct Partition {
        dpme entry{};             // the template's entry, copied unchanged but for its place
        uint64_t firstBlock = 0;  // its first block in the template
    };
    std::filesystem::path url;
    Block0 block0{};
    std::vector<Partition> partitions;  // every "Apple_Driver..." and "Apple_Patches" entry, in map order

    // Reads and validates the template: a DDM of 512-byte blocks, a partition
    // map whose entries lie in the file, at least one driver partition, every
    // descriptor inside one of them. Null with a "DRIVER_TEMPLATE_..." error.
    [[nodiscard]] static std::optional<HFSDriverTemplate> templateWithURL(const std::filesystem::path& url,
                                                                          Error* error = nullptr);
};

// Where everything of a partitioned disk goes, and the structures that say so.
struct HFSPartitionMapLayout {
    std::vector<uint64_t> driverFirstBlocks;  // the new place of each template partition
    uint64_t volumeFirstBlock = 0;            // the HFS partition

    static HFSPartitionMapLayout layoutForTemplate(const HFSDriverTemplate* driverTemplate);
    // The DDM of the finished disk: the template's descriptors moved with their partitions.
    Block0 driverDescriptorMap(const HFSDriverTemplate* driverTemplate, uint64_t diskBlocks) const;
    // The map entries, in map order: the map itself, the drivers, the HFS
    // partition (named `volumeName`, Mac OS Roman), and Apple_Free for blocks
    // after the volume up to `diskBlocks`.
    std::vector<dpme> partitionMapEntries(const HFSDriverTemplate* driverTemplate, uint64_t volumeBlocks,
                                          uint64_t diskBlocks, std::span<const uint8_t> volumeName) const;
};

// The DiskCopy 4.2 disk format of a disk of `bytes` bytes; nothing for a size
// the format does not know.
std::optional<uint8_t> HFSDiskCopyFormatForSize(uint64_t bytes);

// Build the image kinds of HFSBuildOptions::imageKind (HFSDiskImageKinds.cpp)
// into `image`, a new empty file open for update; its partitions are set.
[[nodiscard]] bool HFSBuildPartitionedDisk(const std::shared_ptr<HFSDiskImage>& image,
                                           const std::filesystem::path& sourceURL, const HFSBuildOptions& options,
                                           Error* error);
[[nodiscard]] bool HFSBuildDiskCopyImage(const std::shared_ptr<HFSDiskImage>& image,
                                         const std::filesystem::path& sourceURL, const HFSBuildOptions& options,
                                         Error* error);

}  // namespace hfs
