#include "generator/HFSVolumeGeometry.h"

#include <algorithm>
#include <limits>

namespace hfs {

void HFSForkTotals::addFork(uint64_t length) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) totals_[i] += HFSForkEstimate(length, HFSBlockSizeAtIndex(i));
    logicalBytes_ += length;
    longestFork_ = std::max(longestFork_, length);
    if (length == 0) return;
    if (length <= kHFSLargestDoubledBlockSize) {
        ++shortForks_;
        return;
    }
    keepLongFork(length);
}

void HFSForkTotals::keepLongFork(uint64_t length) {
    ++longForkCount_;
    if (longForks_.size() < kHFSMaximumAllocationBlocks) longForks_.push_back(length);
}

void HFSForkTotals::add(const HFSForkTotals& other) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) totals_[i] += other.totals_[i];
    logicalBytes_ += other.logicalBytes_;
    longestFork_ = std::max(longestFork_, other.longestFork_);
    shortForks_ += other.shortForks_;
    for (uint64_t length : other.longForks_) keepLongFork(length);
    // Long forks the other one counted without keeping stay counted.
    longForkCount_ += other.longForkCount_ - other.longForks_.size();
}

uint64_t HFSForkTotals::atBlockSize(uint64_t blockSize) const {
    for (int i = 0; i < kHFSBlockSizeCount; ++i)
        if (HFSBlockSizeAtIndex(i) == blockSize) return totals_[i];
    if (blockSize <= kHFSLargestDoubledBlockSize || blockSize % kHFSSectorSize != 0) return 0;
    uint64_t total = (shortForks_ + (longForkCount_ - longForks_.size())) * blockSize;
    for (uint64_t length : longForks_) total += HFSForkEstimate(length, blockSize);
    return total;
}

uint32_t HFSMapNodesForTotalNodes(uint64_t totalNodes, uint32_t nodeSize) {
    if (nodeSize <= 256) return 0;
    uint64_t mapBytes = HFSDivideRoundingUp(totalNodes, 8);
    uint64_t headerMapBytes = HFSHeaderMapRecordSize(static_cast<uint16_t>(nodeSize));
    if (mapBytes <= headerMapBytes) return 0;
    uint64_t nodeMapBytes = HFSMapNodeRecordSize(static_cast<uint16_t>(nodeSize));
    return static_cast<uint32_t>(HFSDivideRoundingUp(mapBytes - headerMapBytes, nodeMapBytes));
}

