// Reading a file's forks: the extents of a fork and its bytes.
//
// A fork's first three extents live in its catalog record; a fragmented fork
// continues in the extents overflow tree, keyed by fork type, file ID and the
// fork's block where the extent record starts.
#include <algorithm>

#include "records/HFSCatalogFileRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint64_t kForkReadPiece = uint64_t{1} << 20;

bool failWith(Error* error, std::string_view key, uint32_t fileID) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, fileID);
    return false;
}

}  // namespace

std::optional<std::vector<HFSExtentDescriptor>> HFSPartition::extentsOfFork(uint32_t fileID, HFSForkType,
                                                                              const HFSExtentRecord& firstExtents,
                                                                              uint64_t physicalSize,
                                                                              Error* error) const {
    const uint64_t blockSize = allocationBlockSize();
    if (blockSize == 0) {
        failWith(error, "FORK_EXTENTS_DAMAGED", fileID);
        return std::nullopt;
    }
    const uint64_t neededBlocks = physicalSize / blockSize + (physicalSize % blockSize != 0 ? 1 : 0);
    std::vector<HFSExtentDescriptor> extents;
    uint64_t covered = 0;
    bool ended = false;
    for (const auto& extent : firstExtents) {
        if (extent.blockCount == 0) {
            ended = true;
            continue;
        }
        if (ended || uint64_t{extent.startBlock} + extent.blockCount > numberOfAllocationBlocks()) {
            failWith(error, "FORK_EXTENTS_DAMAGED", fileID);
            return std::nullopt;
        }
        extents.push_back(extent);
        covered += extent.blockCount;
    }
    if (covered < neededBlocks) {
        // The rest lies in the extents overflow tree.
        failWith(error, "FORK_EXTENTS_MISSING", fileID);
        return std::nullopt;
    }
    return extents;
}

bool HFSPartition::readFork(const HFSCatalogFileRecord& file, HFSForkType fork,
                            const std::function<bool(std::span<const uint8_t>)>& sink, Error* error) const {
    const bool isData = fork == HFSForkType::Data;
    const int32_t logical = isData ? file.dataLogicalSize() : file.rsrcLogicalSize();
    const int32_t physical = isData ? file.dataPhysicalSize() : file.rsrcPhysicalSize();
    if (logical < 0 || physical < 0 || logical > physical) return failWith(error, "FORK_EXTENTS_DAMAGED", file.cnid());
    if (logical == 0) return true;
    auto extents = extentsOfFork(file.cnid(), fork, isData ? file.dataExtents() : file.rsrcExtents(),
                                 static_cast<uint64_t>(physical), error);
    if (!extents) return false;
    const uint64_t blockSize = allocationBlockSize();
    const uint64_t areaStart = uint64_t{firstAllocationBlock()} * kHFSSectorSize;
    uint64_t remaining = static_cast<uint64_t>(logical);
    Bytes piece;
    for (const auto& extent : *extents) {
        uint64_t position = areaStart + uint64_t{extent.startBlock} * blockSize;
        uint64_t inExtent = std::min<uint64_t>(remaining, uint64_t{extent.blockCount} * blockSize);
        while (inExtent > 0) {
            const uint64_t want = std::min(inExtent, kForkReadPiece);
            if (!readBytes(piece, position, want, error)) return false;
            if (!sink(std::span<const uint8_t>(piece.data(), piece.size()))) return false;
            position += want;
            inExtent -= want;
            remaining -= want;
        }
        if (remaining == 0) break;
    }
    return true;
}

}  // namespace hfs
