// The generation driver: a complete HFS volume from a host folder (or file),
// written as a bare volume at the partition's offset (0, or inside a
// partitioned disk or a DiskCopy image: diskimage/HFSDiskImageKinds.h).
//
// Layout of a generated volume (sectors of 512 bytes, F = drAlBlSt):
//   sectors 0-1         boot blocks: zero, or a blessed System file's 'boot' 1
//                       (HFSPartitionBlessing.cpp)
//   sector 2            MDB (162 bytes, then zeros)
//   sector 3 ..         volume bitmap, ceil(drNmAlBlks / 8) bytes, zero to F
//   F ..                allocation blocks: extents file, catalog file, forks, free blocks
//   second-to-last      alternate MDB, the same 512 bytes as sector 2
//   last                zero
//   up to 7 sectors   zero: a fitted volume is a multiple of 4096 bytes long
// A checker finds the alternate MDB by the image's length and judges the
// geometry by it; the Linux kernel reads that sector in blocks of up to 4096
// bytes, and finds it only when the length is a multiple of its block.
//
// The volume is marked cleanly unmounted (drAtrb 0x0100): nobody has mounted
// it yet, and without the bit systems mount it read-only or check it first.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "btree/HFSCatalogNode.h"
#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSVolumeGeometry.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "host/HostItem.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint64_t kBootBlocksSize = 1024;

bool sourceIsReachable(const std::filesystem::path& url, Error* error) {
    struct stat st {};
    if (::lstat(url.c_str(), &st) == 0) return true;
    int err = errno;
    QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", url.string(), std::strerror(err));
    return false;
}

// The MDB at byte 1024, the zero fill from the end `areaEnd` of the
// allocation area to the alternate MDB in the second-to-last sector of the
// volume (which ends at `volumeEnd`), and the last sector. The zero fill
// extends the file, so the blocks no stage used read back as zero without
// being written.
bool writeMDBs(const HFSPartition& partition, FileHandle& handle, uint64_t areaEnd, uint64_t volumeEnd,
               Error* error) {
    const Bytes mdb = HFSSerialization::dataFromMDB(partition.masterDirectoryBlock());
    handle.seekToFileOffset(partition.offset() + kHFSMDBOffset);
    handle.writeData(mdb);
    if (handle.seekToEndOfFile() > areaEnd || volumeEnd < areaEnd + 2 * kHFSSectorSize) {
        // The stages wrote past the allocation area: the alternate MDB would be misplaced.
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_FULL", handle.path().string(),
                        partition.numberOfAllocationBlocks());
        return false;
    }
    const uint64_t end = volumeEnd - 2 * kHFSSectorSize;
    handle.truncateFileAtOffset(end);
    handle.seekToFileOffset(end);
    handle.writeData(mdb);
    handle.writeZeros(kHFSSectorSize);
    handle.synchronizeFile();
    return true;
}

// A length as a person reads it, rounded up: "700 KB", "92 MB", "3 GB" (powers of 1024).
std::string approximateSize(uint64_t bytes) {
    constexpr uint64_t kK = 1024, kM = kK * 1024, kG = kM * 1024;
    if (bytes >= 10 * kG) return QWLocalizedText("SIZE_GB %@", HFSDivideRoundingUp(bytes, kG));
    if (bytes >= kM) return QWLocalizedText("SIZE_MB %@", HFSDivideRoundingUp(bytes, kM));
    return QWLocalizedText("SIZE_KB %@", HFSDivideRoundingUp(bytes, kK));
}

// A write that found the disk full (or the file size limit reached) says how
// much room the whole image needs, once the sizing has chosen the geometry.
// Whichever stage's write failed, the failure leaves generateFromURL through this.
class ImageSizeOnWriteFailure {
public:
    ImageSizeOnWriteFailure(const HFSPartition& partition, Error* error) : partition_(partition), error_(error) {}
    ~ImageSizeOnWriteFailure() {
        if (succeeded_ || error_ == nullptr || error_->domain != NSPOSIXErrorDomain) return;
        if (error_->code != ENOSPC && error_->code != EFBIG && error_->code != EDQUOT) return;
        if (partition_.numberOfAllocationBlocks() == 0 || partition_.allocationBlockSize() == 0) return;
        const uint64_t length = uint64_t{partition_.firstAllocationBlock()} * kHFSSectorSize +
                                uint64_t{partition_.allocationBlockSize()} * partition_.numberOfAllocationBlocks() +
                                2 * kHFSSectorSize;
        error_->description = QWLocalizedText("IMAGE_NEEDS_SPACE %@ %@", error_->description, approximateSize(length));
    }
    ImageSizeOnWriteFailure(const ImageSizeOnWriteFailure&) = delete;
    ImageSizeOnWriteFailure& operator=(const ImageSizeOnWriteFailure&) = delete;
    void succeeded() { succeeded_ = true; }

private:
    const HFSPartition& partition_;
    Error* error_;
    bool succeeded_ = false;
};

}  // namespace

