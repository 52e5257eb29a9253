// Writing a UDIF image (".dmg") of a disk: the disk in chunks of 1 MiB, each
// zlib-compressed (a chunk of zeros as a zero-fill chunk), one block table
// for the whole disk in the XML property list, and the 'koly' trailer, with
// CRC-32 checksums of the disk's bytes (the table's and the trailer's master
// checksum) and of the data fork. Layouts: UDIFImage.h. 7-Zip and dmg2img
// read the images it writes.
#pragma once

#include <cstdint>
#include <string>

#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

// The name the block table gives the disk: its partition scheme and type.
inline constexpr const char* kUDIFBareDiskName = "whole disk (Apple_HFS : 0)";
inline constexpr const char* kUDIFPartitionedDiskName = "whole disk (Apple_partition_scheme : 0)";

// Writes the `length` bytes of `source` from `offset` (a whole number of
// 512-byte sectors) as a UDIF image into `out`, an empty file open for update.
[[nodiscard]] bool UDIFWriteImage(FileHandle& source, uint64_t offset, uint64_t length, FileHandle& out,
                                  const std::string& diskName, Error* error = nullptr);

}  // namespace hfs
