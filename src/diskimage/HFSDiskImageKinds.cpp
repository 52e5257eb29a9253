// The containers of HFSDiskImageKinds.h written around a volume already in
// the file: the structures before it (DDM, map and drivers, or the DiskCopy
// header) depend on its length, so they are written after it.
#include "diskimage/HFSDiskImageKinds.h"

#include <algorithm>
#include <array>

#include "codec/HFSSerialization.h"
#include "support/FileHandle.h"

namespace hfs {
namespace {

// Puts a container around a volume that already sits at its final place in the file. The helpers
// in the unnamed namespace do the reading and writing and let FileHandleException escape; the two
// public writers catch it and return false with the error filled in. The partition map takes the
// volume's length from the end of the file, while the DiskCopy header reads the disk's bytes back
// for their checksum, so in both cases the volume must be complete first.
constexpr uint64_t kCopyChunk = 1 << 20;

constexpr std::array<HFSDiskCopyFloppy, 4> kFloppySizes{{
    {409600, kDiskCopy42Format400K, 0x02},
    {819200, kDiskCopy42Format800K, 0x22},
    {737280, kDiskCopy42Format720K, 0x22},
    {1474560, kDiskCopy42Format1440K, 0x22},
}};

// Copies `blocks` 512-byte blocks from `source` at `fromBlock` to the image at `toBlock`.
void copyBlocks(FileHandle& source, uint64_t fromBlock, FileHandle& image, uint64_t toBlock, uint64_t blocks) {
    uint64_t done = 0;
    const uint64_t total = blocks * kHFSSectorSize;
    while (done < total) {
        // Works in pieces of at most 1 MiB to bound memory: 3000 blocks are 1536000 bytes, copied
        // as 1048576 and then 487424.
        const size_t length = static_cast<size_t>(std::min(kCopyChunk, total - done));
        source.seekToFileOffset(fromBlock * kHFSSectorSize + done);
        Bytes chunk = source.readDataOfLength(length);
        chunk.resize(length, 0);  // the template was checked to hold them; a file cut since reads zero
        image.seekToFileOffset(toBlock * kHFSSectorSize + done);
        image.writeData(chunk);
        done += length;
    }
}

// Returns false so that a catch block can report and leave in one statement.
bool ioFailure(Error* error, const FileHandleException& e) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "%@: %@", e.name(), e.reason());
    return false;
}

bool writePartitionMap(FileHandle& disk, const HFSPartitionMapLayout& layout, const HFSDriverTemplate* driverTemplate,
                       std::span<const uint8_t> volumeName, uint64_t diskBlocks, Error* error) {
    const uint64_t volumeStart = layout.volumeFirstBlock * kHFSSectorSize;
    // Measured before anything is added at the end, since zeros appended below would count as part
    // of the volume. The file must already reach volumeStart, as the subtraction is unsigned. A
    // trailing part of a block is not counted.
    const uint64_t volumeBlocks = (disk.seekToEndOfFile() - volumeStart) / kHFSSectorSize;
    const auto entries = layout.partitionMapEntries(driverTemplate, volumeBlocks, diskBlocks, volumeName);

    disk.seekToFileOffset(0);
    disk.writeData(HFSSerialization::dataFromDriverDescriptorMap(layout.driverDescriptorMap(driverTemplate, diskBlocks)));
    for (const dpme& entry : entries) disk.writeData(HFSSerialization::dataFromPartitionMap(entry));
    // Blanks the rest of the map's 63 blocks, so nothing left there reads as an entry: four
    // entries leave 59 blocks to clear. The count of entries must not pass 63; templateWithURL
    // sees to that by limiting the drivers to 60.
    disk.writeZeros((kHFSPartitionMapBlocks - entries.size()) * kHFSSectorSize);
    if (driverTemplate != nullptr) {
        // The template holds only the structures, not the driver code, so its file is opened again
        // here. A failure at this point comes after block 0 and the map have been written.
        auto source = FileHandle::fileHandleForReading(driverTemplate->url, error);
        if (!source) return false;
        for (size_t p = 0; p < driverTemplate->partitions.size(); ++p) {
            const auto& partition = driverTemplate->partitions[p];
            // Partition p goes to driverFirstBlocks[p], so the layout must have been made from
            // this same template.
            copyBlocks(*source, partition.firstBlock, disk, layout.driverFirstBlocks[p],
                       partition.entry.partitionBlockCount);
        }
    }
    // The Apple_Free space after the volume, up to the disk's end.
    const uint64_t diskEnd = diskBlocks * kHFSSectorSize;
    // seekToEndOfFile leaves the position at the end, so offsetInFile is the current length and
    // the zeros are appended from there.
    if (disk.seekToEndOfFile() < diskEnd) disk.writeZeros(diskEnd - disk.offsetInFile());
    disk.synchronizeFile();
    return true;
}

