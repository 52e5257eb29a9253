// HFSDiskImage: building a new image from a host folder. Kept apart from the
// reading side so that programs which only read images link without the
// generator.
#include "volume/HFSDiskImage.h"
#include "volume/HFSDiskImageKinds.h"
#include "volume/HFSPartition.h"

namespace hfs {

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
    switch (options.imageKind) {
        case HFSBuildOptions::ImageKind::PartitionedDisk:
            return HFSBuildPartitionedDisk(url, sourceURL, options, error);
        case HFSBuildOptions::ImageKind::DiskCopy:
            if (!options.driverTemplate.empty()) break;
            return HFSBuildDiskCopyImage(url, sourceURL, options, error);
        case HFSBuildOptions::ImageKind::BareVolume:
            break;
    }
    if (!options.driverTemplate.empty()) {
        // Drivers live in partitions: only a partitioned disk can take them.
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_WITHOUT_MAP");
        return nullptr;
    }
    std::shared_ptr<HFSDiskImage> image = newDiskImageAtURL(url, error);
    if (!image) {
        return nullptr;
    }
    // The new volume starts at byte 0 of the file; its length stays 0.
    std::shared_ptr<HFSPartition> partition =
        HFSPartition::partitionWithDiskImage(image, 0, 0, sourceURL, options, error);
    if (!partition) {
        return nullptr;
    }
    image->setPartitions({partition});
    return image;
}

}  // namespace hfs
