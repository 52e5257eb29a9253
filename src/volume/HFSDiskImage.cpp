// HFSDiskImage: opening an image and finding its volumes, creating a new image.
#include "volume/HFSDiskImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "btree/HFSCatalogNode.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildOptions.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// Byte 512: the first entry of an Apple partition map, when the image has one.
constexpr uint64_t kPartitionMapOffset = 512;
// The partition type of an HFS volume, with its terminating zero byte.
constexpr char kAppleHFSType[] = "Apple_HFS";

bool isAppleHFSEntry(const dpme& entry) {
    return std::memcmp(entry.partitionType, kAppleHFSType, sizeof kAppleHFSType) == 0;
}

bool posixFailure(Error* error, const std::filesystem::path& path, int err) {
    QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", path.string(), std::strerror(err));
    return false;
}

}  // namespace

HFSDiskImage::~HFSDiskImage() {
    // Partitions first: they hold no handle, but nothing of the volume should
    // outlive the file it was read from.
    partitions_.clear();
    if (fileHandle_) {
        try {
            fileHandle_->closeFile();
        } catch (const FileHandleException&) {
            // Nothing can be reported from a destructor.
        }
    }
}

// ---- Opening an existing image -------------------------------------------------

std::shared_ptr<HFSDiskImage> HFSDiskImage::diskImageWithURL(const std::filesystem::path& url, Error* error) {
    std::shared_ptr<HFSDiskImage> image(new HFSDiskImage());
    if (!image->openExisting(url, error)) {
        return nullptr;
    }
    return image;
}

bool HFSDiskImage::openExisting(const std::filesystem::path& url, Error* error) {
    url_ = url;
    fileHandle_ = FileHandle::fileHandleForReading(url, error);
    if (!fileHandle_) {
        return false;
    }
    Bytes firstEntry;
    try {
        fileHandle_->seekToFileOffset(0);
        DiskCopy42Header header{};
        if (HFSSerialization::loadDiskCopyHeader(header, fileHandle_->readDataOfLength(kDiskCopy42HeaderSize)) &&
            header.dataSize != 0 && header.dataSize % kHFSSectorSize == 0) {
            return openDiskCopy(header, error);
        }
        fileHandle_->seekToFileOffset(kPartitionMapOffset);
        firstEntry = fileHandle_->readDataOfLength(kHFSPartitionMapEntrySize);
    } catch (const FileHandleException& exception) {
        QWGenerateFileHandleError(error, exception);
        return false;
    }
    if (firstEntry.size() <= 1) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileReadCorruptFileError, "");
        return false;
    }
    if (firstEntry[0] != 'P' || firstEntry[1] != 'M') {
        // No partition map: the whole file is one bare volume.
        uint64_t fileSize = 0;
        try {
            fileSize = fileHandle_->seekToEndOfFile();
        } catch (const FileHandleException& exception) {
            QWGenerateFileHandleError(error, exception);
            return false;
        }
        std::shared_ptr<HFSPartition> partition =
            HFSPartition::partitionWithDiskImage(shared_from_this(), 0, fileSize, error);
        if (!partition) {
            return false;
        }
        partitions_ = {partition};
        return true;
    }
    return scanPartitionMap(firstEntry, error);
}

// A DiskCopy 4.2 image: the disk's sectors follow the 84-byte header. Its
// checksum is verified for disks of floppy sizes and reported when it is
// wrong: the volume may still be intact, and is opened.
bool HFSDiskImage::openDiskCopy(const DiskCopy42Header& header, Error* error) {
    constexpr uint64_t kVerifiedDiskBytes = 64 << 20;
    constexpr uint64_t kChunk = 1 << 20;
    try {
        const uint64_t fileSize = fileHandle_->seekToEndOfFile();
        if (!rangeFits(fileSize, kDiskCopy42HeaderSize, header.dataSize)) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_BAD_SIZE %@ %@", url_.string(),
                            uint32_t{header.dataSize});
            return false;
        }
        if (header.dataSize <= kVerifiedDiskBytes) {
            uint32_t checksum = 0;
            for (uint64_t done = 0; done < header.dataSize; done += kChunk) {
                fileHandle_->seekToFileOffset(kDiskCopy42HeaderSize + done);
                checksum = HFSSerialization::diskCopyChecksum(
                    fileHandle_->readDataOfLength(static_cast<size_t>(std::min(kChunk, header.dataSize - done))),
                    checksum);
            }
            if (checksum != header.dataChecksum) {
                Error mismatch;
                QWGenerateError(&mismatch, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_BAD_CHECKSUM %@",
                                url_.string());
                QWReportError(mismatch);
            }
        }
    } catch (const FileHandleException& exception) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "%@: %@", exception.name(), exception.reason());
        return false;
    }
    auto partition = HFSPartition::partitionWithDiskImage(shared_from_this(), kDiskCopy42HeaderSize,
                                                          header.dataSize, error);
    if (!partition) return false;
    partitions_ = {partition};
    return true;
}

