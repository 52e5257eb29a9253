// Building a partitioned hard-disk image or a DiskCopy 4.2 floppy around a
// volume built at an offset of the image file (layouts: HFSDiskImageKinds.h).
//
// The volume is built first, at its final place, exactly as a bare volume;
// the structures before it (DDM, map and drivers, or the DiskCopy header)
// depend on its length and are written afterwards. With a size asked for,
// the size is the whole image file's: the volume gets what the structures
// before it leave (a partitioned disk), or the floppy's exact size (DiskCopy).
#include <algorithm>
#include <array>

#include "codec/HFSSerialization.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSDiskImageKinds.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint64_t kCopyChunk = 1 << 20;

struct FloppySize {
    uint64_t bytes;
    uint8_t diskFormat;
    uint8_t formatByte;  // 0x02: a single-sided Mac disk; 0x22: a double-sided one
};
constexpr std::array<FloppySize, 4> kFloppySizes{{
    {409600, kDiskCopy42Format400K, 0x02},
    {819200, kDiskCopy42Format800K, 0x22},
    {737280, kDiskCopy42Format720K, 0x22},
    {1474560, kDiskCopy42Format1440K, 0x22},
}};
// Without a size asked for, a floppy of 800K.
constexpr uint64_t kDefaultFloppyBytes = 819200;

const FloppySize* floppySize(uint64_t bytes) {
    auto it = std::find_if(kFloppySizes.begin(), kFloppySizes.end(), [&](const FloppySize& f) { return f.bytes == bytes; });
    return it == kFloppySizes.end() ? nullptr : &*it;
}

// The volume name's Mac OS Roman bytes, without the length byte.
std::span<const uint8_t> volumeNameBytes(const HFSMasterDirectoryBlock& mdb) {
    const size_t length = std::min<size_t>(mdb.drVN[0], kHFSMaxVolumeNameLength);
    return std::span<const uint8_t>(mdb.drVN + 1, length);
}

// Copies `blocks` 512-byte blocks from `source` at `fromBlock` to the image at `toBlock`.
void copyBlocks(FileHandle& source, uint64_t fromBlock, FileHandle& image, uint64_t toBlock, uint64_t blocks) {
    uint64_t done = 0;
    const uint64_t total = blocks * kHFSSectorSize;
    while (done < total) {
        const size_t length = static_cast<size_t>(std::min(kCopyChunk, total - done));
        source.seekToFileOffset(fromBlock * kHFSSectorSize + done);
        Bytes chunk = source.readDataOfLength(length);
        chunk.resize(length, 0);  // the template was checked to hold them; a file cut since reads zero
        image.seekToFileOffset(toBlock * kHFSSectorSize + done);
        image.writeData(chunk);
        done += length;
    }
}

bool ioFailure(Error* error, const FileHandleException& e) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "%@: %@", e.name(), e.reason());
    return false;
}

bool diskTooBig(uint64_t bytes, Error* error) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "PARTITIONED_DISK_TOO_BIG %@ %@",
                    HFSFormatExactByteCount(bytes), HFSFormatExactByteCount(kHFSLargestPartitionedDiskBytes));
    return false;
}

// The DDM, the map entries and the drivers, before the volume at `layout.volumeFirstBlock`.
bool writePartitionMap(HFSDiskImage& image, const HFSPartitionMapLayout& layout,
                       const HFSDriverTemplate* driverTemplate, const HFSPartition& volume, uint64_t diskBlocks,
                       Error* error) {
    FileHandle& handle = *image.fileHandle();
    const uint64_t volumeStart = layout.volumeFirstBlock * kHFSSectorSize;
    const uint64_t volumeBlocks = (handle.seekToEndOfFile() - volumeStart) / kHFSSectorSize;
    const HFSMasterDirectoryBlock mdb = volume.masterDirectoryBlock();
    const auto entries = layout.partitionMapEntries(driverTemplate, volumeBlocks, diskBlocks, volumeNameBytes(mdb));

    handle.seekToFileOffset(0);
    handle.writeData(HFSSerialization::dataFromDriverDescriptorMap(layout.driverDescriptorMap(driverTemplate, diskBlocks)));
    for (const dpme& entry : entries) handle.writeData(HFSSerialization::dataFromPartitionMap(entry));
    handle.writeZeros((kHFSPartitionMapBlocks - entries.size()) * kHFSSectorSize);
    if (driverTemplate != nullptr) {
        auto source = FileHandle::fileHandleForReading(driverTemplate->url, error);
        if (!source) return false;
        for (size_t p = 0; p < driverTemplate->partitions.size(); ++p) {
            const auto& partition = driverTemplate->partitions[p];
            copyBlocks(*source, partition.firstBlock, handle, layout.driverFirstBlocks[p],
                       partition.entry.partitionBlockCount);
        }
    }
    // The Apple_Free space after the volume, up to the disk's end.
    const uint64_t diskEnd = diskBlocks * kHFSSectorSize;
    if (handle.seekToEndOfFile() < diskEnd) handle.writeZeros(diskEnd - handle.offsetInFile());
    handle.synchronizeFile();
    return true;
}

}  // namespace

