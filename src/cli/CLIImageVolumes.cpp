/*
 * Finds the HFS volumes in an image by the signatures and headers at fixed offsets. volumesInImage
 * tries a DiskCopy header, then a partition map, then a bare volume, and the first that matches
 * decides. Its helpers read through Sectors, which shares one file handle and may return fewer
 * bytes than asked for, so lengths are checked before bytes are used. On failure the caller gets
 * nothing, with a sentence in `*problem`.
 */
#include "cli/CLIImageVolumes.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/CLIText.h"
#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "codec/HFSSerialization.h"
#include "support/FileHandle.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kMDBOffset = 1024;
constexpr uint16_t kHFSSignature = 0x4244;      // 'BD'
constexpr uint16_t kHFSPlusSignature = 0x482B;  // 'H+'
constexpr uint16_t kHFSXSignature = 0x4858;     // 'HX'
constexpr uint64_t kVolumeNameOffset = 36;      // drVN in the MDB
// A length byte and up to 27 characters.
constexpr uint64_t kVolumeNameBuffer = 28;
// An Apple partition map has one entry per sector from sector 1; real maps
// hold a handful, and a count beyond this is damage, not a disk.
constexpr uint32_t kMostMapEntries = 256;

// Borrows the file handle, which must outlive it. Every read that starts inside the file moves the
// handle's position first, so reads can come in any order.
struct Sectors {
    FileHandle& file;
    uint64_t size;
    // `length` bytes at `offset`, or fewer at the end of the file.
    Bytes read(uint64_t offset, size_t length) const {
        if (offset >= size) return {};
        file.seekToFileOffset(offset);
        return file.readDataOfLength(length);
    }
};

// Reads a big-endian number: the bytes 0x42 0x44 give 0x4244. Fewer than two bytes give 0, which
// equals none of the signatures looked for.
uint16_t signatureAt(const Sectors& sectors, uint64_t offset) {
    Bytes bytes = sectors.read(offset, 2);
    return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
}

std::string volumeNameAt(const Sectors& sectors, uint64_t volumeOffset) {
    if (signatureAt(sectors, volumeOffset + kMDBOffset) != kHFSSignature) return "untitled";
    Bytes buffer = sectors.read(volumeOffset + kMDBOffset + kVolumeNameOffset, kVolumeNameBuffer);
    if (buffer.empty()) return {};
    std::string name = HFSSerialization::decodeHFSFilenameFromBuffer(buffer).value_or(std::string());
    return name.empty() ? "untitled" : name;
}

