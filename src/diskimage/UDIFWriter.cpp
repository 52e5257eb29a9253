// UDIFWriteImage: the chunks, the block table, the property list, the trailer.
#include "diskimage/UDIFWriter.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "codec/BigEndian.h"
#include "diskimage/UDIFImage.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Writes a disk image front to back in one pass. Each run of up to 2048 sectors is read, padded,
// checksummed and either noted as zeros or deflated and appended to the output. The list of chunks
// gathered on the way becomes the block table, which goes base64-coded into a property list right
// after the compressed data. The trailer comes last because it holds the lengths, offsets and
// checksums of everything before it. Two CRCs run side by side, one over the disk's bytes and one
// over the compressed bytes.
constexpr uint64_t kChunkSectors = 2048;  // 1 MiB, as writers on the Mac use
constexpr uint32_t kChecksumCRC32 = 2;
constexpr uint64_t kTableHeaderSize = 204;
constexpr uint64_t kChunkEntrySize = 40;

// The sector fields count 512-byte sectors of the disk; offset and length count bytes of
// compressed data in the output.
struct WrittenChunk {
    UDIFChunkType type;
    uint64_t sector, sectors, offset, length;
};

std::string base64Encode(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes make four 6-bit digits, and bytes past the end count as zero, with '=' for
        // the digits they would fill. A lone 0xFF gives n = 0xFF0000, digits 63 and 48, so "/w==".
        const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
        column += 4;
        // Breaks only when more input follows: 39 bytes make exactly one line of 52 characters
        // with no break after it.
        if (column == 52 && i + 3 < bytes.size()) {
            out += "\n\t\t\t\t";  // lines of 52 characters, as property lists have them
            column = 0;
        }
    }
    return out;
}

// The block table ('mish') of the whole disk: its chunks, then the end entry.
Bytes blockTable(const std::vector<WrittenChunk>& chunks, uint64_t sectors, uint32_t crc) {
    Bytes table;
    BigEndianWriter w(table);
    w.u32(0, kUDIFTableSignature);
    w.u32(4, 1);
    w.u64(8, 0);
    w.u64(16, sectors);
    // Zero here and as the first sector above, so the entries can hold disk sectors and data fork
    // offsets unadjusted.
    w.u64(24, 0);
    w.u32(32, static_cast<uint32_t>(kChunkSectors + 8));
    w.u32(36, 0);
    w.u32(64, kChecksumCRC32);
    w.u32(68, 32);
    w.u32(72, crc);
    // The count includes the end entry.
    w.u32(200, static_cast<uint32_t>(chunks.size() + 1));
    uint64_t at = kTableHeaderSize;
    for (const WrittenChunk& chunk : chunks) {
        w.u32(at, static_cast<uint32_t>(chunk.type));
        w.u64(at + 8, chunk.sector);
        w.u64(at + 16, chunk.sectors);
        w.u64(at + 24, chunk.offset);
        w.u64(at + 32, chunk.length);
        at += kChunkEntrySize;
    }
    // Holds for a last chunk of zeros too: its offset is where the data had got to and its length
    // is 0.
    const uint64_t end = chunks.empty() ? 0 : chunks.back().offset + chunks.back().length;
    w.u32(at, static_cast<uint32_t>(UDIFChunkType::end));
    w.u64(at + 8, sectors);
    w.u64(at + 24, end);
    // Covers the end entry's compressed length, which is not written above. A table of one chunk
    // comes to 204 + 2 * 40 = 284 bytes.
    table.resize(at + kChunkEntrySize, 0);
    return table;
}

std::string propertyList(const Bytes& table, const std::string& name) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n"
        "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
        "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>";
    xml += name;
    xml += "</string>\n\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n\t\t\t\t";
    // The encoder's line breaks carry the same four tabs as the text put before its first line.
    xml += base64Encode(table);
    xml += "\n\t\t\t\t</data>\n\t\t\t\t<key>ID</key>\n\t\t\t\t<string>0</string>\n\t\t\t\t<key>Name</key>\n\t\t\t\t<string>";
    xml += name;
    xml += "</string>\n\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
    return xml;
}

