// UDIFImage: the trailer, the block tables in the property list, and reading
// the disk chunk by chunk (layouts: UDIFImage.h).
#include "diskimage/UDIFImage.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "codec/BigEndian.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

constexpr uint64_t kTableHeaderSize = 204;  // up to and with the chunk count
constexpr uint64_t kChunkEntrySize = 40;

bool fail(Error* error, std::string_view key, auto&&... args) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, args...);
    return false;
}

// ---- The property list: the base64 "Data" of every element of "blkx" ------

int base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') break;
        const int value = base64Value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) return std::nullopt;
    if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return out;
}

// The text of every <data> element inside the array that follows <key>blkx</key>.
std::optional<std::vector<std::string_view>> blkxData(std::string_view xml) {
    const size_t key = xml.find("<key>blkx</key>");
    if (key == std::string_view::npos) return std::nullopt;
    const size_t open = xml.find("<array>", key);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = xml.find("</array>", open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view array = xml.substr(open, close - open);
    std::vector<std::string_view> data;
    for (size_t at = array.find("<data>"); at != std::string_view::npos; at = array.find("<data>", at)) {
        at += 6;
        const size_t end = array.find("</data>", at);
        if (end == std::string_view::npos) return std::nullopt;
        data.push_back(array.substr(at, end - at));
        at = end;
    }
    return data;
}

const char* chunkTypeName(uint32_t type) {
    switch (static_cast<UDIFChunkType>(type)) {
        case UDIFChunkType::lzfse: return "LZFSE";
        case UDIFChunkType::lzma: return "LZMA";
        default: return nullptr;
    }
}

bool knownChunkType(uint32_t type) {
    switch (static_cast<UDIFChunkType>(type)) {
        case UDIFChunkType::zero:
        case UDIFChunkType::raw:
        case UDIFChunkType::ignore:
        case UDIFChunkType::adc:
        case UDIFChunkType::zlib:
        case UDIFChunkType::bzip2: return true;
        default: return false;
    }
}

// The chunks of one block table, in disk bytes and file offsets.
bool readTable(std::span<const uint8_t> table, size_t tableNumber, uint64_t dataForkOffset, uint64_t dataForkLength,
               std::vector<UDIFChunk>& chunks, Error* error) {
    BigEndianReader r(table);
    const uint64_t chunkCount = r.u32(200);
    if (!r.ok() || r.u32(0) != kUDIFTableSignature || !rangeFits(table.size(), kTableHeaderSize, chunkCount * kChunkEntrySize))
        return fail(error, "UDIF_BAD_TABLE %@", tableNumber);
    const uint64_t firstSector = r.u64(8), sectorCount = r.u64(16), dataOffset = r.u64(24);
    if (sectorCount > UINT64_MAX / kUDIFSectorSize || firstSector > UINT64_MAX / kUDIFSectorSize - sectorCount)
        return fail(error, "UDIF_BAD_TABLE %@", tableNumber);
    for (uint64_t i = 0; i < chunkCount; ++i) {
        const uint64_t at = kTableHeaderSize + i * kChunkEntrySize;
        const uint32_t type = r.u32(at);
        if (type == static_cast<uint32_t>(UDIFChunkType::comment) || type == static_cast<uint32_t>(UDIFChunkType::end))
            continue;
        if (!knownChunkType(type)) {
            if (const char* name = chunkTypeName(type)) return fail(error, "UDIF_UNSUPPORTED_COMPRESSION %@", name);
            return fail(error, "UDIF_UNKNOWN_CHUNK %@ %@", fmt::format("0x{:08X}", type), tableNumber);
        }
        UDIFChunk chunk;
        chunk.type = static_cast<UDIFChunkType>(type);
        const uint64_t sector = r.u64(at + 8), count = r.u64(at + 16);
        const uint64_t offset = r.u64(at + 24), length = r.u64(at + 32);
        // Inside the table's own sectors, and its bytes inside the data fork.
        if (!rangeFits(sectorCount, sector, count) ||
            (chunk.type != UDIFChunkType::zero && chunk.type != UDIFChunkType::ignore &&
             (offset > UINT64_MAX - dataOffset || !rangeFits(dataForkLength, dataOffset + offset, length))))
            return fail(error, "UDIF_BAD_CHUNK %@ %@", i + 1, tableNumber);
        if (count == 0) continue;
        chunk.start = (firstSector + sector) * kUDIFSectorSize;
        chunk.length = count * kUDIFSectorSize;
        chunk.inputOffset = dataForkOffset + dataOffset + offset;
        chunk.inputLength = length;
        const bool compressed = chunk.type != UDIFChunkType::zero && chunk.type != UDIFChunkType::ignore &&
                                chunk.type != UDIFChunkType::raw;
        if ((compressed && (chunk.length > kUDIFMostChunkBytes || length > kUDIFMostChunkBytes)) ||
            (chunk.type == UDIFChunkType::raw && length != chunk.length))
            return fail(error, "UDIF_BAD_CHUNK %@ %@", i + 1, tableNumber);
        chunks.push_back(chunk);
    }
    return true;
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------

bool UDIFImage::hasTrailer(FileHandle& file) { return hasTrailer(file, 0, file.seekToEndOfFile()); }

bool UDIFImage::hasTrailer(FileHandle& file, uint64_t offset, uint64_t length) {
    if (length < kUDIFTrailerSize || offset > UINT64_MAX - length) return false;
    file.seekToFileOffset(offset + length - kUDIFTrailerSize);
    const Bytes trailer = file.readDataOfLength(kUDIFTrailerSize);
    BigEndianReader r(trailer);
    return r.u32(0) == kUDIFTrailerSignature && r.u32(4) == 4 && r.u32(8) == kUDIFTrailerSize && r.ok();
}

std::optional<std::vector<UDIFChunk>> UDIFImage::chunksOfPropertyList(std::span<const uint8_t> xml,
                                                                       uint64_t dataForkOffset,
                                                                       uint64_t dataForkLength, Error* error) {
    const auto data = blkxData(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()));
    if (!data || data->empty()) {
        fail(error, "UDIF_NO_BLOCK_TABLE");
        return std::nullopt;
    }
    std::vector<UDIFChunk> chunks;
    for (size_t t = 0; t < data->size(); ++t) {
        const auto table = base64Decode((*data)[t]);
        if (!table) {
            fail(error, "UDIF_BAD_TABLE %@", t + 1);
            return std::nullopt;
        }
        if (!readTable(*table, t + 1, dataForkOffset, dataForkLength, chunks, error)) return std::nullopt;
    }
    std::sort(chunks.begin(), chunks.end(), [](const UDIFChunk& a, const UDIFChunk& b) { return a.start < b.start; });
    for (size_t i = 1; i < chunks.size(); ++i) {
        if (chunks[i].start < chunks[i - 1].start + chunks[i - 1].length) {
            fail(error, "UDIF_OVERLAPPING_CHUNKS %@", chunks[i].start / kUDIFSectorSize);
            return std::nullopt;
        }
    }
    return chunks;
}

std::shared_ptr<UDIFImage> UDIFImage::imageWithFile(std::shared_ptr<FileHandle> file, Error* error) {
    try {
        const uint64_t size = file->seekToEndOfFile();
        return imageWithWindow(std::move(file), 0, size, false, error);
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return nullptr;
    }
}

std::shared_ptr<UDIFImage> UDIFImage::imageWithDataFork(std::shared_ptr<FileHandle> file, uint64_t offset,
                                                        uint64_t length, Error* error) {
    return imageWithWindow(std::move(file), offset, length, true, error);
}

// The trailer is the window's last 512 bytes; the data fork and the property
// list it gives lie in the window before it. Chunks keep offsets in `file`.
std::shared_ptr<UDIFImage> UDIFImage::imageWithWindow(std::shared_ptr<FileHandle> file, uint64_t offset,
                                                      uint64_t length, bool isDataFork, Error* error) {
    const auto badTrailer = [&] {
        if (isDataFork) return fail(error, "UDIF_TRAILER_PAST_DATA_FORK %@", length);
        return fail(error, "UDIF_BAD_TRAILER");
    };
    try {
        if (!hasTrailer(*file, offset, length) || !rangeFits(file->seekToEndOfFile(), offset, length)) {
            badTrailer();
            return nullptr;
        }
        file->seekToFileOffset(offset + length - kUDIFTrailerSize);
        const Bytes trailer = file->readDataOfLength(kUDIFTrailerSize);
        BigEndianReader r(trailer);
        const uint64_t dataOffset = r.u64(24), dataLength = r.u64(32);
        const uint64_t xmlOffset = r.u64(216), xmlLength = r.u64(224), sectorCount = r.u64(492);
        const uint64_t body = length - kUDIFTrailerSize;
        if (!rangeFits(body, dataOffset, dataLength) || !rangeFits(body, xmlOffset, xmlLength) || xmlLength == 0 ||
            xmlLength > kUDIFMostXMLBytes || sectorCount > UINT64_MAX / kUDIFSectorSize) {
            badTrailer();
            return nullptr;
        }
        file->seekToFileOffset(offset + xmlOffset);
        const Bytes xml = file->readDataOfLength(static_cast<size_t>(xmlLength));
        auto chunks = chunksOfPropertyList(xml, offset + dataOffset, dataLength, error);
        if (!chunks) return nullptr;
        std::shared_ptr<UDIFImage> image(new UDIFImage());
        image->file_ = std::move(file);
        image->chunks_ = std::move(*chunks);
        const uint64_t end = image->chunks_.empty() ? 0 : image->chunks_.back().start + image->chunks_.back().length;
        // The trailer's count is the disk's size; chunks may not pass it.
        if (sectorCount != 0 && end > sectorCount * kUDIFSectorSize) {
            fail(error, "UDIF_BAD_TRAILER");
            return nullptr;
        }
        image->size_ = sectorCount != 0 ? sectorCount * kUDIFSectorSize : end;
        return image;
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return nullptr;
    }
}

std::shared_ptr<UDIFImage> UDIFImage::imageWithChunks(std::shared_ptr<FileHandle> file, std::vector<UDIFChunk> chunks,
                                                      uint64_t size) {
    std::shared_ptr<UDIFImage> image(new UDIFImage());
    image->file_ = std::move(file);
    image->chunks_ = std::move(chunks);
    image->size_ = size;
    return image;
}

// ---- Reading ------------------------------------------------------------------------

bool UDIFImage::expandChunk(UDIFChunkType type, std::span<const uint8_t> input, std::span<uint8_t> output) {
    switch (type) {
        case UDIFChunkType::adc: return ADCExpand(input, output);
        case UDIFChunkType::zlib: {
            if (input.size() > UINT_MAX || output.size() > UINT_MAX) return false;
            z_stream stream{};
            if (inflateInit(&stream) != Z_OK) return false;
            stream.next_in = const_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(input.size());
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int status = inflate(&stream, Z_FINISH);
            const bool whole = status == Z_STREAM_END && stream.avail_out == 0;
            inflateEnd(&stream);
            return whole;
        }
        case UDIFChunkType::bzip2: {
            if (input.size() > UINT_MAX || output.size() > UINT_MAX) return false;
            auto length = static_cast<unsigned int>(output.size());
            const int status = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(output.data()), &length,
                                                          const_cast<char*>(reinterpret_cast<const char*>(input.data())),
                                                          static_cast<unsigned int>(input.size()), 0, 0);
            return status == BZ_OK && length == output.size();
        }
        default: return false;
    }
}

