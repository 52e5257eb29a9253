// In-memory forms of the structures that wrap a volume into a disk: the
// Driver Descriptor Map of a partitioned hard disk (its block 0) and the
// header of a DiskCopy 4.2 floppy image. As in HFSStructures.h: on-disk fields
// in on-disk order and widths, host byte order, sizes pinned at compile time;
// HFSSerialization converts them field by field. No I/O, no validation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/HFSStructures.h"

namespace hfs {

// ---------------------------------------------------------------------------
// Driver Descriptor Map (Block0)
// ---------------------------------------------------------------------------

inline constexpr uint16_t kDriverDescriptorMapSignature = 0x4552;  // "ER"
inline constexpr uint64_t kDriverDescriptorMapSize = 512;
// The descriptors fill block 0 from byte 18 in steps of 8: 61 of them fit.
inline constexpr size_t kDriverDescriptorMapEntries = 61;

// DDMap, 8 bytes: where one device driver lies.
//   0  u32  ddBlock   first 512-byte block of the driver, from the start of the disk
//   4  u16  ddSize    driver size in 512-byte blocks
//   6  u16  ddType    operating system or processor the driver is for (1: classic Mac OS)
struct DDMap {
    uint32_t ddBlock HFS_UNALIGNED;
    uint16_t ddSize;
    uint16_t ddType;
};
static_assert(sizeof(DDMap) == 8);

// Block0, 512 bytes at byte 0 of a partitioned disk.
//     0  u16      sbSig        0x4552 "ER"
//     2  u16      sbBlkSize    device block size (512)
//     4  u32      sbBlkCount   blocks on the device
//     8  u16      sbDevType    reserved (device type)
//    10  u16      sbDevId      reserved (device id)
//    12  u32      sbData       reserved
//    16  u16      sbDrvrCount  driver descriptors in use
//    18  DDMap[61] sbMap       driver descriptors (the first sbDrvrCount count)
//   506  u8[6]    sbPad        reserved, copied as it stands
struct Block0 {
    uint16_t sbSig;
    uint16_t sbBlkSize;
    uint32_t sbBlkCount;
    uint16_t sbDevType;
    uint16_t sbDevId;
    uint32_t sbData;
    uint16_t sbDrvrCount;
    DDMap sbMap[kDriverDescriptorMapEntries];
    uint8_t sbPad[6];
};
static_assert(sizeof(Block0) == 512);
static_assert(offsetof(Block0, sbDrvrCount) == 16);
static_assert(offsetof(Block0, sbMap) == 18);
static_assert(offsetof(Block0, sbPad) == 506);
static_assert(alignof(Block0) <= 4 && alignof(DDMap) <= 2);

// ---------------------------------------------------------------------------
// DiskCopy 4.2 header
// ---------------------------------------------------------------------------

inline constexpr uint64_t kDiskCopy42HeaderSize = 84;
inline constexpr uint16_t kDiskCopy42PrivateWord = 0x0100;
inline constexpr size_t kDiskCopy42MaxNameLength = 63;

// diskFormat values and the disks they stand for.
inline constexpr uint8_t kDiskCopy42Format400K = 0;   // GCR single-sided, 409600 bytes
inline constexpr uint8_t kDiskCopy42Format800K = 1;   // GCR double-sided, 819200 bytes
inline constexpr uint8_t kDiskCopy42Format720K = 2;   // MFM double density, 737280 bytes
inline constexpr uint8_t kDiskCopy42Format1440K = 3;  // MFM high density, 1474560 bytes

// DiskCopy 4.2 header, 84 bytes at byte 0 of the image; the disk's sectors
// follow (dataSize bytes), then the sector tags (tagSize bytes).
//    0  u8[64]  diskName      Pascal string: length byte, at most 63 bytes
//   64  u32     dataSize      bytes of sector data
//   68  u32     tagSize       bytes of tag data (12 per sector, or 0)
//   72  u32     dataChecksum  checksum of the sector data
//   76  u32     tagChecksum   checksum of the tags after their first 12 bytes
//   80  u8      diskFormat    0 400K, 1 800K, 2 720K, 3 1440K
//   81  u8      formatByte    0x02 Mac 400K, 0x22 Mac double-sided
//   82  u16     privateWord   0x0100
struct DiskCopy42Header {
    uint8_t diskName[64];
    uint32_t dataSize;
    uint32_t tagSize;
    uint32_t dataChecksum;
    uint32_t tagChecksum;
    uint8_t diskFormat;
    uint8_t formatByte;
    uint16_t privateWord;
};
static_assert(sizeof(DiskCopy42Header) == 84);
static_assert(offsetof(DiskCopy42Header, dataSize) == 64);
static_assert(offsetof(DiskCopy42Header, diskFormat) == 80);
static_assert(offsetof(DiskCopy42Header, privateWord) == 82);

}  // namespace hfs