std::optional<uint8_t> HFSDiskCopyFormatForSize(uint64_t bytes) {
    const FloppySize* size = floppySize(bytes);
    if (size == nullptr) return std::nullopt;
    return size->diskFormat;
}

bool HFSBuildPartitionedDisk(const std::shared_ptr<HFSDiskImage>& image, const std::filesystem::path& sourceURL,
                             const HFSBuildOptions& options, Error* error) {
    // The template is judged before anything is written.
    std::optional<HFSDriverTemplate> driverTemplate;
    if (!options.driverTemplate.empty()) {
        driverTemplate = HFSDriverTemplate::templateWithURL(options.driverTemplate, error);
        if (!driverTemplate) return false;
    }
    const HFSDriverTemplate* drivers = driverTemplate ? &*driverTemplate : nullptr;
    const HFSPartitionMapLayout layout = HFSPartitionMapLayout::layoutForTemplate(drivers);
    const uint64_t volumeStart = layout.volumeFirstBlock * kHFSSectorSize;

    if (options.volumeSize > kHFSLargestPartitionedDiskBytes) return diskTooBig(options.volumeSize, error);
    HFSBuildOptions volumeOptions = options;
    if (options.volumeSize != 0) {
        // A volume needs at least its boot blocks, MDB, bitmap, the alternate MDB and a block.
        if (options.volumeSize <= volumeStart + 8 * kHFSSectorSize) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DISK_TOO_SMALL %@ %@", options.volumeSize,
                            volumeStart);
            return false;
        }
        volumeOptions.volumeSize = options.volumeSize - volumeStart;
    }
    auto partition = HFSPartition::partitionWithDiskImage(image, volumeStart, 0, sourceURL, volumeOptions, error);
    if (!partition) return false;
    try {
        const uint64_t volumeEnd = image->fileHandle()->seekToEndOfFile();
        const uint64_t diskBlocks = std::max(options.volumeSize, volumeEnd) / kHFSSectorSize;
        if (diskBlocks * kHFSSectorSize > kHFSLargestPartitionedDiskBytes) {
            return diskTooBig(diskBlocks * kHFSSectorSize, error);
        }
        if (!writePartitionMap(*image, layout, drivers, *partition, diskBlocks, error)) return false;
    } catch (const FileHandleException& e) {
        ioFailure(error, e);
        return false;
    }
    image->setPartitions({partition});
    return true;
}

bool HFSBuildDiskCopyImage(const std::shared_ptr<HFSDiskImage>& image, const std::filesystem::path& sourceURL,
                           const HFSBuildOptions& options, Error* error) {
    const uint64_t bytes = options.volumeSize != 0 ? options.volumeSize : kDefaultFloppyBytes;
    const FloppySize* floppy = floppySize(bytes);
    if (floppy == nullptr) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_SIZE %@", bytes);
        return false;
    }
    HFSBuildOptions volumeOptions = options;
    volumeOptions.volumeSize = floppy->bytes;
    auto partition =
        HFSPartition::partitionWithDiskImage(image, kDiskCopy42HeaderSize, 0, sourceURL, volumeOptions, error);
    if (!partition) return false;
    try {
        FileHandle& handle = *image->fileHandle();
        const uint64_t written = handle.seekToEndOfFile() - kDiskCopy42HeaderSize;
        if (written != floppy->bytes) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_VOLUME_SIZE %@ %@", written,
                            floppy->bytes);
            return false;
        }
        uint32_t checksum = 0;
        for (uint64_t done = 0; done < written; done += kCopyChunk) {
            handle.seekToFileOffset(kDiskCopy42HeaderSize + done);
            checksum = HFSSerialization::diskCopyChecksum(
                handle.readDataOfLength(static_cast<size_t>(std::min(kCopyChunk, written - done))), checksum);
        }
        DiskCopy42Header header{};
        const HFSMasterDirectoryBlock mdb = partition->masterDirectoryBlock();  // a copy the name's span views
        const auto name = volumeNameBytes(mdb);
        header.diskName[0] = static_cast<uint8_t>(name.size());
        std::copy(name.begin(), name.end(), header.diskName + 1);
        header.dataSize = static_cast<uint32_t>(floppy->bytes);
        header.tagSize = 0;  // HFS keeps nothing in the sector tags
        header.dataChecksum = checksum;
        header.tagChecksum = 0;
        header.diskFormat = floppy->diskFormat;
        header.formatByte = floppy->formatByte;
        header.privateWord = kDiskCopy42PrivateWord;
        handle.seekToFileOffset(0);
        handle.writeData(HFSSerialization::dataFromDiskCopyHeader(header));
        handle.synchronizeFile();
    } catch (const FileHandleException& e) {
        ioFailure(error, e);
        return false;
    }
    image->setPartitions({partition});
    return true;
}

}  // namespace hfs
