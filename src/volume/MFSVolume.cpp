// Reading an MFS volume (MFSVolume.h).
#include "volume/MFSVolume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSImageVolumes.h"
#include "support/FileHandle.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// The unit in which the volume information counts the directory's start and length and the start
// of the allocation blocks.
constexpr uint64_t kSector = 512;
constexpr uint64_t kInfoOffset = 1024;
constexpr uint64_t kInfoSize = 64;
// 1024 + 64 = 1088: the block map follows the volume information directly, inside the same sector.
constexpr uint64_t kMapOffset = kInfoOffset + kInfoSize;
// Bytes of a directory entry ahead of its name; the last of them, at offset 50, is the name's
// length.
constexpr uint64_t kEntryFixedSize = 51;
constexpr uint8_t kEntryInUse = 0x80;
// The name begins at byte 37 of the 64-byte volume information, so 27 characters fill it exactly
// to its end.
constexpr size_t kLongestVolumeName = 27;

// Reads [offset, offset + length) of a file; shorter at its end, empty on failure (errno kept).
std::vector<uint8_t> readRange(int fd, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        // An interrupted call has read nothing and is repeated; end of file or another error ends
        // the loop and keeps what was read before it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

bool failed(Error* error, std::string_view why) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_DAMAGED %@", std::string(why));
    return false;
}

}  // namespace

namespace {

// The MFS volume of the `size` bytes at `base` of the open image: bare, or
// the disk of a DiskCopy 4.2 image.
std::optional<MFSVolume::Location> locateAt(int fd, uint64_t base, uint64_t size) {
    // One read reaches both places the signature may be: 1024 bytes in, or 1024 bytes behind a
    // DiskCopy header.
    const std::vector<uint8_t> head = readRange(fd, base, std::min<uint64_t>(size, kDiskCopy42HeaderSize + kInfoOffset + 2));
    BigEndianReader reader(head);
    if (reader.u16(kInfoOffset) == kMFSSigWord) return MFSVolume::Location{base, size, false};
    DiskCopy42Header header{};
    // The length test has to come first, because first() requires that many bytes to exist.
    if (head.size() >= kDiskCopy42HeaderSize &&
        HFSSerialization::loadDiskCopyHeader(header, std::span(head).first(kDiskCopy42HeaderSize)) &&
        reader.u16(kDiskCopy42HeaderSize + kInfoOffset) == kMFSSigWord) {
        // The header may claim more data than the image holds, so the smaller length wins. The
        // subtraction cannot wrap: head was cut to size and still holds a full header.
        const uint64_t length = std::min<uint64_t>(header.dataSize, size - kDiskCopy42HeaderSize);
        return MFSVolume::Location{base + kDiskCopy42HeaderSize, length, true};
    }
    return std::nullopt;
}

}  // namespace

// A MacBinary or AppleSingle file is looked into as the HFS volume search
// does (diskimage/HFSImageVolumes.h): its data fork, read in place.
std::optional<MFSVolume::Location> MFSVolume::locateInImage(const std::filesystem::path& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::optional<Location> location;
    // The file as a whole is tried before any wrapper. A failed lseek gives -1, which skips both
    // attempts.
    if (end > 0) location = locateAt(fd, 0, static_cast<uint64_t>(end));
    if (!location && end > 0) {
        auto file = FileHandle::fileHandleForReading(image);
        const auto fork = file ? HFSWrappedDataForkOfFile(*file) : std::nullopt;
        // The fork's offset becomes the base, so the location returned still counts from the start
        // of the image file.
        if (fork && fork->length > 0) location = locateAt(fd, fork->offset, fork->length);
    }
    ::close(fd);
    return location;
}

std::shared_ptr<MFSVolume> MFSVolume::volumeWithImage(const std::filesystem::path& image, const Location& location,
                                                      Error* error) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since later calls may change errno.
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", image.string(), std::strerror(err));
        return nullptr;
    }
    // The volume information first, for where the directory ends.
    std::vector<uint8_t> bytes = readRange(fd, location.offset, std::min<uint64_t>(location.length, kMapOffset));
    BigEndianReader reader(bytes);
    // Both fields are 16 bits wide, so a damaged volume can ask for at most 131070 * 512 bytes,
    // just under 64 MiB. A directory at sector 4 with 12 sectors ends at byte 8192.
    const uint64_t directoryEnd = (uint64_t{reader.u16(kInfoOffset + 14)} + reader.u16(kInfoOffset + 16)) * kSector;
    if (directoryEnd > kMapOffset && directoryEnd <= location.length)
        bytes = readRange(fd, location.offset, directoryEnd);
    ::close(fd);
    // If the directory's end was implausible, the short first read is passed on, and readInfo
    // rejects it with the fitting message.
    return volumeWithBytes(bytes, location.length, error);
}

