// NDIF disk images (DiskCopy 6, ".img", ".smi"): the disk's sectors in chunks
// in the data fork, their map in the resource fork's 'bcem' resource (ID 128).
//
// The 'bcem' resource, big-endian:
//   offset  width  field
//        0      2  version            2   2  driver (0: HFS)
//        4     64  the disk's name (a Pascal string)
//       68      4  sectors (512 bytes each)
//       72      4  most sectors in a chunk
//       76      4  data offset (added to every chunk's offset)
//       80      4  checksum (not read)
//       84      4  segmented (nonzero: one of several files; refused)
//      116      4  encrypted (nonzero: refused)
//      124      4  number of chunks, then 12 bytes each:
//                  first sector (3 bytes), type (1), offset (4), length (4)
// A chunk covers its sectors up to the next chunk's first sector, the last one
// up to the disk's end. Types read: 0 zeros, 2 raw, 0x83 ADC; 0xFF ends the
// list. KenCode (0x80), RLE (0x81), LZH (0x82) and StuffIt (0xF0) chunks are
// refused by name, any other type by its number.
//
// Validated: the resource's length against its chunk count, chunks in
// increasing sector order inside the disk, each chunk's bytes inside the data
// fork, a compressed chunk of at most kUDIFMostChunkBytes expanded. The chunks
// are read as a UDIF image's are (UDIFImage), one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "diskimage/UDIFImage.h"
#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

inline constexpr uint32_t kNDIFResourceType = 0x6263656D;  // 'bcem'
inline constexpr int16_t kNDIFResourceID = 128;
// The longest resource fork read to find the 'bcem' resource.
inline constexpr uint64_t kNDIFMostForkBytes = 16ull << 20;

class NDIFImage {
public:
    NDIFImage() = delete;
    // The chunks of a 'bcem' resource over a data fork of `dataLength` bytes
    // at `dataOffset` of the file, in the disk's bytes; and the disk's size.
    // Nothing with an "NDIF_..." error.
    struct Map {
        std::vector<UDIFChunk> chunks;
        uint64_t size = 0;
    };
    [[nodiscard]] static std::optional<Map> mapOfBlockMap(std::span<const uint8_t> bcem, uint64_t dataOffset,
                                                          uint64_t dataLength, Error* error = nullptr);
    // The disk of the NDIF image whose data fork lies at `dataOffset` of
    // `file` and whose resource fork is `fork`. Null when the fork holds no
    // 'bcem' resource (`*hasMap` false) or it is damaged (with the error).
    [[nodiscard]] static std::shared_ptr<UDIFImage> imageWithForks(std::shared_ptr<FileHandle> file,
                                                                   uint64_t dataOffset, uint64_t dataLength,
                                                                   Bytes fork, bool* hasMap, Error* error = nullptr);
};

}  // namespace hfs