Bytes trailer(uint64_t dataLength, uint32_t dataCRC, uint64_t xmlOffset, uint64_t xmlLength, uint32_t masterCRC,
              uint64_t sectors) {
    // Zeroed at full size first, so a field not set below reads as 0.
    Bytes koly(kUDIFTrailerSize, 0);
    BigEndianWriter w(koly);
    w.u32(0, kUDIFTrailerSignature);
    w.u32(4, 4);
    w.u32(8, static_cast<uint32_t>(kUDIFTrailerSize));
    w.u32(12, 1);  // flattened: the data and the property list in one file
    // The data fork starts the file, which is why chunk offsets are plain file offsets as well.
    w.u64(24, 0);
    w.u64(32, dataLength);
    w.u32(56, 1);  // segment 1 of 1
    w.u32(60, 1);
    w.u32(80, kChecksumCRC32);
    w.u32(84, 32);
    w.u32(88, dataCRC);
    w.u64(216, xmlOffset);
    w.u64(224, xmlLength);
    w.u32(352, kChecksumCRC32);
    w.u32(356, 32);
    w.u32(360, masterCRC);
    w.u32(488, 1);  // a device image
    w.u64(492, sectors);
    return koly;
}

bool compressFailure(Error* error) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UDIF_COMPRESS_FAILED");
    return false;
}

}  // namespace

bool UDIFWriteImage(FileHandle& source, uint64_t offset, uint64_t length, FileHandle& out,
                    const std::string& diskName, Error* error) {
    // Rounds down: bytes after the last whole sector would be left out.
    const uint64_t sectors = length / kUDIFSectorSize;
    std::vector<WrittenChunk> chunks;
    uLong diskCRC = crc32(0, nullptr, 0), dataCRC = crc32(0, nullptr, 0);
    uint64_t written = 0;
    try {
        // Everything after this is appended in order, so until the property list goes out,
        // `written` is both the data fork's length and the output position.
        out.seekToFileOffset(0);
        Bytes compressed;
        for (uint64_t sector = 0; sector < sectors; sector += kChunkSectors) {
            // The last chunk may be short: 5000 sectors make chunks of 2048, 2048 and 904.
            const uint64_t count = std::min(kChunkSectors, sectors - sector);
            source.seekToFileOffset(offset + sector * kUDIFSectorSize);
            Bytes bytes = source.readDataOfLength(static_cast<size_t>(count * kUDIFSectorSize));
            bytes.resize(static_cast<size_t>(count * kUDIFSectorSize), 0);  // a volume cut short reads as zeros
            // Summed after the padding and before the test for zeros, so the disk's checksum
            // covers every sector the table describes, including those that store no data.
            diskCRC = crc32(diskCRC, bytes.data(), static_cast<uInt>(bytes.size()));
            if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
                chunks.push_back({UDIFChunkType::zero, sector, count, written, 0});
                continue;
            }
            // compress2 takes the buffer's capacity in `size` and leaves the compressed length
            // there; compressBound gives room for the worst case, where the data grows.
            uLongf size = compressBound(static_cast<uLong>(bytes.size()));
            compressed.resize(size);
            if (compress2(compressed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) !=
                Z_OK)
                return compressFailure(error);
            compressed.resize(size);
            out.writeData(compressed);
            dataCRC = crc32(dataCRC, compressed.data(), static_cast<uInt>(compressed.size()));
            chunks.push_back({UDIFChunkType::zlib, sector, count, written, compressed.size()});
            written += compressed.size();
        }
        const Bytes table = blockTable(chunks, sectors, static_cast<uint32_t>(diskCRC));
        const std::string xml = propertyList(table, diskName);
        out.writeData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
        // The master checksum: the CRC-32 of the block tables' checksums.
        Bytes tableCRC;
        // The checksum is summed as four big-endian bytes, the form it has in the table.
        BigEndianWriter(tableCRC).u32(0, static_cast<uint32_t>(diskCRC));
        const auto master = static_cast<uint32_t>(crc32(0, tableCRC.data(), 4));
        // `written` is passed twice: as the data fork's length and as the XML offset, since the
        // property list directly follows the data.
        out.writeData(trailer(written, static_cast<uint32_t>(dataCRC), written, xml.size(), master, sectors));
        out.synchronizeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    return true;
}

}  // namespace hfs