bool HFSPartition::generateFromURL(const std::filesystem::path& url, Error* error) {
    if (url.empty() || url.is_relative()) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileReadUnsupportedSchemeError, "");
        return false;
    }
    if (!sourceIsReachable(url, error)) return false;
    auto image = diskImage();
    if (!image || !image->fileHandle()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        return false;
    }
    auto nameEncoding = HFSNameEncoding::usableEncodingNamed(buildOptions_.nameEncoding, error);
    if (!nameEncoding) return false;
    // Every name of the build, and converted text, in the chosen encoding.
    HFSNameEncodingScope nameEncodingScope(*nameEncoding);
    HFSReferenceDateScope referenceDate;
    buildState_ = std::make_shared<BuildState>();
    ImageSizeOnWriteFailure sizeOnFailure(*this, error);
    // A damaged sidecar is reported once per build, not once per pass.
    HostSidecarWarningScope sidecarWarnings;
    auto hostOptions = HostItemOptions::optionsWithTypeMapFile(
        buildOptions_.decodeMacFiles, buildOptions_.convertText, buildOptions_.typeMapFile, error);
    if (!hostOptions) return false;
    buildState_->hostOptions = std::move(*hostOptions);
    buildState_->hostOptions.excludePatterns = buildOptions_.excludePatterns;
    buildState_->hostOptions.includeAll = buildOptions_.includeAll;
    buildState_->hostOptions.followLinks = buildOptions_.followLinks;
    buildState_->hostOptions.sniffText = buildOptions_.sniffText;
    buildState_->hostOptions.sourceRoots = {url};
    for (const auto& source : buildOptions_.additionalSources) buildState_->hostOptions.sourceRoots.push_back(source);
    FileHandle& handle = *image->fileHandle();
    // One image as the only source: its volume is copied, every item keeping its ID.
    // (An MFS floppy is asked about first: a DiskCopy image of one has a disk the HFS side counts as a volume.)
    if (buildOptions_.additionalSources.empty() && HFSIsMFSImage(url)) {
        // An MFS floppy's files, flat in the new volume's root folder.
        buildState_->source = HFSMFSItemSource(url, error);
        if (!buildState_->source) return false;
    } else if (buildOptions_.additionalSources.empty() && HFSIsVolumeImage(url)) {
        buildState_->source = HFSVolumeItemSource(url, buildOptions_.sourcePartition, buildState_->unreadable, error);
        if (!buildState_->source) return false;
    }
    try {
        handle.seekToFileOffset(offset());
        handle.writeZeros(kBootBlocksSize);

        if (!generateCatalogNodesForURL(url, error)) return false;
        buildState_->source->listingsDone();
        // What the folder listings held (most of it for a folder of tens of
        // thousands of entries) goes back to the system before the copy makes
        // its read-ahead buffer: the two never need to be resident at once.
        ::malloc_trim(0);

        // The bitmap, and an allocation area that leaves room for the bitmap a
        // checker derives from the size of the whole image.
        const uint64_t blocks = numberOfAllocationBlocks();
        volumeBitMap_.assign(HFSDivideRoundingUp(blocks, 8), 0);
        setFirstAllocationBlock(static_cast<uint16_t>(buildState_->geometry.firstAllocationBlock));
        buildState_->setAllocationAreaStart(offset() + uint64_t{firstAllocationBlock()} * kHFSSectorSize);

        if (!writeExtentsFileForURL(url, error)) return false;
        if (!writeCatalogFileForURL(url, error)) return false;

        handle.seekToFileOffset(offset() + uint64_t{firstVBMBlock()} * kHFSSectorSize);
        handle.writeData(volumeBitMap_);
        if (!readBackRootFolder(error)) return false;
        if (const HFSSourceVolume* volume = buildState_->source ? buildState_->source->volume() : nullptr) {
            keepVolumeFields(*volume);
            handle.seekToFileOffset(offset());
            handle.writeData(volume->bootBlocks);
        } else if (!blessSystemFolder(url, error)) {
            return false;
        }
        // The catalog is on disk and read back: the build's leaf nodes can go.
        buildState_->leaves = HFSLeafNodeBuffer();

        setClumpSize(buildState_->geometry.clumpSize);
        setUnmounted(true);
        const uint64_t areaEnd = buildState_->allocationAreaStart() + uint64_t{allocationBlockSize()} * blocks;
        if (!writeMDBs(*this, handle, areaEnd, offset() + buildState_->geometry.volumeBytes, error)) return false;
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    } catch (const std::filesystem::filesystem_error& e) {
        QWGenerateError(error, NSPOSIXErrorDomain, e.code().value(), "%@: %@", e.path1().string(), e.code().message());
        return false;
    } catch (const std::bad_alloc&) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "OUT_OF_MEMORY");
        return false;
    } catch (const BuildState::BuildCancelled&) {
        buildState_.reset();
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BUILD_CANCELLED");
        return false;
    } catch (const std::exception& e) {
        // A broken invariant of the catalog's packing: a fault of ours, reported, never a crash.
        buildState_.reset();
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BUILD_INTERNAL_ERROR", e.what());
        return false;
    }
    buildState_.reset();
    sizeOnFailure.succeeded();
    return true;
}

