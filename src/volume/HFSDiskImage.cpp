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
    return diskImageWithURL(url, HFSImageFindOptions{}, error);
}

std::shared_ptr<HFSDiskImage> HFSDiskImage::diskImageWithURL(const std::filesystem::path& url,
                                                             const HFSImageFindOptions& options, Error* error) {
    std::shared_ptr<HFSDiskImage> image(new HFSDiskImage());
    if (!image->openExisting(url, options, error)) {
        return nullptr;
    }
    return image;
}

bool HFSDiskImage::openExisting(const std::filesystem::path& url, const HFSImageFindOptions& options,
                                Error* error) {
    url_ = url;
    fileHandle_ = FileHandle::fileHandleForReading(url, error);
    if (!fileHandle_) {
        return false;
    }
    const HFSImageLayout layout = HFSFindImageVolumes(*fileHandle_, options);
    for (const Error& notice : layout.notices) QWReportError(notice);
    // A compressed image is read through its decoded disk.
    if (layout.contents) fileHandle_ = layout.contents;
    if (layout.problem) {
        return openWithoutVolumes(layout, error);
    }
    if (layout.container == HFSImageContainer::diskCopy42) {
        verifyDiskCopyChecksum();
    }
    // A volume of a map that cannot be read is reported and the others kept;
    // the one volume of any other kind fails the open with its own error.
    const bool reportEach = layout.container == HFSImageContainer::partitionMap;
    std::vector<std::shared_ptr<HFSPartition>> found;
    for (const HFSImageVolume& volume : layout.volumes) {
        Error volumeError;
        auto partition = HFSPartition::partitionWithDiskImage(shared_from_this(), volume.offset, volume.declaredLength,
                                                              reportEach ? &volumeError : error);
        if (!partition) {
            if (!reportEach) return false;
            QWReportError(volumeError);
            continue;
        }
        found.push_back(partition);
    }
    if (found.empty()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NOT_HFS");
        return false;
    }
    partitions_ = std::move(found);
    return true;
}

// The error for a file in which HFSFindImageVolumes found no volume. A file
// with no container and no signature is still read as one bare volume, for
// the MDB reader to say what is wrong at its start (an HFS Plus volume
// included: its signature is not the one an HFS MDB has).
bool HFSDiskImage::openWithoutVolumes(const HFSImageLayout& layout, Error* error) {
    switch (*layout.problem) {
        case HFSImageLayoutProblem::unreadable:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "%@: %@", url_.string(), layout.problemText);
            return false;
        case HFSImageLayoutProblem::damaged:
            if (error) *error = layout.damage;
            return false;
        case HFSImageLayoutProblem::hfsPlusWrapped:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_HFS_PLUS_WRAPPED");
            return false;
        case HFSImageLayoutProblem::stuffIt:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_STUFFIT_ARCHIVE");
            return false;
        case HFSImageLayoutProblem::binHex:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_BINHEX_FILE");
            return false;
        case HFSImageLayoutProblem::noHFSPartition:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NOT_HFS");
            return false;
        case HFSImageLayoutProblem::hfsPlus:
        case HFSImageLayoutProblem::ndifForkMissing:
        case HFSImageLayoutProblem::notFound:
        case HFSImageLayoutProblem::isFolder:
        case HFSImageLayoutProblem::notAFile:
        case HFSImageLayoutProblem::notAnImage: break;
    }
    if (layout.fileSize <= kPartitionMapOffset + 1) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileReadCorruptFileError, "");
        return false;
    }
    auto partition = HFSPartition::partitionWithDiskImage(shared_from_this(), 0, layout.fileSize, error);
    if (!partition) return false;
    partitions_ = {partition};
    return true;
}

// The checksum of a DiskCopy 4.2 image's disk data, verified for disks of
// floppy sizes and reported when it is wrong: the volume may still be intact,
// and is opened.
void HFSDiskImage::verifyDiskCopyChecksum() {
    constexpr uint64_t kVerifiedDiskBytes = 64 << 20;
    constexpr uint64_t kChunk = 1 << 20;
    try {
        fileHandle_->seekToFileOffset(0);
        DiskCopy42Header header{};
        if (!HFSSerialization::loadDiskCopyHeader(header, fileHandle_->readDataOfLength(kDiskCopy42HeaderSize)) ||
            header.dataSize > kVerifiedDiskBytes) {
            return;
        }
        uint32_t checksum = 0;
        for (uint64_t done = 0; done < header.dataSize; done += kChunk) {
            fileHandle_->seekToFileOffset(kDiskCopy42HeaderSize + done);
            checksum = HFSSerialization::diskCopyChecksum(
                fileHandle_->readDataOfLength(static_cast<size_t>(std::min(kChunk, header.dataSize - done))), checksum);
        }
        if (checksum != header.dataChecksum) {
            Error mismatch;
            QWGenerateError(&mismatch, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_BAD_CHECKSUM %@", url_.string());
            QWReportError(mismatch);
        }
    } catch (const FileHandleException&) {
        // The volume's own reads meet the same failure and say so.
    }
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
