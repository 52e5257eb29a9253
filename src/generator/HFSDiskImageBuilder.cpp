// HFSDiskImage: building a new image from a host folder. Kept apart from the
// reading side so that programs which only read images link without the
// generator.
//
// The build never writes the target itself: it writes a hidden temporary file
// in the target's folder (so that the final rename stays on one file system
// and is atomic), has it checked (HFSBuildOptions::checkBeforeReplacing), and
// renames it over the target only when the volume is complete and did not fail
// its check. Until then an existing image is untouched. An image that replaces
// a file is on the disk before the rename (its fsync runs while the check
// reads it); a new file is synced only when asked, as tar and cp leave theirs.
//
// A partitioned disk or a DiskCopy 4.2 floppy (layouts: HFSDiskImageKinds.h)
// has its volume built first, at its final place, exactly as a bare volume;
// the container before it is written afterwards (src/diskimage/). With a size
// asked for, the size is the whole image file's: the volume gets what the
// structures before it leave (a partitioned disk), or the floppy's exact size
// (DiskCopy).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <string>

#include "diskimage/HFSDiskImageKinds.h"
#include "diskimage/HFSImageVolumes.h"
#include "diskimage/UDIFWriter.h"
#include "support/QWDiagnosticLog.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaximumLinks = 40;

bool isCancelled(const HFSBuildOptions& options) {
    return options.cancelFlag && options.cancelFlag->load(std::memory_order_relaxed);
}

// Creates ".NAME.XXXXXX" beside `target`, exclusively, with mode 0666 less the
// umask (what the target would get as a new file). Returns its path and fd.
std::optional<std::pair<std::filesystem::path, int>> createTemporaryBeside(const std::filesystem::path& target,
                                                                            Error* error) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path folder = target.parent_path();
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        name += target.filename().string();
        name += '.';
        name += std::to_string(random() % 1000000000);
        const std::filesystem::path path = folder / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(path, fd);
        err = errno;
        if (err != EEXIST) break;
    }
    QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_TEMPORARY_FAILED %@ %@", folder.string(),
                    std::strerror(err));
    return std::nullopt;
}

// Makes the rename itself durable: the folder's entry is on the disk too.
void synchronizeFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: the image is complete whatever this says
    ::close(fd);
}

// Removes the temporary file unless the build put it in place.
class TemporaryImage {
public:
    explicit TemporaryImage(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryImage() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryImage(const TemporaryImage&) = delete;
    TemporaryImage& operator=(const TemporaryImage&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void keep() { path_.clear(); }
    // Another temporary file takes this one's place; this one is removed.
    void replaceWith(std::filesystem::path path) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(path);
    }

private:
    std::filesystem::path path_;
};

// fsync of the finished image, on a thread of its own; the failure's words, or nothing.
std::optional<std::string> synchronizeImage(std::shared_ptr<FileHandle> handle) {
    try {
        handle->synchronizeToDisk();
    } catch (const FileHandleException& e) {
        return e.reason();
    }
    return std::nullopt;
}

// "NAME (failed check).EXT" beside the target.
std::filesystem::path failedCheckPath(const std::filesystem::path& target) {
    return target.parent_path() /
           (target.stem().string() + " (failed check)" + target.extension().string());
}

// Puts an image that failed its check beside the target, under a name that
// says so; the error names both, and says whether an earlier image is there.
void keepFailedImage(TemporaryImage& temporary, const std::filesystem::path& target, bool targetExisted,
                     Error* error) {
    const std::filesystem::path kept = failedCheckPath(target);
    if (::rename(temporary.path().c_str(), kept.c_str()) != 0) {
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_FAILED_CHECK_NOT_KEPT %@ %@", "'" + kept.string() + "'",
                        std::strerror(err));
        return;
    }
    temporary.keep();
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode,
                    targetExisted ? "IMAGE_FAILED_CHECK_KEPT %@ %@" : "IMAGE_FAILED_CHECK_NEW %@ %@",
                    "'" + kept.string() + "'", "'" + target.string() + "'");
}

// The finished temporary image: flushed, checked while the disk writes it
// (when it replaces a file or a sync is asked for), then renamed over the
// target, or kept beside it when it failed its check. False with the error.
bool checkAndPutInPlace(const std::shared_ptr<FileHandle>& handle, TemporaryImage& temporary,
                        const std::filesystem::path& target, bool targetExisted, const HFSBuildOptions& options,
                        Error* error) {
    try {
        // The writes reach the file; the checker reads it through a descriptor of its own.
        handle->synchronizeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    if (isCancelled(options)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BUILD_CANCELLED");
        return false;
    }
    // The disk writes the image while the checker reads it: the rename waits for both at once.
    const bool synchronize = targetExisted || options.synchronizeNewImage;
    std::future<std::optional<std::string>> syncing;
    if (synchronize) syncing = std::async(std::launch::async, synchronizeImage, handle);
    const HFSImageCheckOutcome outcome =
        options.checkBeforeReplacing ? options.checkBeforeReplacing(temporary.path()) : HFSImageCheckOutcome::passed;
    const std::optional<std::string> syncFailure = synchronize ? syncing.get() : std::nullopt;
    // A cancel that comes after the last item, or during the check, still keeps the old image.
    if (isCancelled(options)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BUILD_CANCELLED");
        return false;
    }
    if (outcome == HFSImageCheckOutcome::failed) {
        keepFailedImage(temporary, target, targetExisted, error);
        return false;
    }
    if (syncFailure) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_SYNC_FAILED %@ %@", target.string(),
                        *syncFailure);
        return false;
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_REPLACE_FAILED %@ %@", target.string(),
                        std::strerror(err));
        return false;
    }
    temporary.keep();
    if (synchronize) synchronizeFolder(target.parent_path());
    return true;
}