// The bytes need to reach from the volume's start through its directory; length is that of the
// whole volume, against which the block area is checked. readInfo must succeed first, because
// readDirectory relies on the bounds it has verified.
std::shared_ptr<MFSVolume> MFSVolume::volumeWithBytes(std::span<const uint8_t> bytes, uint64_t length, Error* error) {
    std::shared_ptr<MFSVolume> volume(new MFSVolume());
    volume->length_ = length;
    if (!volume->readInfo(bytes, error)) return nullptr;
    volume->readDirectory(bytes);
    return volume;
}

bool MFSVolume::readInfo(std::span<const uint8_t> bytes, Error* error) {
    BigEndianReader reader(bytes);
    if (bytes.size() < kInfoOffset + kInfoSize || reader.u16(kInfoOffset) != kMFSSigWord)
        return failed(error, QWLocalizedText("MFS_NO_SIGNATURE"));
    MFSVolumeInfo& info = info_;
    const uint64_t at = kInfoOffset;
    info.drCrDate = reader.u32(at + 2);
    info.drLsBkUp = reader.u32(at + 6);
    info.drAtrb = reader.u16(at + 10);
    info.drNmFls = reader.u16(at + 12);
    info.drDirSt = reader.u16(at + 14);
    info.drBlLen = reader.u16(at + 16);
    info.drNmAlBlks = reader.u16(at + 18);
    info.drAlBlkSiz = reader.u32(at + 20);
    info.drClpSiz = reader.u32(at + 24);
    info.drAlBlSt = reader.u16(at + 28);
    info.drNxtFNum = reader.u32(at + 30);
    info.drFreeBks = reader.u16(at + 34);
    const size_t nameLength = std::min<size_t>(reader.u8(at + 36), kLongestVolumeName);
    const auto name = reader.slice(at + 37, nameLength);
    info.name.assign(name.begin(), name.end());
    // Each region named by the volume information lies inside the volume, in its own place.
    const uint64_t mapEnd = kMapOffset + (uint64_t{info.drNmAlBlks} * 12 + 7) / 8;
    const uint64_t directoryStart = uint64_t{info.drDirSt} * kSector;
    const uint64_t directoryEnd = directoryStart + uint64_t{info.drBlLen} * kSector;
    const uint64_t blocksStart = uint64_t{info.drAlBlSt} * kSector;
    // A zero size would keep forkExtents from making progress, and a multiple of 512 keeps each
    // block on a sector boundary.
    if (info.drAlBlkSiz == 0 || info.drAlBlkSiz % kSector != 0)
        return failed(error, QWLocalizedText("MFS_BAD_BLOCK_SIZE %@", info.drAlBlkSiz));
    // The comparison with bytes.size() is what lets readDirectory take its sector subspans without
    // checking them again.
    if (info.drBlLen == 0 || directoryStart < mapEnd || directoryEnd > length_ || directoryEnd > bytes.size())
        return failed(error, QWLocalizedText("MFS_BAD_DIRECTORY %@ %@", info.drDirSt, info.drBlLen));
    // Once this holds, any block number from 2 to drNmAlBlks + 1 maps to a place inside the
    // volume, which forkExtents depends on.
    if (blocksStart < directoryEnd || blocksStart + uint64_t{info.drNmAlBlks} * info.drAlBlkSiz > length_)
        return failed(error, QWLocalizedText("MFS_BAD_BLOCKS %@ %@", info.drNmAlBlks, info.drAlBlkSiz));
    // Twelve bits a block, rounded up to whole bytes: 391 blocks take (4692 + 7) / 8 = 587 bytes.
    const auto map = reader.slice(kMapOffset, mapEnd - kMapOffset);
    map_.assign(map.begin(), map.end());
    return true;
}

