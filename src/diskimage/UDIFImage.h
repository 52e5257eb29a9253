// UDIF disk images (".dmg"): the disk's sectors in chunks, raw or
// compressed, described by a block table and found from a trailer.
//
// The trailer ("koly"), the file's last 512 bytes, big-endian:
//   offset  width  field
//        0      4  signature 'koly'
//        4      4  version (4)
//        8      4  header size (512)
//       12      4  flags
//       24      8  data fork offset      32  8  data fork length
//       40      8  resource fork offset  48  8  resource fork length
//       80      4  data checksum type    84  4  its size in bits, 88 128 the value
//      216      8  XML offset           224  8  XML length
//      352      4  master checksum type, 356 4 its size, 360 128 the value
//      488      4  image variant
//      492      8  sector count (512-byte sectors of the disk)
// The XML property list's "resource-fork" dictionary holds a "blkx" array;
// each element's "Data" (base64) is a block table ('mish'):
//        0      4  signature 'mish'     4  4  version (1)
//        8      8  first sector         16 8  sector count
//       24      8  data offset (added to every chunk's compressed offset)
//       32      4  buffers needed       36 4  block descriptor
//       64    136  checksum (type, size, 128 bytes)
//      200      4  number of chunks, then 40 bytes each:
//                  type (4), comment (4), first sector (8, from the table's),
//                  sector count (8), compressed offset (8, in the data fork),
//                  compressed length (8)
// Chunk types read: 0 zero fill, 1 raw, 2 ignored (read as zeros),
// 0x80000004 ADC, 0x80000005 zlib, 0x80000006 bzip2; 0x7FFFFFFE comments and
// 0xFFFFFFFF the end are skipped. LZFSE (0x80000007) and LZMA (0x80000008)
// are refused with their names, any other type with its number.
//
// Validated when opened: the trailer's fields, every range inside the file
// or the wrapper's data fork the image is (the XML in it, each chunk inside the data fork), every chunk inside the
// disk's sectors, chunks not overlapping, a compressed chunk no longer than
// kUDIFMostChunkBytes when expanded. Not validated: the checksums (the
// volume's own checks tell a damaged volume). Reading decompresses one chunk
// at a time and keeps only the last one: memory stays within a chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

inline constexpr uint64_t kUDIFTrailerSize = 512;
inline constexpr uint32_t kUDIFTrailerSignature = 0x6B6F6C79;  // 'koly'
inline constexpr uint32_t kUDIFTableSignature = 0x6D697368;    // 'mish'
inline constexpr uint64_t kUDIFSectorSize = 512;
// The longest chunk expanded: writers use 1 MiB (2048 sectors); more is damage.
inline constexpr uint64_t kUDIFMostChunkBytes = 64ull << 20;
// The longest XML property list read.
inline constexpr uint64_t kUDIFMostXMLBytes = 64ull << 20;

enum class UDIFChunkType : uint32_t {
    zero = 0x00000000,
    raw = 0x00000001,
    ignore = 0x00000002,
    adc = 0x80000004,
    zlib = 0x80000005,
    bzip2 = 0x80000006,
    lzfse = 0x80000007,
    lzma = 0x80000008,
    comment = 0x7FFFFFFE,
    end = 0xFFFFFFFF,
};

// One run of the disk's bytes and where they come from.
struct UDIFChunk {
    UDIFChunkType type = UDIFChunkType::zero;
    uint64_t start = 0;        // bytes from the disk's start
    uint64_t length = 0;       // bytes of the disk
    uint64_t inputOffset = 0;  // bytes from the file's start
    uint64_t inputLength = 0;
};

class UDIFImage : public FileHandleSource {
public:
    // True when the last 512 bytes of `file` are a UDIF trailer (its signature,
    // version and size); nothing else is read.
    static bool hasTrailer(FileHandle& file);
    // The same for the `length` bytes at `offset` of `file`: the data fork of
    // a MacBinary or AppleSingle file, or a BinHex decoder's whole stream.
    static bool hasTrailer(FileHandle& file, uint64_t offset, uint64_t length);
    // Reads and validates the trailer and the block tables of the UDIF file
    // `file`. Null with a "UDIF_..." error.
    [[nodiscard]] static std::shared_ptr<UDIFImage> imageWithFile(std::shared_ptr<FileHandle> file,
                                                                  Error* error = nullptr);
    // The same for a UDIF image that is the data fork of a wrapper: the
    // `length` bytes at `offset` of `file`, read in place (nothing is copied).
    // Every offset the trailer gives counts from the fork's start, and every
    // range it gives must end inside the fork, not merely inside the file: a
    // fork cut short fails with "UDIF_TRAILER_PAST_DATA_FORK".
    [[nodiscard]] static std::shared_ptr<UDIFImage> imageWithDataFork(std::shared_ptr<FileHandle> file,
                                                                      uint64_t offset, uint64_t length,
                                                                      Error* error = nullptr);
    // The same over the bytes of a trailer, a property list and a data fork,
    // for the fuzz target and the tests (no file).
    [[nodiscard]] static std::optional<std::vector<UDIFChunk>> chunksOfPropertyList(std::span<const uint8_t> xml,
                                                                                     uint64_t dataForkOffset,
                                                                                     uint64_t dataForkLength,
                                                                                     Error* error = nullptr);

    // A disk of `size` bytes made of `chunks` (sorted, not overlapping, inside
    // `file` and the disk): how NDIF images are read too (NDIFImage.h).
    [[nodiscard]] static std::shared_ptr<UDIFImage> imageWithChunks(std::shared_ptr<FileHandle> file,
                                                                    std::vector<UDIFChunk> chunks, uint64_t size);

    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, std::span<uint8_t> buffer) override;
    const std::vector<UDIFChunk>& chunks() const { return chunks_; }

    // Expands one compressed chunk's `input` into `output` (its length);
    // false when the bytes do not expand to exactly that length.
    [[nodiscard]] static bool expandChunk(UDIFChunkType type, std::span<const uint8_t> input,
                                          std::span<uint8_t> output);

private:
    UDIFImage() = default;
    [[nodiscard]] static std::shared_ptr<UDIFImage> imageWithWindow(std::shared_ptr<FileHandle> file,
                                                                    uint64_t offset, uint64_t length,
                                                                    bool isDataFork, Error* error);
    const Bytes& expanded(size_t chunkIndex);

    std::shared_ptr<FileHandle> file_;
    std::vector<UDIFChunk> chunks_;  // sorted by start, not overlapping
    uint64_t size_ = 0;
    size_t cachedChunk_ = SIZE_MAX;
    Bytes cache_;
};

// Apple Data Compression: bytes with the top bit set start a literal run of
// (b & 0x7F) + 1 bytes; 01xxxxxx starts a copy of (b & 0x3F) + 4 bytes from
// the 16-bit distance that follows, plus one; 00xxxxyy a copy of
// ((b >> 2) & 0xF) + 3 bytes from the distance ((yy << 8) | next) + 1.
// False when the input is malformed or does not fill `output` exactly.
[[nodiscard]] bool ADCExpand(std::span<const uint8_t> input, std::span<uint8_t> output);

}  // namespace hfs
