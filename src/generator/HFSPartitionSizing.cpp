// Allocation block sizing: the block size, the block count and the catalog
// file's size of a new volume, chosen once the scan has made every leaf node.
//
// The allocation area at block size b holds, in whole blocks: the extents
// file, the catalog file (the leaves the scan made, the index levels above
// them, the header and map nodes, and spare nodes for the free space), every
// fork of every file (an empty fork takes nothing), the free space asked for
// and the last block, which no extent may include. The fork totals at all
// seven block sizes come from one pass over the forks the scan recorded
// (HFSForkTotals), so they count exactly what the data writer will copy,
// symbolic link texts included; sizes above 32 KiB come from the long forks'
// lengths. The first block size that fits wins (HFSChooseVolumeGeometry): 512
// doubling to 32768, then steps of 512 up to the 32 MiB of a 2 TiB volume. A
// source that fits none, or a volume length that cannot hold it, is refused
// before anything large is written.
#include <deque>

#include "generator/HFSBuildState.h"
#include "generator/HFSVolumeGeometry.h"
#include "host/HostItem.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// Calls `addFork` with the length of both forks of every file at or below `url`
// (a single file counts itself). One walk, whatever the block sizes asked for.
template <typename AddFork>
bool walkForksAtURL(const std::filesystem::path& url, const HostItemOptions& options, AddFork addFork,
                    Error* error) {
    auto root = hostItemAtURL(url, options, error);
    if (!root) return false;
    std::deque<HostItem> pending;
    pending.push_back(std::move(*root));
    while (!pending.empty()) {
        HostItem item = std::move(pending.front());
        pending.pop_front();
        if (item.type != HostItem::Type::Folder) {
            addFork(item.dataFork.length);
            addFork(item.resourceFork.length);
            continue;
        }
        auto children = hostItemsInFolder(item.url, options, error);
        if (!children) return false;
        for (auto& child : *children) pending.push_back(std::move(child));
    }
    return true;
}

void reportRefusal(const HFSGeometryFailure& failure, const HFSVolumeRequest& request,
                   const std::filesystem::path& sourceURL, Error* error) {
    switch (failure.refusal) {
        case HFSGeometryRefusal::VolumeNotWholeSectors:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_SIZE_NOT_SECTORS",
                            HFSFormatExactByteCount(request.volumeBytes));
            return;
        case HFSGeometryRefusal::VolumeTooBig:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_SIZE_TOO_BIG",
                            HFSFormatExactByteCount(request.volumeBytes),
                            HFSFormatExactByteCount(kHFSLargestVolumeBytes));
            return;
        case HFSGeometryRefusal::VolumeTooSmall:
            // With --free the free space asked for is part of what must fit: say so, not that the contents are too big.
            if (request.freeBytes > 0) {
                QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_SIZE_TOO_SMALL_WITH_FREE",
                                sourceURL.string(), HFSFormatByteCount(request.freeBytes),
                                HFSFormatByteCount(request.volumeBytes), HFSFormatExactByteCount(failure.neededBytes));
                return;
            }
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_SIZE_TOO_SMALL", sourceURL.string(),
                            HFSFormatByteCount(request.volumeBytes), HFSFormatExactByteCount(failure.neededBytes));
            return;
        case HFSGeometryRefusal::ContentTooBig:
        case HFSGeometryRefusal::None:
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_TOO_BIG", sourceURL.string(),
                            HFSFormatExactByteCount(failure.neededBytes), HFSFormatExactByteCount(kHFSLargestVolumeBytes));
            return;
    }
}

// A fork shorter than 2 GiB may still take 2 GiB or more in whole blocks
// (blocks of 32 MiB hold 1.97 GiB at most below 2 GiB), which a Mac's signed
// physical length cannot say: such a file is refused, named, before anything
// is written.
bool forksFitBlocksOfFiles(const HFSPartition::BuildState& state, uint32_t blockSize, Error* error) {
    for (const auto& file : state.files) {
        if (HFSForkFitsBlocks(file.dataLength, blockSize) && HFSForkFitsBlocks(file.rsrcLength, blockSize)) continue;
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FORK_TOO_BIG_FOR_BLOCKS %@ %@ %@",
                        state.filePath(file).string(), std::max(file.dataLength, file.rsrcLength), blockSize);
        return false;
    }
    return true;
}