// Walks the map and keeps the HFS entries. A map without one gives an empty list, not nullopt, so
// the caller has to test for both.
std::optional<std::vector<CLIImageVolume>> partitionsInMap(const Sectors& sectors) {
    std::vector<CLIImageVolume> volumes;
    dpme entry{};
    Bytes first = sectors.read(kSector, kSector);
    if (!HFSSerialization::loadPartitionMap(entry, first)) return volumes;
    // Taken before the loop, because each load overwrites `entry`.
    const uint32_t count = std::min(entry.mapBlockCount, kMostMapEntries);
    // Entry i lies at byte 512 * i, so entry 3 is at 1536. Entry 1 is read a second time, now as a
    // partition like the others. The first entry that does not load ends the walk and keeps what
    // was found.
    for (uint32_t i = 1; i <= count; ++i) {
        Bytes bytes = sectors.read(kSector * i, kSector);
        if (!HFSSerialization::loadPartitionMap(entry, bytes)) break;
        // The limit keeps the comparison inside the field even if no NUL ends it. The whole type
        // has to match, so "Apple_HFSX" is passed over.
        if (std::strncmp(entry.partitionType, "Apple_HFS", sizeof entry.partitionType) != 0) continue;
        CLIImageVolume volume;
        // Widened before multiplying: start block 8388608 is byte 4294967296, which no longer fits
        // in 32 bits.
        volume.offset = uint64_t{entry.physicalStartBlock} * kSector;
        volume.length = uint64_t{entry.partitionBlockCount} * kSector;
        volume.isPartition = true;
        // A partition past the end of the file is not there; one whose MDB is
        // damaged is a volume with problems, for the checker to tell.
        if (volume.offset >= sectors.size) continue;
        // Cut to what the file holds: 1000 sectors with only 400 left become 400. The test above
        // keeps the subtraction from wrapping around.
        volume.length = std::min(volume.length, sectors.size - volume.offset);
        volume.name = volumeNameAt(sectors, volume.offset);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace

std::string quotedPath(const std::filesystem::path& path) { return "'" + printableText(path.string()) + "'"; }

std::optional<std::vector<CLIImageVolume>> volumesInImage(const std::filesystem::path& image, std::string* problem) {
    std::error_code ec;
    // Follows symbolic links, so a link to an image is judged by its target.
    const auto status = std::filesystem::status(image, ec);
    if (!std::filesystem::exists(status)) {
        *problem = QWLocalizedText("CLI_IMAGE_NOT_FOUND %@", quotedPath(image));
        return std::nullopt;
    }
    if (std::filesystem::is_directory(status)) {
        *problem = QWLocalizedText("CLI_IMAGE_IS_FOLDER %@", quotedPath(image));
        return std::nullopt;
    }
    // A FIFO or a character device would block or never end.
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_block_file(status)) {
        *problem = QWLocalizedText("CLI_NOT_AN_IMAGE %@", quotedPath(image));
        return std::nullopt;
    }
    Error error;
    auto file = FileHandle::fileHandleForReading(image, &error);
    if (!file) {
        *problem = QWLocalizedText("CLI_IMAGE_UNREADABLE %@ %@", quotedPath(image),
                                   std::strerror(static_cast<int>(error.code)));
        return std::nullopt;
    }
    try {
        Sectors sectors{*file, file->seekToEndOfFile()};
        // A DiskCopy 4.2 image, known by its header as the library knows it:
        // the disk's sectors follow the 84 bytes.
        DiskCopy42Header header{};
        if (HFSSerialization::loadDiskCopyHeader(header, sectors.read(0, kDiskCopy42HeaderSize)) &&
            header.dataSize != 0 && header.dataSize % kSector == 0 &&
            signatureAt(sectors, kDiskCopy42HeaderSize + kMDBOffset) == kHFSSignature) {
            // The subtraction cannot wrap, since a signature was just read 1024 bytes beyond the
            // header. Marked as a partition although there is no map, so that checkImage copies
            // the volume out: it does not start at the file's first byte.
            CLIImageVolume volume{kDiskCopy42HeaderSize,
                                  std::min<uint64_t>(header.dataSize, sectors.size - kDiskCopy42HeaderSize),
                                  volumeNameAt(sectors, kDiskCopy42HeaderSize), true};
            return std::vector<CLIImageVolume>{volume};
        }
        // Tested before the bare volume because byte 1024 of a partitioned disk is sector 2, which
        // belongs to the map or a partition and not to a volume starting at byte 0.
        if (signatureAt(sectors, kSector) == 0x504D) {  // 'PM'
            auto volumes = partitionsInMap(sectors);
            // An empty list is turned into a failure, so a caller that gets a list has at least
            // one volume.
            if (volumes && !volumes->empty()) return volumes;
            *problem = QWLocalizedText("CLI_NO_HFS_PARTITION %@", quotedPath(image));
            return std::nullopt;
        }
        const uint16_t signature = signatureAt(sectors, kMDBOffset);
        if (signature == kHFSSignature) {
            return std::vector<CLIImageVolume>{
                CLIImageVolume{0, sectors.size, volumeNameAt(sectors, 0), false}};
        }
        *problem = QWLocalizedText(signature == kHFSPlusSignature || signature == kHFSXSignature ? "CLI_HFS_PLUS %@"
                                                                                               : "CLI_NOT_AN_IMAGE %@",
                                   quotedPath(image));
    } catch (const FileHandleException& e) {
        *problem = QWLocalizedText("CLI_IMAGE_UNREADABLE %@ %@", quotedPath(image), e.reason());
    }
    // Reached when no signature matched or a read threw; both have set `*problem`.
    return std::nullopt;
}

}  // namespace hfs::cli