void MFSVolume::readDirectory(std::span<const uint8_t> bytes) {
    // Sectors are parsed independently, as an entry may not cross a sector boundary; damage in one
    // leaves the entries of the others readable.
    for (uint32_t sector = 0; sector < info_.drBlLen; ++sector) {
        const uint64_t base = (uint64_t{info_.drDirSt} + sector) * kSector;
        BigEndianReader reader(bytes.subspan(static_cast<size_t>(base), kSector));
        for (uint64_t at = 0; at < kSector;) {
            const uint8_t flags = reader.u8(at);
            // The first entry without the in-use bit ends this sector, and reading goes on with
            // the next one.
            if ((flags & kEntryInUse) == 0) break;
            // When the fixed part itself would cross the sector's end, the length byte is not
            // read; the check below then fails on the fixed size alone.
            const uint64_t nameLength = at + kEntryFixedSize <= kSector ? reader.u8(at + 50) : 0;
            // Entries start at even offsets: names of 8 and of 9 bytes both give a size of 60.
            const uint64_t size = (kEntryFixedSize + nameLength + 1) & ~uint64_t{1};
            if (at + kEntryFixedSize + nameLength > kSector) {
                // Recorded as a problem, not an error, so the volume still opens with the files
                // found so far.
                problems_.push_back(QWLocalizedText("MFS_ENTRY_PAST_SECTOR %@ %@", info_.drDirSt + sector, at));
                break;
            }
            MFSFileEntry file;
            file.flags = flags;
            file.type = reader.u32(at + 2);
            file.creator = reader.u32(at + 6);
            file.finderFlags = reader.u16(at + 10);
            file.locationV = reader.s16(at + 12);
            file.locationH = reader.s16(at + 14);
            file.folder = reader.s16(at + 16);
            file.fileNumber = reader.u32(at + 18);
            file.dataStart = reader.u16(at + 22);
            file.dataLength = reader.u32(at + 24);
            file.dataPhysical = reader.u32(at + 28);
            file.rsrcStart = reader.u16(at + 32);
            file.rsrcLength = reader.u32(at + 34);
            file.rsrcPhysical = reader.u32(at + 38);
            file.created = reader.u32(at + 42);
            file.modified = reader.u32(at + 46);
            const auto name = reader.slice(at + 51, nameLength);
            file.name.assign(name.begin(), name.end());
            files_.push_back(std::move(file));
            // A size is at least 52, so the loop advances even for an empty name.
            at += size;
        }
    }
}

// The 12-bit map entry of allocation block `block` (2 and up).
uint16_t MFSVolume::mapEntry(uint32_t block) const {
    // Two entries share three bytes: from 12 34 56 (hex), block 2 gets 0x123 and block 3 gets
    // 0x456.
    const uint64_t index = block - 2;
    const uint64_t at = index * 12 / 8;
    // Past the map the answer is 0, which forkExtents reports as a free block in the chain.
    if (at + 1 >= map_.size()) return 0;
    if (index % 2 == 0) return static_cast<uint16_t>((map_[at] << 4) | (map_[at + 1] >> 4));
    return static_cast<uint16_t>(((map_[at] & 0x0F) << 8) | map_[at + 1]);
}

// Follows the fork's chain through the block map until its logical length is covered. An empty
// fork gives an empty list, while nullopt means damage, described in error.
std::optional<std::vector<MFSExtent>> MFSVolume::forkExtents(const MFSFileEntry& file, bool resourceFork,
                                                             Error* error) const {
    const uint64_t length = resourceFork ? file.rsrcLength : file.dataLength;
    uint32_t block = resourceFork ? file.rsrcStart : file.dataStart;
    std::vector<MFSExtent> extents;
    if (length == 0) return extents;
    const std::string fork = QWLocalizedText(resourceFork ? "MFS_RESOURCE_FORK" : "MFS_DATA_FORK");
    auto damaged = [&](const std::string& why) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_FORK_DAMAGED %@ %@ %@",
                        std::string(file.name.begin(), file.name.end()), fork, why);
        return std::nullopt;
    };
    // Block numbers start at 2, so the last of N blocks is N + 1.
    const uint64_t lastBlock = uint64_t{info_.drNmAlBlks} + 1;
    std::vector<bool> visited(info_.drNmAlBlks, false);
    uint64_t covered = 0;
    while (covered < length) {
        // Must precede the visited lookup, where a block of 0 or 1 would wrap to a huge index.
        if (block < 2 || block > lastBlock) return damaged(QWLocalizedText("MFS_CHAIN_OUTSIDE %@", block));
        if (visited[block - 2]) return damaged(QWLocalizedText("MFS_CHAIN_LOOPS %@", block));
        visited[block - 2] = true;
        // With the blocks starting at sector 16 and 1024 bytes each, block 5 lies at 8192 + 3 *
        // 1024 = 11264.
        const uint64_t offset = uint64_t{info_.drAlBlSt} * kSector + uint64_t{block - 2} * info_.drAlBlkSiz;
        // The last piece stops at the logical length: 2500 bytes in 1024-byte blocks give 1024,
        // 1024 and 452.
        const uint64_t piece = std::min<uint64_t>(info_.drAlBlkSiz, length - covered);
        // Blocks that lie next to each other on disk are merged into one extent, so an
        // unfragmented fork yields a single one.
        if (!extents.empty() && extents.back().offset + extents.back().length == offset)
            extents.back().length += piece;
        else
            extents.push_back({offset, piece});
        covered += piece;
        const uint16_t next = mapEntry(block);
        // Once the length is covered, the last block's map entry is not judged, whatever it holds.
        if (covered >= length) break;
        // Entry 1 ends a chain and 0 marks a free block; either one here means the chain stops
        // before the fork's length is reached.
        if (next == 1) return damaged(QWLocalizedText("MFS_CHAIN_SHORT %@", covered));
        if (next == 0) return damaged(QWLocalizedText("MFS_CHAIN_FREE_BLOCK %@", block));
        block = next;
    }
    return extents;
}

}  // namespace hfs