bool HFSDiskImage::scanPartitionMap(const Bytes& firstEntry, Error* error) {
    dpme entry{};
    if (!HFSSerialization::loadPartitionMap(entry, firstEntry, error)) {
        return false;
    }
    uint64_t fileSize = 0;
    try {
        fileSize = fileHandle_->seekToEndOfFile();
    } catch (const FileHandleException& exception) {
        QWGenerateFileHandleError(error, exception);
        return false;
    }

    // Entry 1 only gives the number of entries; entries 2..n follow it, one per
    // 512-byte block. A damaged count cannot run the scan past the file's end.
    std::vector<std::shared_ptr<HFSPartition>> found;
    // The byte ranges of the volumes taken so far, with their entry numbers: an
    // entry that overlaps or repeats one of them is skipped, so a map cannot
    // make more volumes than fit side by side in the image.
    struct TakenRange {
        uint64_t start, end, entryNumber;
    };
    std::vector<TakenRange> taken;
    const uint64_t count = entry.mapBlockCount;
    for (uint64_t i = 1; i < count; ++i) {
        const uint64_t entryOffset = kPartitionMapOffset * (i + 1);
        Error entryError;
        if (entryOffset >= fileSize) {
            QWGenerateError(&entryError, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
            QWReportError(entryError);
            break;
        }
        Bytes bytes;
        try {
            fileHandle_->seekToFileOffset(entryOffset);
            bytes = fileHandle_->readDataOfLength(kHFSPartitionMapEntrySize);
        } catch (const FileHandleException& exception) {
            QWGenerateFileHandleError(error, exception);
            return false;
        }
        if (!HFSSerialization::loadPartitionMap(entry, bytes, &entryError)) {
            QWReportError(entryError);
            continue;
        }
        if (!isAppleHFSEntry(entry)) {
            continue;
        }
        const uint64_t start = uint64_t{entry.physicalStartBlock} * kHFSSectorSize;
        const uint64_t length = uint64_t{entry.partitionBlockCount} * kHFSSectorSize;
        const auto overlap = std::find_if(taken.begin(), taken.end(), [&](const TakenRange& range) {
            return start < range.end && range.start < start + length;
        });
        if (overlap != taken.end()) {
            QWGenerateError(&entryError, QWErrorDomain, QWGenericErrorCode, "PARTITION_OVERLAPS %@ %@", i + 1,
                            overlap->entryNumber);
            QWReportError(entryError);
            continue;
        }
        std::shared_ptr<HFSPartition> partition =
            HFSPartition::partitionWithDiskImage(shared_from_this(), start, length, &entryError);
        if (!partition) {
            QWReportError(entryError);
            continue;
        }
        taken.push_back({start, start + length, i + 1});
        found.push_back(partition);
    }
    if (found.empty()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NOT_HFS");
        return false;
    }
    partitions_ = std::move(found);
    return true;
}

// ---- Creating a new image -----------------------------------------------------------

std::shared_ptr<HFSDiskImage> HFSDiskImage::newDiskImageAtURL(const std::filesystem::path& url, Error* error) {
    std::shared_ptr<HFSDiskImage> image(new HFSDiskImage());
    if (!image->createEmpty(url, error)) {
        return nullptr;
    }
    return image;
}

bool HFSDiskImage::createEmpty(const std::filesystem::path& url, Error* error) {
    if (url.empty() || url.is_relative()) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileWriteUnsupportedSchemeError, "");
        return false;
    }
    std::error_code code;
    const std::filesystem::file_status linkStatus = std::filesystem::symlink_status(url, code);
    if (std::filesystem::exists(linkStatus)) {
        // A folder (or a link to one) is never replaced; any other item is.
        if (std::filesystem::is_directory(std::filesystem::status(url, code))) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "CANT_REPLACE_FOLDER");
            return false;
        }
        if (::unlink(url.c_str()) != 0) {
            return posixFailure(error, url, errno);
        }
    }
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return posixFailure(error, url, errno);
    }
    ::close(fd);
    fileHandle_ = FileHandle::fileHandleForUpdating(url, error);
    return fileHandle_ != nullptr;
}

// ---- Properties ----------------------------------------------------------------------

void HFSDiskImage::setURL(const std::filesystem::path& url) {
    if (url == url_) {
        return;
    }
    std::error_code code;
    if (!url.empty() && std::filesystem::exists(url, code)) {
        url_ = std::filesystem::absolute(url, code).lexically_normal();
        if (!code) {
            return;
        }
    }
    url_ = url;
}

std::vector<std::string> HFSDiskImage::shortVolumeNotices() const {
    std::vector<std::string> notices;
    uint64_t fileSize = 0;
    try {
        if (!fileHandle_) return notices;
        fileSize = fileHandle_->seekToEndOfFile();
    } catch (const FileHandleException&) {
        return notices;  // an image that cannot be sized fails its reads, which say so
    }
    for (const std::shared_ptr<HFSPartition>& partition : partitions_) {
        if (!partition) continue;
        // The allocation blocks start at sector drAlBlSt; two sectors follow them.
        const uint64_t mdbBytes = uint64_t{partition->firstAllocationBlock()} * kHFSSectorSize +
                                  uint64_t{partition->numberOfAllocationBlocks()} * partition->allocationBlockSize() +
                                  2 * kHFSSectorSize;
        const uint64_t needed = partition->offset() + std::max(mdbBytes, partition->length());
        if (needed > fileSize) {
            notices.push_back(QWLocalizedText("IMAGE_SHORTER_THAN_VOLUME %@ %@ %@", HFSFormatByteCount(fileSize),
                                              partition->volumeName(), HFSFormatByteCount(needed)));
        }
    }
    return notices;
}

std::vector<std::shared_ptr<HFSCatalogLeafRecord>> HFSDiskImage::rootItems() const {
    std::vector<std::shared_ptr<HFSCatalogLeafRecord>> items;
    for (const std::shared_ptr<HFSPartition>& partition : partitions_) {
        std::shared_ptr<HFSCatalogNode> root = partition ? partition->rootCatalogNode() : nullptr;
        if (!root) {
            continue;
        }
        Error error;
        auto children = root->childrenOfDirectoryWithID(kHFSRootParentID, &error);
        if (!children) {
            QWReportError(error);
            continue;
        }
        items.insert(items.end(), children->begin(), children->end());
    }
    return items;
}

}  // namespace hfs
