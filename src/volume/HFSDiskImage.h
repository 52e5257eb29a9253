// One disk image file and the HFS volumes in it.
//
// Opening an image finds its volumes as every reader does
// (HFSFindImageVolumes, diskimage/HFSImageVolumes.h: a DiskCopy 4.2 image, an
// Apple partition map, or one bare volume) and makes one HFSPartition for
// each; what the search skipped is reported. Creating an image makes an empty file open for update; the building
// factory then writes one new volume into it: at offset 0, or inside a
// partitioned disk or a DiskCopy image (HFSBuildOptions::imageKind,
// HFSDiskImageKinds.h).
//
// The image owns its file handle (closed when the image goes away) and its
// partitions; every reader and writer of the image shares the handle's position.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "codec/HFSDiskStructures.h"
#include "diskimage/HFSImageVolumes.h"
#include "generator/HFSBuildOptions.h"
#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

class HFSPartition;
class HFSCatalogLeafRecord;

class HFSDiskImage : public std::enable_shared_from_this<HFSDiskImage> {
public:
    // Opens an existing image read-only and finds its HFS volumes. Null on failure.
    [[nodiscard]] static std::shared_ptr<HFSDiskImage> diskImageWithURL(const std::filesystem::path& url,
                                                                        Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSDiskImage> diskImageWithURL(const std::filesystem::path& url,
                                                                        const HFSImageFindOptions& options,
                                                                        Error* error = nullptr);
    // Creates an empty image file (replacing a file, never a folder), open for update.
    [[nodiscard]] static std::shared_ptr<HFSDiskImage> newDiskImageAtURL(const std::filesystem::path& url,
                                                                         Error* error = nullptr);
    // Creates the image and builds one volume from the host folder or file `sourceURL`.
    //
    // The volume is written to a hidden temporary file beside the target
    // (created exclusively, with the mode a new file gets), checked when
    // options.checkBeforeReplacing asks, synced to the disk when it replaces a
    // file (or options.synchronizeNewImage), and renamed over the target only
    // once the build has succeeded and the check not failed: a failed or
    // cancelled build removes it, an image that failed its check is kept as
    // "NAME (failed check).EXT", and either way whatever was at the target stays
    // as it was. A symbolic link as target is followed and the file it names replaced.
    [[nodiscard]] static std::shared_ptr<HFSDiskImage> newDiskImageAtURL(const std::filesystem::path& url,
                                                                         const std::filesystem::path& sourceURL,
                                                                         Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSDiskImage> newDiskImageAtURL(const std::filesystem::path& url,
                                                                         const std::filesystem::path& sourceURL,
                                                                         const HFSBuildOptions& options,
                                                                         Error* error = nullptr);

    // Where a build writing `url` puts the image: `url` with every symbolic link
    // of its last component followed. Fails with "IMAGE_TARGET_NOT_A_FILE" when an
    // item other than a regular file (folder, device, FIFO, socket) is there,
    // "IMAGE_TARGET_LINK_LOOP" for links without end, and the Cocoa code 518
    // for an empty or relative path. Nothing is changed on disk.
    [[nodiscard]] static std::optional<std::filesystem::path> imageTargetForURL(const std::filesystem::path& url,
                                                                                Error* error = nullptr);

    // Where a build writing `url` keeps an image that failed its check: "NAME
    // (failed check).EXT" beside the file `url` names (its links followed).
    static std::filesystem::path failedCheckURLForURL(const std::filesystem::path& url);

    ~HFSDiskImage();
    HFSDiskImage(const HFSDiskImage&) = delete;
    HFSDiskImage& operator=(const HFSDiskImage&) = delete;

    const std::vector<std::shared_ptr<HFSPartition>>& partitions() const { return partitions_; }
    void setPartitions(const std::vector<std::shared_ptr<HFSPartition>>& partitions) { partitions_ = partitions; }
    const std::shared_ptr<FileHandle>& fileHandle() const { return fileHandle_; }
    const std::filesystem::path& url() const { return url_; }
    // Stores the absolute, lexically normal form of an existing file (the most
    // stable name a path-based host has), any other path as given.
    void setURL(const std::filesystem::path& url);
    void setUrl(const std::filesystem::path& url) { url_ = url; }

    // The items whose parent ID is 1 (the root folder records) of every
    // partition, in partition order. A partition whose catalog cannot be listed
    // is reported and contributes nothing.
    std::vector<std::shared_ptr<HFSCatalogLeafRecord>> rootItems() const;
    // One sentence for each volume the image file ends before: its volume
    // needs the sectors its MDB counts (boot blocks, MDB, bitmap, allocation
    // blocks, the alternate MDB and the last sector) or its partition's length.
    // Such a volume is read as far as the bytes allow.
    std::vector<std::string> shortVolumeNotices() const;

protected:
    HFSDiskImage() = default;

private:
    [[nodiscard]] bool openExisting(const std::filesystem::path& url, const HFSImageFindOptions& options,
                                    Error* error);
    [[nodiscard]] bool openWithoutVolumes(const HFSImageLayout& layout, Error* error);
    void verifyDiskCopyChecksum();
    [[nodiscard]] bool createEmpty(const std::filesystem::path& url, Error* error);

    std::vector<std::shared_ptr<HFSPartition>> partitions_;
    std::shared_ptr<FileHandle> fileHandle_;
    std::filesystem::path url_;
};

}  // namespace hfs
