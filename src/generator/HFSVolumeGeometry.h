// The arithmetic of a new volume's layout: how many nodes the catalog file
// takes, which allocation block size and count the volume gets, and where the
// allocation area starts. Pure functions of counts, so that the rules can be
// tested at their boundaries without building anything.
//
// The rules are those of a strict HFS checker, which judges a bare volume by
// the size of the image file it lies in:
//  - S = the volume's sectors, k = block size / 512. floor(S / k) may not
//    exceed 65535, and the bitmap is sized from floor(S / k) blocks, not from
//    drNmAlBlks: the first allocation block must leave ceil(floor(S / k) / 4096)
//    bitmap sectors after sector 3. S depends on that first block, so it is
//    found by iteration.
//  - A B-tree's map (the header node's 256 bytes, then 492 bytes per map
//    node) must cover every node of the file (totalNodes), not only the nodes
//    in use, and the map node chain must end as soon as it does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "codec/HFSStructures.h"

namespace hfs {

inline constexpr uint32_t kHFSGeneratedNodeSize = 512;         // every B-tree we build
inline constexpr uint64_t kHFSMaximumAllocationBlocks = 65535;  // drNmAlBlks is 16 bits
inline constexpr uint32_t kHFSSmallestAllocationBlockSize = 512;
inline constexpr uint32_t kHFSLargestAllocationBlockSize = 32768;
inline constexpr uint32_t kHFSMinimumBTreeNodes = 36;
inline constexpr uint64_t kHFSVolumeBitmapFirstSector = 3;  // drVBMSt
// Slack the estimate keeps for the empty extents file (18432 to 32768 bytes).
inline constexpr uint64_t kHFSExtentsFileEstimate = 18944;

// Candidate allocation block sizes, 512 doubling to 32768.
inline constexpr int kHFSBlockSizeCount = 7;
constexpr uint32_t HFSBlockSizeAtIndex(int index) { return kHFSSmallestAllocationBlockSize << index; }

// x rounded down to a multiple of b, plus one whole block: the estimate's
// rounding (a size that fills whole blocks counts one block more).
constexpr uint64_t HFSRoundUpWithSlack(uint64_t x, uint64_t b) { return x - (x % b) + b; }
// What the estimate counts for a fork: nothing when it is empty (an empty fork
// takes no block), else the rounding above. Counting a block for every empty
// fork would refuse any source of more than about 20 000 files, whose empty
// resource forks alone would fill 65535 blocks at every block size.
constexpr uint64_t HFSForkEstimate(uint64_t length, uint64_t b) {
    return length == 0 ? 0 : HFSRoundUpWithSlack(length, b);
}
// x rounded up to a multiple of b (0 stays 0).
constexpr uint64_t HFSRoundUpToMultiple(uint64_t x, uint64_t b) { return x % b == 0 ? x : x - (x % b) + b; }
constexpr uint64_t HFSDivideRoundingUp(uint64_t x, uint64_t d) { return x / d + (x % d != 0 ? 1 : 0); }

// Fork totals at every candidate block size, gathered in one pass over the forks.
class HFSForkTotals {
public:
    void addFork(uint64_t length) {
        for (int i = 0; i < kHFSBlockSizeCount; ++i) totals_[i] += HFSForkEstimate(length, HFSBlockSizeAtIndex(i));
        logicalBytes_ += length;
    }
    void add(const HFSForkTotals& other) {
        for (int i = 0; i < kHFSBlockSizeCount; ++i) totals_[i] += other.totals_[i];
        logicalBytes_ += other.logicalBytes_;
    }
    // The total at one of the candidate block sizes; 0 for any other size.
    uint64_t atBlockSize(uint64_t blockSize) const {
        for (int i = 0; i < kHFSBlockSizeCount; ++i)
            if (HFSBlockSizeAtIndex(i) == blockSize) return totals_[i];
        return 0;
    }
    uint64_t logicalBytes() const { return logicalBytes_; }

private:
    std::array<uint64_t, kHFSBlockSizeCount> totals_{};
    uint64_t logicalBytes_ = 0;
};

// Map nodes a B-tree of `totalNodes` nodes needs so that its map covers all of
// them: the header node's map record holds 8 x (N - 256) bits, each map node's
// 8 x (N - 20).
uint32_t HFSMapNodesForTotalNodes(uint64_t totalNodes, uint32_t nodeSize);

// The catalog file as the writer builds it from `leafNodes` leaves.
struct HFSCatalogLayout {
    uint32_t leafNodes = 0;
    uint32_t indexNodes = 0;
    uint32_t usedNodes = 0;  // the header node, the leaves and the index nodes
    uint32_t mapNodes = 0;   // numbered right after the used nodes
    uint32_t totalNodes = 0; // the file's nodes: a whole number of allocation blocks
    uint16_t treeDepth = 0;
    uint64_t fileSize() const { return uint64_t{totalNodes} * kHFSGeneratedNodeSize; }
};

// Index records per index node: 11 for 512-byte nodes (44 bytes of node space each).
constexpr uint32_t HFSIndexRecordsPerNode(uint32_t nodeSize) { return (nodeSize - 16) / 44; }

// At least 36 nodes, a multiple of the nodes per allocation block, and map
// nodes that cover every node of the file. Nothing when the tree cannot be
// numbered in 32 bits.
[[nodiscard]] std::optional<HFSCatalogLayout> HFSCatalogLayoutForLeafNodes(uint64_t leafNodes,
                                                                          uint32_t allocationBlockSize);

// The first allocation block (in sectors) of a volume of `blocks` blocks of
// `blockSize` bytes, followed by the alternate MDB and the last sector: the
// smallest F >= 3 + ceil(ceil(blocks / 8) / 512) that also leaves room for the
// bitmap a checker derives from the whole image.
uint32_t HFSFirstAllocationBlockForVolume(uint64_t blocks, uint32_t blockSize);
// floor(S / k) for that volume: the blocks a checker counts in the image.
uint64_t HFSDeviceBlocksForVolume(uint64_t blocks, uint32_t blockSize);

// What the sizing chooses for a volume.
struct HFSVolumeGeometry {
    uint32_t allocationBlockSize = 0;
    uint32_t numberOfAllocationBlocks = 0;
    uint32_t firstAllocationBlock = 0;  // in sectors
    HFSCatalogLayout catalog;
    uint64_t estimateBytes = 0;         // the allocation area's size
    uint64_t imageBytes() const {
        return uint64_t{firstAllocationBlock} * kHFSSectorSize +
               uint64_t{allocationBlockSize} * numberOfAllocationBlocks + 2 * kHFSSectorSize;
    }
};

// The slack term X of the estimate for n folders and files: 1224 x n plus 65536
// rounded down to a multiple of 512 x n.
uint64_t HFSEstimateSlack(uint64_t items);

// The estimate of the allocation area at block size b: catalog file, slack,
// extents file and the forks, each a whole number of blocks (plus one).
uint64_t HFSEstimateBytes(uint64_t catalogBytes, uint64_t items, uint64_t forkTotal, uint64_t blockSize);

// The first block size, doubling from 512, at which the estimate fits 65535
// blocks and the image a checker sees stays within 65535 blocks. A volume
// smaller than 800 KiB gets more (free) blocks. Nothing when
// even 32768-byte blocks do not do; `neededBytes` then receives the estimate
// at 32768.
[[nodiscard]] std::optional<HFSVolumeGeometry> HFSChooseVolumeGeometry(uint64_t leafNodes, uint64_t items,
                                                                       const HFSForkTotals& forks,
                                                                       uint64_t* neededBytes = nullptr);

// The smallest volume made: 800 KiB, a double-sided floppy disk. Smaller HFS
// volumes are refused by common readers (hfsutils among them).
inline constexpr uint64_t kHFSSmallestVolumeBytes = 819200;

// The largest allocation area a volume can have: 65535 blocks of 32768 bytes.
inline constexpr uint64_t kHFSLargestAllocationArea = kHFSMaximumAllocationBlocks * kHFSLargestAllocationBlockSize;

}  // namespace hfs