void writeDiskCopyHeader(FileHandle& image, const HFSDiskCopyFloppy& floppy, std::span<const uint8_t> diskName) {
    uint32_t checksum = 0;
    for (uint64_t done = 0; done < floppy.bytes; done += kCopyChunk) {
        image.seekToFileOffset(kDiskCopy42HeaderSize + done);
        // The running checksum is passed back in, so the chunks give one sum over the whole disk:
        // 1474560 bytes are read as 1048576 and 425984. The chunk size is even, so no 16-bit word
        // is split between two passes.
        checksum = HFSSerialization::diskCopyChecksum(
            image.readDataOfLength(static_cast<size_t>(std::min(kCopyChunk, floppy.bytes - done))), checksum);
    }
    DiskCopy42Header header{};
    // The name is stored as a Pascal string: "Disk" becomes a length byte of 4 followed by its
    // four characters.
    header.diskName[0] = static_cast<uint8_t>(diskName.size());
    std::copy(diskName.begin(), diskName.end(), header.diskName + 1);
    header.dataSize = static_cast<uint32_t>(floppy.bytes);
    header.tagSize = 0;  // HFS keeps nothing in the sector tags
    header.dataChecksum = checksum;
    header.tagChecksum = 0;
    header.diskFormat = floppy.diskFormat;
    header.formatByte = floppy.formatByte;
    header.privateWord = kDiskCopy42PrivateWord;
    image.seekToFileOffset(0);
    image.writeData(HFSSerialization::dataFromDiskCopyHeader(header));
    image.synchronizeFile();
}

}  // namespace

bool HFSWritePartitionMap(FileHandle& disk, const HFSPartitionMapLayout& layout,
                          const HFSDriverTemplate* driverTemplate, std::span<const uint8_t> volumeName,
                          uint64_t diskBlocks, Error* error) {
    try {
        // A template that cannot be opened comes back as false with the error already set; only
        // thrown file errors go through the catch.
        return writePartitionMap(disk, layout, driverTemplate, volumeName, diskBlocks, error);
    } catch (const FileHandleException& e) {
        return ioFailure(error, e);
    }
}

std::optional<HFSDiskCopyFloppy> HFSDiskCopyFloppyForSize(uint64_t bytes) {
    // Only an exact byte count matches, so a size between two entries of the table finds nothing.
    auto it = std::find_if(kFloppySizes.begin(), kFloppySizes.end(),
                           [&](const HFSDiskCopyFloppy& f) { return f.bytes == bytes; });
    if (it == kFloppySizes.end()) return std::nullopt;
    return *it;
}

std::optional<uint8_t> HFSDiskCopyFormatForSize(uint64_t bytes) {
    const std::optional<HFSDiskCopyFloppy> floppy = HFSDiskCopyFloppyForSize(bytes);
    if (!floppy) return std::nullopt;
    return floppy->diskFormat;
}

bool HFSWriteDiskCopyHeader(FileHandle& image, const HFSDiskCopyFloppy& floppy, std::span<const uint8_t> diskName,
                            Error* error) {
    try {
        writeDiskCopyHeader(image, floppy, diskName);
    } catch (const FileHandleException& e) {
        return ioFailure(error, e);
    }
    return true;
}

}  // namespace hfs