// A line of the build's report when an older Mac cannot mount the volume: the
// command line and the app both show the build's warnings.
void reportMacOSNeeded(uint64_t volumeBytes) {
    switch (HFSMacOSNeededForVolume(volumeBytes)) {
        case HFSMacOSNeeded::AnyVersion:
            return;
        case HFSMacOSNeeded::System75:
            QWLogWarning(QWLocalizedText("VOLUME_NEEDS_SYSTEM_7_5 %@", HFSFormatByteCount(volumeBytes)));
            return;
        case HFSMacOSNeeded::System752:
            QWLogWarning(QWLocalizedText("VOLUME_NEEDS_SYSTEM_7_5_2 %@", HFSFormatByteCount(volumeBytes)));
            return;
    }
}

}  // namespace

bool HFSPartition::getTotalPhysicalSize(uint64_t* totalPhysicalSize, uint64_t blockSize,
                                        const std::filesystem::path& url, Error* error) {
    if (blockSize == 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_BLOCK_SIZE", blockSize);
        return false;
    }
    uint64_t total = 0;
    const HostItemOptions options = buildState_ ? buildState_->hostOptions : HostItemOptions{};
    if (!walkForksAtURL(url, options, [&](uint64_t length) { total += HFSForkEstimate(length, blockSize); },
                        error))
        return false;
    if (totalPhysicalSize != nullptr) *totalPhysicalSize = total;
    return true;
}

uint64_t HFSPartition::paddedSize(uint64_t size) const {
    const uint64_t blockSize = allocationBlockSize();
    return blockSize == 0 ? size : HFSRoundUpToMultiple(size, blockSize);
}

bool HFSPartition::getSize(uint64_t& size, uint64_t leafNodes, Error* error) {
    const uint32_t blockSize = allocationBlockSize() != 0 ? allocationBlockSize() : kHFSSmallestAllocationBlockSize;
    auto layout = HFSCatalogLayoutForLeafNodes(leafNodes, blockSize);
    if (!layout) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_BLOCK_SIZE", blockSize);
        return false;
    }
    size = layout->fileSize();
    return true;
}

bool HFSPartition::calculateAllocationBlockSizeWithLeafNodes(uint64_t leafNodes,
                                                             const std::filesystem::path& sourceURL, Error* error) {
    HFSForkTotals forks;
    if (buildState_) {
        forks = buildState_->forkTotals;  // gathered by the scan from the forks it recorded
    } else if (!walkForksAtURL(sourceURL, HostItemOptions{}, [&](uint64_t length) { forks.addFork(length); },
                               error)) {
        return false;
    }

    HFSVolumeRequest request;
    request.volumeBytes = buildOptions_.volumeSize;
    request.freeBytes = std::max<uint64_t>(buildOptions_.freeSpaceBytes,
                                           forks.logicalBytes() / 100 * buildOptions_.freeSpacePercent +
                                               forks.logicalBytes() % 100 * buildOptions_.freeSpacePercent / 100);
    HFSGeometryFailure failure;
    auto geometry = HFSChooseVolumeGeometry(leafNodes, forks, request, &failure);
    if (!geometry) {
        reportRefusal(failure, request, sourceURL, error);
        return false;
    }
    if (buildState_ && !HFSForkFitsBlocks(forks.longestFork(), geometry->allocationBlockSize) &&
        !forksFitBlocksOfFiles(*buildState_, geometry->allocationBlockSize, error))
        return false;
    setAllocationBlockSize(geometry->allocationBlockSize);
    setNumberOfAllocationBlocks(static_cast<uint16_t>(geometry->numberOfAllocationBlocks));
    setSizeOfCatalogFile(static_cast<uint32_t>(geometry->catalog.fileSize()));
    if (buildState_) buildState_->geometry = *geometry;
    reportMacOSNeeded(geometry->volumeBytes);
    return true;
}

}  // namespace hfs