void HFSPartition::keepVolumeFields(const HFSSourceVolume& volume) {
    const HFSMasterDirectoryBlock& source = volume.mdb;
    masterDirectoryBlock_.drCrDate = source.drCrDate;
    masterDirectoryBlock_.drLsMod = source.drLsMod;
    masterDirectoryBlock_.drVolBkUp = source.drVolBkUp;
    masterDirectoryBlock_.drVSeqNum = source.drVSeqNum;
    masterDirectoryBlock_.drWrCnt = source.drWrCnt;
    for (size_t i = 0; i < 8; ++i) masterDirectoryBlock_.drFndrInfo[i] = source.drFndrInfo[i];
    // The attributes a volume keeps of itself: software lock and reused IDs.
    // Unmounted is set below; bad blocks spared and inconsistent describe the
    // old volume's blocks and state, not the copy.
    constexpr uint16_t kKeptAttributes = 0x8000 | 0x1000;
    masterDirectoryBlock_.drAtrb = static_cast<uint16_t>((masterDirectoryBlock_.drAtrb & ~kKeptAttributes) |
                                                         (source.drAtrb & kKeptAttributes));
}

bool HFSPartition::readBackRootFolder(Error* error) {
    auto rootNode = rootCatalogNode();
    if (!rootNode) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileWriteUnknownError, "");
        return false;
    }
    uint16_t folders = 0, files = 0;
    if (buildState_ && !buildState_->folders.empty()) {
        // A build knows the root folder's record and what it holds: reading
        // them back would decode every node above the root's entries.
        HFSCatalogKey key{};
        if (!HFSSerialization::loadCatalogKey(key, buildState_->leaves.record(buildState_->folders.front().record),
                                              error))
            return false;
        setVolumeName(HFSNameFromBuffer(key.nodeName));
        for (const BuildState::Folder& folder : buildState_->folders)
            if (folder.parentID == kHFSRootFolderID) ++folders;
        for (const BuildState::File& file : buildState_->files)
            if (file.folder == 0) ++files;
        setNumberOfFoldersInRootFolder(folders);
        setNumberOfFilesInRootFolder(files);
        return true;
    }
    auto roots = rootNode->childrenOfDirectoryWithID(kHFSRootParentID, error);
    if (!roots) return false;
    if (roots->empty()) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileWriteUnknownError, "");
        return false;
    }
    const auto& root = roots->front();
    setVolumeName(root->name());
    auto children = root->children();
    if (!children) {
        QWGenerateError(error, NSCocoaErrorDomain, NSFileWriteUnknownError, "");
        return false;
    }
    for (const auto& child : *children) {
        if (std::dynamic_pointer_cast<HFSCatalogFolderRecord>(child)) ++folders;
        else if (std::dynamic_pointer_cast<HFSCatalogFileRecord>(child)) ++files;
    }
    setNumberOfFoldersInRootFolder(folders);
    setNumberOfFilesInRootFolder(files);
    return true;
}

}  // namespace hfs