// A .dmg build: the volume, built bare in `temporary`, written compressed into
// a second temporary file, which takes its place (and is what is checked and
// renamed). The image then reads its volume through the decoded disk.
std::shared_ptr<FileHandle> compressIntoUDIF(FileHandle& bare, TemporaryImage& temporary,
                                             const std::filesystem::path& target, Error* error) {
    auto created = createTemporaryBeside(target, error);
    if (!created) return nullptr;
    ::close(created->second);
    TemporaryImage compressed(created->first);
    auto out = FileHandle::fileHandleForUpdating(compressed.path(), error);
    if (!out) return nullptr;
    out->setDisplayPath(target);
    uint64_t length = 0;
    try {
        bare.synchronizeFile();
        length = bare.seekToEndOfFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return nullptr;
    }
    if (!UDIFWriteImage(bare, 0, length, *out, kUDIFBareDiskName, error)) return nullptr;
    try {
        // The decoded handle cannot sync what it reads: the file is synced here, once.
        out->synchronizeToDisk();
        out->closeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return nullptr;
    }
    auto decoded = HFSOpenImageContents(compressed.path(), error);
    if (!decoded) return nullptr;
    temporary.replaceWith(compressed.path());
    compressed.keep();
    return decoded;
}

// Without a size asked for, a floppy of 800K.
constexpr uint64_t kDefaultFloppyBytes = 819200;

// The volume name's Mac OS Roman bytes, without the length byte.
std::span<const uint8_t> volumeNameBytes(const HFSMasterDirectoryBlock& mdb) {
    const size_t length = std::min<size_t>(mdb.drVN[0], kHFSMaxVolumeNameLength);
    return std::span<const uint8_t>(mdb.drVN + 1, length);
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

// A partitioned disk into `image`, a new empty file open for update; its partitions are set.
bool buildPartitionedDisk(const std::shared_ptr<HFSDiskImage>& image, const std::filesystem::path& sourceURL,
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
    uint64_t diskBlocks = 0;
    try {
        const uint64_t volumeEnd = image->fileHandle()->seekToEndOfFile();
        diskBlocks = std::max(options.volumeSize, volumeEnd) / kHFSSectorSize;
    } catch (const FileHandleException& e) {
        return ioFailure(error, e);
    }
    if (diskBlocks * kHFSSectorSize > kHFSLargestPartitionedDiskBytes) {
        return diskTooBig(diskBlocks * kHFSSectorSize, error);
    }
    const HFSMasterDirectoryBlock mdb = partition->masterDirectoryBlock();  // a copy the name's span views
    if (!HFSWritePartitionMap(*image->fileHandle(), layout, drivers, volumeNameBytes(mdb), diskBlocks, error)) {
        return false;
    }
    image->setPartitions({partition});
    return true;
}

// A DiskCopy 4.2 floppy into `image`, a new empty file open for update; its partitions are set.
bool buildDiskCopyImage(const std::shared_ptr<HFSDiskImage>& image, const std::filesystem::path& sourceURL,
                        const HFSBuildOptions& options, Error* error) {
    const uint64_t bytes = options.volumeSize != 0 ? options.volumeSize : kDefaultFloppyBytes;
    const std::optional<HFSDiskCopyFloppy> floppy = HFSDiskCopyFloppyForSize(bytes);
    if (!floppy) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_SIZE %@", bytes);
        return false;
    }
    HFSBuildOptions volumeOptions = options;
    volumeOptions.volumeSize = floppy->bytes;
    auto partition =
        HFSPartition::partitionWithDiskImage(image, kDiskCopy42HeaderSize, 0, sourceURL, volumeOptions, error);
    if (!partition) return false;
    uint64_t written = 0;
    try {
        written = image->fileHandle()->seekToEndOfFile() - kDiskCopy42HeaderSize;
    } catch (const FileHandleException& e) {
        return ioFailure(error, e);
    }
    if (written != floppy->bytes) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DISKCOPY_VOLUME_SIZE %@ %@", written,
                        floppy->bytes);
        return false;
    }
    const HFSMasterDirectoryBlock mdb = partition->masterDirectoryBlock();  // a copy the name's span views
    if (!HFSWriteDiskCopyHeader(*image->fileHandle(), *floppy, volumeNameBytes(mdb), error)) return false;
    image->setPartitions({partition});
    return true;
}

}  // namespace