const Bytes& UDIFImage::expanded(size_t chunkIndex) {
    if (cachedChunk_ == chunkIndex) return cache_;
    const UDIFChunk& chunk = chunks_[chunkIndex];
    file_->seekToFileOffset(chunk.inputOffset);
    const Bytes input = file_->readDataOfLength(static_cast<size_t>(chunk.inputLength));
    cachedChunk_ = SIZE_MAX;
    cache_.assign(static_cast<size_t>(chunk.length), 0);
    if (input.size() != chunk.inputLength || !expandChunk(chunk.type, input, cache_)) {
        throw FileHandleException(file_->path().string(),
                                  QWLocalizedText("UDIF_BAD_COMPRESSED_CHUNK %@", chunk.start / kUDIFSectorSize));
    }
    cachedChunk_ = chunkIndex;
    return cache_;
}

size_t UDIFImage::readAt(uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size() && offset + done < size_) {
        const uint64_t at = offset + done;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size() - done, size_ - at));
        // The first chunk that ends after `at`.
        const auto it = std::upper_bound(chunks_.begin(), chunks_.end(), at,
                                         [](uint64_t value, const UDIFChunk& c) { return value < c.start + c.length; });
        if (it == chunks_.end() || it->start > at) {
            // A gap between chunks (or after the last) reads as zeros.
            const uint64_t gapEnd = it == chunks_.end() ? size_ : it->start;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(want, gapEnd - at));
            std::fill_n(buffer.begin() + static_cast<ptrdiff_t>(done), n, 0);
            done += n;
            continue;
        }
        const uint64_t inChunk = at - it->start;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(want, it->length - inChunk));
        uint8_t* out = buffer.data() + done;
        switch (it->type) {
            case UDIFChunkType::raw: {
                file_->seekToFileOffset(it->inputOffset + inChunk);
                const size_t got = file_->readInto(std::span<uint8_t>(out, n));
                if (got != n) {
                    throw FileHandleException(file_->path().string(),
                                              QWLocalizedText("UDIF_BAD_COMPRESSED_CHUNK %@", it->start / kUDIFSectorSize));
                }
                break;
            }
            case UDIFChunkType::zero:
            case UDIFChunkType::ignore: std::fill_n(out, n, 0); break;
            default: {
                const Bytes& bytes = expanded(static_cast<size_t>(it - chunks_.begin()));
                std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(inChunk), n, out);
                break;
            }
        }
        done += n;
    }
    return done;
}

