// The containers a volume can be built or converted into besides a bare
// volume: a partitioned hard disk and a DiskCopy 4.2 floppy. Only the
// container is written here; building the volume inside one is the
// generator's (src/generator/HFSDiskImageBuilder.cpp).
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
#include <optional>
#include <span>
#include <vector>

#include "codec/HFSDiskStructures.h"
#include "codec/HFSStructures.h"
#include "support/QWError.h"

namespace hfs {

class FileHandle;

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

// The partition map of a disk whose HFS partition is already written at
// `layout.volumeFirstBlock` and runs to the end of `disk`: the DDM (block 0),
// the map entries (blocks 1-63, the volume named `volumeName`, Mac OS Roman),
// the template's driver partitions copied in, and zeros after the volume up
// to `diskBlocks` (the Apple_Free space). False with the error.
[[nodiscard]] bool HFSWritePartitionMap(FileHandle& disk, const HFSPartitionMapLayout& layout,
                                        const HFSDriverTemplate* driverTemplate, std::span<const uint8_t> volumeName,
                                        uint64_t diskBlocks, Error* error = nullptr);

// A floppy size DiskCopy 4.2 knows, and how its header describes it.
struct HFSDiskCopyFloppy {
    uint64_t bytes = 0;
    uint8_t diskFormat = 0;
    uint8_t formatByte = 0;  // 0x02: a single-sided Mac disk; 0x22: a double-sided one
};

// The floppy of `bytes` bytes; nothing for a size the format does not know.
std::optional<HFSDiskCopyFloppy> HFSDiskCopyFloppyForSize(uint64_t bytes);
// The DiskCopy 4.2 disk format of a disk of `bytes` bytes; nothing for a size
// the format does not know.
std::optional<uint8_t> HFSDiskCopyFormatForSize(uint64_t bytes);

// The DiskCopy 4.2 header of a disk of `floppy.bytes` already written after
// it in `image`: the data checksum over those bytes, no tags, the disk named
// `diskName` (Mac OS Roman). Written at byte 0. False with the error.
[[nodiscard]] bool HFSWriteDiskCopyHeader(FileHandle& image, const HFSDiskCopyFloppy& floppy,
                                          std::span<const uint8_t> diskName, Error* error = nullptr);

}  // namespace hfs
