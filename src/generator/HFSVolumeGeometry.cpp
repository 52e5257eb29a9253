#include "generator/HFSVolumeGeometry.h"

#include <algorithm>
#include <limits>

namespace hfs {

uint32_t HFSMapNodesForTotalNodes(uint64_t totalNodes, uint32_t nodeSize) {
    if (nodeSize <= 256) return 0;
    uint64_t mapBytes = HFSDivideRoundingUp(totalNodes, 8);
    uint64_t headerMapBytes = nodeSize - 256;  // from byte 248 to the offset table's 4 entries
    if (mapBytes <= headerMapBytes) return 0;
    uint64_t nodeMapBytes = nodeSize - 20;  // from byte 14 to the offset table, 2 bytes spare
    return static_cast<uint32_t>(HFSDivideRoundingUp(mapBytes - headerMapBytes, nodeMapBytes));
}

std::optional<HFSCatalogLayout> HFSCatalogLayoutForLeafNodes(uint64_t leafNodes, uint32_t allocationBlockSize) {
    const uint32_t nodeSize = kHFSGeneratedNodeSize;
    if (allocationBlockSize < nodeSize || allocationBlockSize % nodeSize != 0) return std::nullopt;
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
    uint64_t total = HFSRoundUpToMultiple(std::max<uint64_t>(used, kHFSMinimumBTreeNodes), nodesPerBlock);
    uint64_t mapNodes = HFSMapNodesForTotalNodes(total, nodeSize);
    // More nodes may need more map nodes; the count only grows, so this ends.
    while (used + mapNodes > total) {
        total = HFSRoundUpToMultiple(used + mapNodes, nodesPerBlock);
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

uint32_t HFSFirstAllocationBlockForVolume(uint64_t blocks, uint32_t blockSize) {
    const uint64_t k = blockSize / kHFSSectorSize;
    uint64_t bitmapBytes = HFSDivideRoundingUp(blocks, 8);
    uint64_t first = kHFSVolumeBitmapFirstSector + HFSDivideRoundingUp(bitmapBytes, kHFSSectorSize);
    for (;;) {
        uint64_t sectors = first + blocks * k + 2;  // alternate MDB and last sector
        uint64_t deviceBlocks = sectors / k;
        uint64_t bitmapSectors = HFSDivideRoundingUp(deviceBlocks, 4096);
        if (first >= kHFSVolumeBitmapFirstSector + bitmapSectors) break;
        first = kHFSVolumeBitmapFirstSector + bitmapSectors;
    }
    return static_cast<uint32_t>(first);
}

uint64_t HFSDeviceBlocksForVolume(uint64_t blocks, uint32_t blockSize) {
    const uint64_t k = blockSize / kHFSSectorSize;
    uint64_t sectors = HFSFirstAllocationBlockForVolume(blocks, blockSize) + blocks * k + 2;
    return sectors / k;
}

namespace {

// The fewest blocks of `blockSize` bytes that make an image of at least 800 KiB.
uint64_t smallestVolumeBlocks(uint32_t blockSize) {
    uint64_t blocks = 1;
    for (;;) {
        const uint64_t fixed = uint64_t{HFSFirstAllocationBlockForVolume(blocks, blockSize)} * kHFSSectorSize +
                               2 * kHFSSectorSize;
        const uint64_t wanted = kHFSSmallestVolumeBytes > fixed
                                    ? HFSDivideRoundingUp(kHFSSmallestVolumeBytes - fixed, blockSize)
                                    : 1;
        if (wanted <= blocks) return blocks;
        blocks = wanted;
    }
}

}  // namespace

uint64_t HFSEstimateSlack(uint64_t items) {
    uint64_t n = std::max<uint64_t>(items, 1);
    return 1224 * n + 65536 - (65536 % (512 * n));
}

uint64_t HFSEstimateBytes(uint64_t catalogBytes, uint64_t items, uint64_t forkTotal, uint64_t blockSize) {
    return HFSRoundUpWithSlack(catalogBytes, blockSize) + HFSRoundUpWithSlack(HFSEstimateSlack(items), blockSize) +
           HFSRoundUpWithSlack(kHFSExtentsFileEstimate, blockSize) + forkTotal;
}

std::optional<HFSVolumeGeometry> HFSChooseVolumeGeometry(uint64_t leafNodes, uint64_t items,
                                                         const HFSForkTotals& forks, uint64_t* neededBytes) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        const uint32_t b = HFSBlockSizeAtIndex(i);
        auto catalog = HFSCatalogLayoutForLeafNodes(leafNodes, b);
        if (!catalog) return std::nullopt;
        uint64_t estimate = HFSEstimateBytes(catalog->fileSize(), items, forks.atBlockSize(b), b);
        if (neededBytes != nullptr) *neededBytes = estimate;
        uint64_t blocks = estimate / b;
        if (blocks > kHFSMaximumAllocationBlocks) continue;
        // The checker counts the blocks of the whole image (the bitmap, both
        // MDBs and the last sector included): those must fit 16 bits as well.
        if (HFSDeviceBlocksForVolume(blocks, b) > kHFSMaximumAllocationBlocks) continue;
        blocks = std::max(blocks, smallestVolumeBlocks(b));
        HFSVolumeGeometry geometry;
        geometry.allocationBlockSize = b;
        geometry.numberOfAllocationBlocks = static_cast<uint32_t>(blocks);
        geometry.firstAllocationBlock = HFSFirstAllocationBlockForVolume(blocks, b);
        geometry.catalog = *catalog;
        geometry.estimateBytes = estimate;
        return geometry;
    }
    return std::nullopt;
}

}  // namespace hfs