// ---- Apple Data Compression -----------------------------------------------------------

bool ADCExpand(std::span<const uint8_t> input, std::span<uint8_t> output) {
    size_t in = 0, out = 0;
    while (in < input.size() && out < output.size()) {
        const uint8_t b = input[in++];
        if (b & 0x80) {
            const size_t length = (b & 0x7F) + 1u;
            if (length > input.size() - in || length > output.size() - out) return false;
            std::copy_n(input.begin() + static_cast<ptrdiff_t>(in), length, output.begin() + static_cast<ptrdiff_t>(out));
            in += length;
            out += length;
            continue;
        }
        size_t length = 0, distance = 0;
        if (b & 0x40) {
            if (input.size() - in < 2) return false;
            length = (b & 0x3Fu) + 4;
            distance = ((size_t{input[in]} << 8) | input[in + 1]) + 1;
            in += 2;
        } else {
            if (input.size() - in < 1) return false;
            length = ((b >> 2) & 0x0Fu) + 3;
            distance = ((size_t{b & 0x03u} << 8) | input[in]) + 1;
            in += 1;
        }
        if (distance > out || length > output.size() - out) return false;
        // Byte by byte: a copy may overlap the bytes it writes (a run).
        for (size_t i = 0; i < length; ++i, ++out) output[out] = output[out - distance];
    }
    return out == output.size();
}

}  // namespace hfs