std::optional<HFSCatalogLayout> HFSCatalogLayoutForLeafNodes(uint64_t leafNodes, uint32_t allocationBlockSize,
                                                            uint64_t spareNodes) {
    const uint32_t nodeSize = kHFSGeneratedNodeSize;
    if (allocationBlockSize < nodeSize || allocationBlockSize % nodeSize != 0) return std::nullopt;
    if (spareNodes > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const uint64_t nodesPerBlock = allocationBlockSize / nodeSize;
    HFSCatalogLayout layout;
    uint64_t leaves = std::max<uint64_t>(leafNodes, 1);
    uint64_t indexNodes = 0;
    uint16_t depth = 1;
    // Index levels exactly as the writer makes them: nodes of 11 records, level
    // by level, until one node (the root) is left.
    for (uint64_t level = leaves; level > 1; ++depth) {
        level = HFSDivideRoundingUp(level, HFSIndexRecordsPerNode(nodeSize));
        indexNodes += level;
    }
    uint64_t used = 1 + leaves + indexNodes;
    uint64_t total = HFSRoundUpToMultiple(std::max<uint64_t>(used + spareNodes, kHFSMinimumBTreeNodes), nodesPerBlock);
    uint64_t mapNodes = HFSMapNodesForTotalNodes(total, nodeSize);
    // More nodes may need more map nodes; the count only grows, so this ends.
    while (used + mapNodes + spareNodes > total) {
        total = HFSRoundUpToMultiple(used + mapNodes + spareNodes, nodesPerBlock);
        mapNodes = HFSMapNodesForTotalNodes(total, nodeSize);
    }
    if (total > std::numeric_limits<uint32_t>::max() / nodeSize) return std::nullopt;
    layout.leafNodes = static_cast<uint32_t>(leaves);
    layout.indexNodes = static_cast<uint32_t>(indexNodes);
    layout.usedNodes = static_cast<uint32_t>(used);
    layout.mapNodes = static_cast<uint32_t>(mapNodes);
    layout.totalNodes = static_cast<uint32_t>(total);
    layout.treeDepth = depth;
    return layout;
}

uint32_t HFSBTreeClumpSize(uint64_t volumeSectors, uint32_t blockSize) {
    const uint64_t sectorsPerBlock = std::max<uint64_t>(blockSize / kHFSSectorSize, 1);
    // What the header node's map record covers: 2048 nodes of one sector.
    const uint64_t largest = 8 * (kHFSGeneratedNodeSize - 256) * (kHFSGeneratedNodeSize / kHFSSectorSize);
    uint64_t sectors = 0;
    if (sectorsPerBlock >= largest) sectors = sectorsPerBlock;
    else if (volumeSectors > 128) sectors = std::min(volumeSectors / 128, largest);
    else sectors = 4 * sectorsPerBlock;
    sectors = std::max(sectors / sectorsPerBlock * sectorsPerBlock, sectorsPerBlock);
    return static_cast<uint32_t>(sectors * kHFSSectorSize);
}

uint32_t HFSFileClumpSize(uint32_t blockSize) {
    return uint64_t{blockSize} * 4 > (uint64_t{1} << 20) ? blockSize : blockSize * 4;
}

uint64_t HFSSpareCatalogNodes(uint64_t freeBytes, uint64_t freeBlocks) {
    return std::max(kHFSMinimumSpareCatalogNodes, std::min(freeBytes / 8192, freeBlocks / 2));
}

uint64_t HFSExtentsNodesForVolume(uint32_t blockSize, uint32_t extentsClumpSize, uint64_t freeBytes) {
    const uint64_t nodesPerBlock = std::max<uint64_t>(blockSize / kHFSGeneratedNodeSize, 1);
    const uint64_t clumpNodes = std::min<uint64_t>(extentsClumpSize, freeBytes / 64) / kHFSGeneratedNodeSize;
    return HFSRoundUpToMultiple(std::max<uint64_t>({clumpNodes, kHFSMinimumBTreeNodes, nodesPerBlock}),
                                nodesPerBlock);
}

std::optional<HFSVolumeFrame> HFSFrameForVolumeBytes(uint64_t volumeBytes, uint32_t blockSize) {
    if (blockSize < kHFSSectorSize || blockSize % kHFSSectorSize != 0 || volumeBytes % kHFSSectorSize != 0)
        return std::nullopt;
    const uint64_t sectors = volumeBytes / kHFSSectorSize;
    const uint64_t k = blockSize / kHFSSectorSize;
    const uint64_t deviceBlocks = sectors / k;
    if (deviceBlocks > kHFSMaximumAllocationBlocks) return std::nullopt;
    if (blockSize > kHFSLargestDoubledBlockSize && blockSize < HFSSmallestBlockSizeForVolumeBytes(volumeBytes))
        return std::nullopt;
    uint64_t first = kHFSVolumeBitmapFirstSector + HFSDivideRoundingUp(deviceBlocks, 4096);
    // The Linux kernel reads a volume in blocks of the largest power of two
    // (up to 4096) dividing both the block size and drAlBlSt x 512. A block of
    // 1024 bytes or more holds the MDB (sector 2) and the bitmap's first
    // sector (3) together, and the driver, writing the bitmap back while it
    // holds the MDB's buffer locked, then waits for itself forever. An odd
    // drAlBlSt keeps its blocks at 512 bytes.
    if (k > 1 && first % 2 == 0) ++first;
    if (sectors < first + 2 + k) return std::nullopt;
    HFSVolumeFrame frame;
    frame.firstAllocationBlock = static_cast<uint32_t>(first);
    frame.blocks = (sectors - first - 2) / k;
    return frame;
}

std::optional<uint64_t> HFSSmallestVolumeBytesForBlocks(uint64_t blocks, uint32_t blockSize) {
    if (blocks == 0 || blocks > kHFSMaximumAllocationBlocks || blockSize < kHFSSectorSize) return std::nullopt;
    const uint64_t bitmapSectors = HFSDivideRoundingUp(blocks, 4096);
    uint64_t bytes = HFSRoundUpToMultiple(
        (kHFSVolumeBitmapFirstSector + bitmapSectors + 2) * kHFSSectorSize + blocks * blockSize, 4096);
    // The checker's bitmap counts the blocks of the whole volume, so a longer
    // volume may need one more bitmap sector: a few steps at most.
    for (int step = 0; step < 64; ++step, bytes += 4096) {
        auto frame = HFSFrameForVolumeBytes(bytes, blockSize);
        if (!frame && bytes >= kHFSMaximumAllocationBlocks * blockSize) return std::nullopt;
        if (frame && frame->blocks >= blocks) return bytes;
    }
    return std::nullopt;
}

namespace {

struct Content {
    HFSCatalogLayout catalog;
    uint64_t extentsNodes = 0;
    uint64_t blocks = 0;  // B-tree files and forks
};

std::optional<Content> contentAt(uint64_t leafNodes, const HFSForkTotals& forks, uint32_t b, uint64_t spareNodes,
                                 uint64_t extentsNodes) {
    auto catalog = HFSCatalogLayoutForLeafNodes(leafNodes, b, spareNodes);
    if (!catalog) return std::nullopt;
    Content content;
    content.catalog = *catalog;
    content.extentsNodes = extentsNodes;
    content.blocks = HFSDivideRoundingUp(catalog->fileSize(), b) +
                     HFSDivideRoundingUp(extentsNodes * kHFSGeneratedNodeSize, b) + forks.atBlockSize(b) / b;
    return content;
}

HFSVolumeGeometry geometryFor(uint32_t b, const HFSVolumeFrame& frame, uint64_t volumeBytes, const Content& content) {
    HFSVolumeGeometry geometry;
    geometry.allocationBlockSize = b;
    geometry.numberOfAllocationBlocks = static_cast<uint32_t>(frame.blocks);
    geometry.firstAllocationBlock = frame.firstAllocationBlock;
    geometry.catalog = content.catalog;
    geometry.extentsNodes = static_cast<uint32_t>(content.extentsNodes);
    geometry.volumeBytes = volumeBytes;
    geometry.contentBlocks = content.blocks;
    // A checker allows clumps of at most a quarter of the volume.
    const uint64_t largestClump = std::max<uint64_t>(frame.blocks / 4, 1) * b;
    const uint32_t btreeClump = HFSBTreeClumpSize(volumeBytes / kHFSSectorSize, b);
    geometry.catalogClumpSize = static_cast<uint32_t>(std::min<uint64_t>(btreeClump, largestClump));
    geometry.extentsClumpSize = geometry.catalogClumpSize;
    geometry.clumpSize = static_cast<uint32_t>(std::min<uint64_t>(HFSFileClumpSize(b), largestClump));
    return geometry;
}

// A volume of the given length: all of it, the free space beyond the contents
// sized into spare nodes first.
std::optional<HFSVolumeGeometry> geometryOfLength(uint64_t leafNodes, const HFSForkTotals& forks, uint32_t b,
                                                  const HFSVolumeFrame& frame, uint64_t volumeBytes,
                                                  uint64_t freeBytesWanted) {
    const uint64_t wantedFreeBlocks = HFSDivideRoundingUp(freeBytesWanted, b);
    auto bare = contentAt(leafNodes, forks, b, 0, HFSExtentsNodesForVolume(b, 0, 0));
    if (!bare || bare->blocks + wantedFreeBlocks + 1 > frame.blocks) return std::nullopt;
    const uint64_t freeBlocks = frame.blocks - bare->blocks - 1;
    const uint64_t freeBytes = freeBlocks * b;
    uint64_t spare = HFSSpareCatalogNodes(freeBytes, freeBlocks);
    uint64_t extents = HFSExtentsNodesForVolume(b, HFSBTreeClumpSize(volumeBytes / kHFSSectorSize, b), freeBytes);
    // Spare nodes take some of the free space; give back what the request needs.
    for (;;) {
        auto content = contentAt(leafNodes, forks, b, spare, extents);
        if (!content) return std::nullopt;
        if (content->blocks + wantedFreeBlocks + 1 <= frame.blocks) {
            return geometryFor(b, frame, volumeBytes, *content);
        }
        if (spare == 0 && extents == bare->extentsNodes) return std::nullopt;
        spare /= 2;
        extents = bare->extentsNodes;
    }
}

// The smallest volume that holds the contents and keeps `freeBytes` free.
std::optional<HFSVolumeGeometry> fittedGeometry(uint64_t leafNodes, const HFSForkTotals& forks, uint32_t b,
                                                uint64_t freeBytes, uint64_t fewestFreeBlocks, uint64_t smallestVolume,
                                                uint64_t* neededBytes) {
    const uint64_t freeBlocks = std::max(HFSDivideRoundingUp(freeBytes, b), fewestFreeBlocks);
    const uint64_t spare = HFSSpareCatalogNodes(freeBlocks * b, freeBlocks);
    // The extents clump follows the volume's length, which follows the extents
    // file: a few rounds settle it (the clump only grows with the length).
    uint64_t volumeBytes = 0;
    uint64_t extents = HFSExtentsNodesForVolume(b, 0, 0);
    for (int round = 0; round < 4; ++round) {
        auto content = contentAt(leafNodes, forks, b, spare, extents);
        if (!content) return std::nullopt;
        const uint64_t blocks = content->blocks + freeBlocks + 1;
        if (neededBytes != nullptr) *neededBytes = blocks * b + 16 * kHFSSectorSize;
        auto bytes = HFSSmallestVolumeBytesForBlocks(blocks, b);
        if (!bytes) return std::nullopt;
        volumeBytes = std::max(*bytes, smallestVolume);
        const uint64_t next =
            HFSExtentsNodesForVolume(b, HFSBTreeClumpSize(volumeBytes / kHFSSectorSize, b), freeBlocks * b);
        if (next == extents) {
            auto frame = HFSFrameForVolumeBytes(volumeBytes, b);
            if (!frame) return std::nullopt;
            return geometryFor(b, *frame, volumeBytes, *content);
        }
        extents = next;
    }
    return std::nullopt;
}

// The smallest fitted volume at the first block size that holds the contents:
// the doubling sizes, then the multiples of 512 above 32 KiB. Those are
// searched by halving: the blocks the contents take only shrink as the blocks
// grow, so once a size holds them every larger one does.
std::optional<HFSVolumeGeometry> fittedAtSmallestBlockSize(uint64_t leafNodes, const HFSForkTotals& forks,
                                                           uint64_t freeBytes, uint64_t fewestFreeBlocks,
                                                           uint64_t smallestVolume, uint64_t* neededBytes) {
    auto fitAt = [&](uint64_t blockSize) {
        return fittedGeometry(leafNodes, forks, static_cast<uint32_t>(blockSize), freeBytes, fewestFreeBlocks,
                              smallestVolume, neededBytes);
    };
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        if (auto geometry = fitAt(HFSBlockSizeAtIndex(i))) return geometry;
    }
    uint64_t low = kHFSLargestDoubledBlockSize / kHFSSectorSize + 1;
    uint64_t high = HFSSmallestBlockSizeForVolumeBytes(kHFSLargestVolumeBytes) / kHFSSectorSize;
    auto largest = fitAt(high * kHFSSectorSize);
    if (!largest) return std::nullopt;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (fitAt(middle * kHFSSectorSize)) high = middle;
        else low = middle + 1;
    }
    auto geometry = fitAt(low * kHFSSectorSize);
    if (!geometry || geometry->volumeBytes > kHFSLargestVolumeBytes) {
        if (neededBytes != nullptr && geometry) *neededBytes = geometry->volumeBytes;
        return std::nullopt;
    }
    return geometry;
}

