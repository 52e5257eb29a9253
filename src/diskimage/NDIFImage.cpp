// NDIFImage: the 'bcem' block map of a DiskCopy 6 image (layout: NDIFImage.h).
#include "diskimage/NDIFImage.h"

#include <fmt/format.h>

#include "codec/BigEndian.h"
#include "macfiles/ResourceMap.h"

namespace hfs {
namespace {

constexpr uint64_t kHeaderSize = 128;
constexpr uint64_t kEntrySize = 12;
constexpr uint64_t kSectorSize = 512;

bool fail(Error* error, std::string_view key, auto&&... args) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, args...);
    return false;
}

const char* chunkTypeName(uint8_t type) {
    switch (type) {
        case 0x80: return "KenCode";
        case 0x81: return "RLE";
        case 0x82: return "LZH";
        case 0xF0: return "StuffIt";
        default: return nullptr;
    }
}

struct Entry {
    uint64_t sector;
    uint8_t type;
    uint64_t offset, length;
};

}  // namespace

std::optional<NDIFImage::Map> NDIFImage::mapOfBlockMap(std::span<const uint8_t> bcem, uint64_t dataOffset,
                                                       uint64_t dataLength, Error* error) {
    BigEndianReader r(bcem);
    const uint64_t sectors = r.u32(68), base = r.u32(76), count = r.u32(124);
    if (!r.ok() || !rangeFits(bcem.size(), kHeaderSize, count * kEntrySize)) {
        fail(error, "NDIF_BAD_MAP");
        return std::nullopt;
    }
    if (r.u32(84) != 0 || r.u32(116) != 0) {
        fail(error, r.u32(84) != 0 ? "NDIF_SEGMENTED" : "NDIF_ENCRYPTED");
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = kHeaderSize + i * kEntrySize;
        const uint64_t sector = (uint64_t{r.u8(at)} << 16) | (uint64_t{r.u8(at + 1)} << 8) | r.u8(at + 2);
        const uint8_t type = r.u8(at + 3);
        if (type == 0xFF) break;
        if (type != 0 && type != 2 && type != 0x83) {
            if (const char* name = chunkTypeName(type)) {
                fail(error, "NDIF_UNSUPPORTED_COMPRESSION %@", name);
            } else {
                fail(error, "NDIF_UNKNOWN_CHUNK %@ %@", fmt::format("0x{:02X}", type), i + 1);
            }
            return std::nullopt;
        }
        if (sector >= sectors || (!entries.empty() && sector <= entries.back().sector)) {
            fail(error, "NDIF_BAD_CHUNK %@", i + 1);
            return std::nullopt;
        }
        entries.push_back({sector, type, base + r.u32(at + 4), r.u32(at + 8)});
    }
    Map map;
    map.size = sectors * kSectorSize;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const uint64_t end = i + 1 < entries.size() ? entries[i + 1].sector : sectors;
        UDIFChunk chunk;
        chunk.type = e.type == 0 ? UDIFChunkType::zero : e.type == 2 ? UDIFChunkType::raw : UDIFChunkType::adc;
        chunk.start = e.sector * kSectorSize;
        chunk.length = (end - e.sector) * kSectorSize;
        chunk.inputOffset = dataOffset + e.offset;
        chunk.inputLength = e.length;
        const bool stored = chunk.type != UDIFChunkType::zero;
        if (stored && !rangeFits(dataLength, e.offset, e.length)) {
            fail(error, "NDIF_BAD_CHUNK %@", i + 1);
            return std::nullopt;
        }
        if ((chunk.type == UDIFChunkType::raw && e.length != chunk.length) ||
            (chunk.type == UDIFChunkType::adc && (chunk.length > kUDIFMostChunkBytes || e.length > kUDIFMostChunkBytes))) {
            fail(error, "NDIF_BAD_CHUNK %@", i + 1);
            return std::nullopt;
        }
        map.chunks.push_back(chunk);
    }
    return map;
}

std::shared_ptr<UDIFImage> NDIFImage::imageWithForks(std::shared_ptr<FileHandle> file, uint64_t dataOffset,
                                                     uint64_t dataLength, Bytes fork, bool* hasMap, Error* error) {
    *hasMap = false;
    auto resources = ResourceMap::resourceMapWithFork(std::move(fork));
    if (!resources) return nullptr;
    const ResourceReference* bcem = resources->resource(kNDIFResourceType, kNDIFResourceID);
    if (!bcem) return nullptr;
    *hasMap = true;
    auto map = mapOfBlockMap(resources->dataOfResource(*bcem), dataOffset, dataLength, error);
    if (!map) return nullptr;
    return UDIFImage::imageWithChunks(std::move(file), std::move(map->chunks), map->size);
}

}  // namespace hfs