std::optional<std::filesystem::path> HFSDiskImage::imageTargetForURL(const std::filesystem::path& url,
                                                                     Error* error) {
    if (url.empty() || url.is_relative()) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileWriteUnsupportedSchemeError, "");
        return std::nullopt;
    }
    std::filesystem::path target = url.lexically_normal();
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            // Nothing there (or not reachable yet): a new file; creating it says why not.
            return target;
        }
        if (S_ISREG(st.st_mode)) return target;
        if (!S_ISLNK(st.st_mode)) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_TARGET_NOT_A_FILE %@", url.string());
            return std::nullopt;
        }
        if (links == kMaximumLinks) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_TARGET_LINK_LOOP %@", url.string());
            return std::nullopt;
        }
        std::error_code code;
        std::filesystem::path next = std::filesystem::read_symlink(target, code);
        if (code) {
            QWGenerateError(error, NSPOSIXErrorDomain, code.value(), "%@: %@", url.string(), code.message());
            return std::nullopt;
        }
        target = (next.is_absolute() ? next : target.parent_path() / next).lexically_normal();
    }
}

std::filesystem::path HFSDiskImage::failedCheckURLForURL(const std::filesystem::path& url) {
    return failedCheckPath(imageTargetForURL(url).value_or(url));
}

std::shared_ptr<HFSDiskImage> HFSDiskImage::newDiskImageAtURL(const std::filesystem::path& url,
                                                              const std::filesystem::path& sourceURL,
                                                              Error* error) {
    return newDiskImageAtURL(url, sourceURL, HFSBuildOptions{}, error);
}

std::shared_ptr<HFSDiskImage> HFSDiskImage::newDiskImageAtURL(const std::filesystem::path& url,
                                                              const std::filesystem::path& sourceURL,
                                                              const HFSBuildOptions& options, Error* error) {
    if (options.bless && !options.blessFolder.empty()) {
        // Judged before anything is written; the build looks the folder up again among its own.
        std::error_code code;
        const auto folder = options.blessFolder.is_absolute() ? options.blessFolder : sourceURL / options.blessFolder;
        if (!std::filesystem::is_directory(folder, code)) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BLESS_FOLDER_NOT_FOUND %@",
                            options.blessFolder.string());
            return nullptr;
        }
    }
    if (!options.driverTemplate.empty() && options.imageKind != HFSBuildOptions::ImageKind::PartitionedDisk) {
        // Drivers live in partitions: only a partitioned disk can take them.
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_WITHOUT_MAP");
        return nullptr;
    }
    std::optional<std::filesystem::path> target = imageTargetForURL(url, error);
    if (!target) {
        return nullptr;
    }
    struct stat existing {};
    const bool targetExisted = ::stat(target->c_str(), &existing) == 0;
    auto created = createTemporaryBeside(*target, error);
    if (!created) {
        return nullptr;
    }
    // A replaced image keeps its permissions (a 0600 image stays private);
    // where they cannot be given (another owner's file) the new one has the default.
    if (targetExisted && ::fchmod(created->second, existing.st_mode & 0777) != 0) {
        QWLogWarning(QWLocalizedText("IMAGE_MODE_NOT_KEPT %@ %@", target->string(), std::strerror(errno)));
    }
    ::close(created->second);
    TemporaryImage temporary(created->first);

    std::shared_ptr<HFSDiskImage> image(new HFSDiskImage());
    image->fileHandle_ = FileHandle::fileHandleForUpdating(temporary.path(), error);
    if (!image->fileHandle_) {
        return nullptr;
    }
    // Failures name the image the user asked for, not the hidden file.
    image->fileHandle_->setDisplayPath(*target);
    // An image that is synced before it takes its place has the disk start
    // writing as the copy goes, so that the final fsync finds little left.
    image->fileHandle_->setWritesBackEarly(targetExisted || options.synchronizeNewImage);

    switch (options.imageKind) {
        case HFSBuildOptions::ImageKind::PartitionedDisk:
            if (!buildPartitionedDisk(image, sourceURL, options, error)) return nullptr;
            break;
        case HFSBuildOptions::ImageKind::DiskCopy:
            if (!buildDiskCopyImage(image, sourceURL, options, error)) return nullptr;
            break;
        case HFSBuildOptions::ImageKind::UDIF: {
            std::shared_ptr<HFSPartition> partition =
                HFSPartition::partitionWithDiskImage(image, 0, 0, sourceURL, options, error);
            if (!partition) return nullptr;
            auto decoded = compressIntoUDIF(*image->fileHandle_, temporary, *target, error);
            if (!decoded) return nullptr;
            image->fileHandle_ = decoded;
            image->setPartitions({partition});
            break;
        }
        case HFSBuildOptions::ImageKind::BareVolume: {
            // The new volume starts at byte 0 of the file; its length stays 0.
            std::shared_ptr<HFSPartition> partition =
                HFSPartition::partitionWithDiskImage(image, 0, 0, sourceURL, options, error);
            if (!partition) {
                return nullptr;
            }
            image->setPartitions({partition});
            break;
        }
    }
    if (!checkAndPutInPlace(image->fileHandle_, temporary, *target, targetExisted, options, error)) {
        return nullptr;
    }
    return image;
}

}  // namespace hfs