// The smallest block size that frames a volume of `volumeBytes`: the first
// doubling size, or for longer volumes the checker's bound. Nothing when the
// volume cannot hold one block.
std::optional<uint32_t> blockSizeForLength(uint64_t volumeBytes) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        if (HFSFrameForVolumeBytes(volumeBytes, HFSBlockSizeAtIndex(i))) return HFSBlockSizeAtIndex(i);
    }
    if (volumeBytes <= kHFSLargestDoubledVolumeBytes) return std::nullopt;
    const auto blockSize = static_cast<uint32_t>(HFSSmallestBlockSizeForVolumeBytes(volumeBytes));
    if (!HFSFrameForVolumeBytes(volumeBytes, blockSize)) return std::nullopt;
    return blockSize;
}

}  // namespace

std::optional<HFSVolumeGeometry> HFSChooseVolumeGeometry(uint64_t leafNodes, const HFSForkTotals& forks,
                                                         const HFSVolumeRequest& request,
                                                         HFSGeometryFailure* failure) {
    auto refuse = [failure](HFSGeometryRefusal refusal, uint64_t needed) -> std::optional<HFSVolumeGeometry> {
        if (failure != nullptr) *failure = {refusal, needed};
        return std::nullopt;
    };
    const uint64_t size = request.volumeBytes;
    if (size != 0 && size % kHFSSectorSize != 0) return refuse(HFSGeometryRefusal::VolumeNotWholeSectors, 0);
    if (size > kHFSLargestVolumeBytes) return refuse(HFSGeometryRefusal::VolumeTooBig, kHFSLargestVolumeBytes);

    uint64_t needed = 0;
    if (size == 0) {
        auto geometry =
            fittedAtSmallestBlockSize(leafNodes, forks, std::max(request.freeBytes, kHFSMinimumFreeBytes),
                                      kHFSMinimumFreeBlocks, kHFSSmallestVolumeBytes, &needed);
        if (geometry) return geometry;
        return refuse(HFSGeometryRefusal::ContentTooBig, needed);
    }
    // The smallest block size the length allows leaves the most room: larger
    // blocks only round the forks up further.
    const std::optional<uint32_t> blockSize = blockSizeForLength(size);
    if (!blockSize) return refuse(HFSGeometryRefusal::VolumeTooSmall, 0);  // not even one block fits
    auto frame = HFSFrameForVolumeBytes(size, *blockSize);
    auto geometry = geometryOfLength(leafNodes, forks, *blockSize, *frame, size, request.freeBytes);
    if (geometry) return geometry;
    // The length that would do: the smallest fitted volume, without the floor
    // of 800 KiB that a fitted volume keeps for readers' sake.
    auto fit = fittedAtSmallestBlockSize(leafNodes, forks, request.freeBytes, 0, 0, &needed);
    return refuse(HFSGeometryRefusal::VolumeTooSmall, fit ? fit->volumeBytes : needed);
}

HFSMacOSNeeded HFSMacOSNeededForVolume(uint64_t volumeBytes) {
    if (volumeBytes > (uint64_t{4} << 30)) return HFSMacOSNeeded::System752;
    if (volumeBytes > kHFSLargestDoubledVolumeBytes) return HFSMacOSNeeded::System75;
    return HFSMacOSNeeded::AnyVersion;
}

}  // namespace hfs
