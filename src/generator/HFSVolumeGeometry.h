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
//
// Block sizes double from 512 to 32768, which frame volumes up to 2 GiB less
// a sector. Longer volumes (System 7.5 and later mount them) take the
// smallest multiple of 512 that frames them, such as 49664 bytes at 3 GiB.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/HFSStructures.h"

namespace hfs {

inline constexpr uint32_t kHFSGeneratedNodeSize = 512;         // every B-tree we build
inline constexpr uint64_t kHFSMaximumAllocationBlocks = 65535;  // drNmAlBlks is 16 bits
inline constexpr uint32_t kHFSSmallestAllocationBlockSize = 512;
inline constexpr uint32_t kHFSLargestDoubledBlockSize = 32768;  // the last of the doubling sizes
inline constexpr uint32_t kHFSMinimumBTreeNodes = 36;
inline constexpr uint64_t kHFSVolumeBitmapFirstSector = 3;  // drVBMSt
// Candidate allocation block sizes, 512 doubling to 32768.
inline constexpr int kHFSBlockSizeCount = 7;
constexpr uint32_t HFSBlockSizeAtIndex(int index) { return kHFSSmallestAllocationBlockSize << index; }

// x rounded up to a multiple of b (0 stays 0).
constexpr uint64_t HFSRoundUpToMultiple(uint64_t x, uint64_t b) { return x % b == 0 ? x : x - (x % b) + b; }
constexpr uint64_t HFSDivideRoundingUp(uint64_t x, uint64_t d) { return x / d + (x % d != 0 ? 1 : 0); }
// The bytes a fork takes at block size b: whole blocks, exactly as the data
// writer places it (an empty fork takes no block).
constexpr uint64_t HFSForkEstimate(uint64_t length, uint64_t b) { return HFSRoundUpToMultiple(length, b); }

// The longest fork a Mac reads: its logical and physical lengths (filLgLen,
// filPyLen) are signed 32-bit fields, and the physical length is whole blocks.
inline constexpr uint64_t kHFSLargestForkBytes = 2147483647;
constexpr bool HFSForkFitsBlocks(uint64_t length, uint64_t blockSize) {
    return HFSForkEstimate(length, blockSize) <= kHFSLargestForkBytes;
}

// Fork totals at every candidate block size, gathered in one pass over the
// forks. The doubling sizes are summed as the forks come. A size above 32 KiB
// is summed when asked, from the lengths of the forks longer than 32 KiB: a
// shorter fork takes one block at any such size. A volume holds at most 65535
// forks that take blocks, so the lengths of the first 65535 long forks are
// kept, and each one after them counts one block (enough to refuse it).
class HFSForkTotals {
public:
    void addFork(uint64_t length);
    void add(const HFSForkTotals& other);
    // The whole blocks of every fork at `blockSize`: one of the doubling sizes
    // or a multiple of 512 above 32 KiB; 0 for any other size.
    uint64_t atBlockSize(uint64_t blockSize) const;
    uint64_t logicalBytes() const { return logicalBytes_; }
    uint64_t longestFork() const { return longestFork_; }

private:
    void keepLongFork(uint64_t length);

    std::array<uint64_t, kHFSBlockSizeCount> totals_{};
    uint64_t logicalBytes_ = 0;
    uint64_t longestFork_ = 0;
    uint64_t shortForks_ = 0;      // forks of 1 to 32768 bytes
    uint64_t longForkCount_ = 0;   // forks of more than 32768 bytes
    std::vector<uint64_t> longForks_;  // the lengths of the first 65535 of them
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

// The nodes in use plus `spareNodes` free ones, at least 36 in all, a multiple
// of the nodes per allocation block, and map nodes that cover every node of
// the file. Nothing when the tree cannot be numbered in 32 bits.
[[nodiscard]] std::optional<HFSCatalogLayout> HFSCatalogLayoutForLeafNodes(uint64_t leafNodes,
                                                                          uint32_t allocationBlockSize,
                                                                          uint64_t spareNodes = 0);

// Clump sizes as a Mac's formatter chooses them for an HFS volume of
// `volumeSectors` sectors. The catalog and extents files grow by about 1/128
// of the volume, at most what the header node's map record covers (2048
// nodes of 512 bytes), whole allocation blocks, at least one; volumes of at
// most 128 sectors take 4 blocks. Files grow by 4 blocks (one block when 4
// would exceed 1 MiB).
uint32_t HFSBTreeClumpSize(uint64_t volumeSectors, uint32_t blockSize);
uint32_t HFSFileClumpSize(uint32_t blockSize);

// Room to grow. Free catalog nodes: one per 8 KiB of free space, no more
// than half a node per free block, and never fewer than 32. A Mac, the Linux
// kernel and hfsutils insert into the catalog in place: a new file's record
// and thread take about 180 bytes, and the nodes they split are left half
// full, so small files added one by one need about 0.7 nodes each. With this
// many spare nodes, filling the free space with files of 6 KiB or more needs
// no catalog extension, which the Linux kernel handles worst (it neither adds
// map nodes when it extends a tree nor refuses to extend over used blocks). Extents nodes: 36, or up to one clump when
// the free space is at least 64 times that.
inline constexpr uint64_t kHFSMinimumSpareCatalogNodes = 32;
uint64_t HFSSpareCatalogNodes(uint64_t freeBytes, uint64_t freeBlocks);
uint64_t HFSExtentsNodesForVolume(uint32_t blockSize, uint32_t extentsClumpSize, uint64_t freeBytes);

// Where the allocation area of a volume of `volumeBytes` bytes (a multiple of
// 512) lies at `blockSize`: the first allocation block (in sectors) leaves the
// bitmap a checker derives from the whole volume (ceil(floor(S / k) / 4096)
// sectors after sector 3), and is odd when blocks are larger than a sector
// (see HFSVolumeGeometry.cpp); the blocks end before the alternate MDB and the
// last sector. Nothing when the volume has more than 65535 blocks of that
// size, or no room for one block.
struct HFSVolumeFrame {
    uint32_t firstAllocationBlock = 0;
    uint64_t blocks = 0;
};
[[nodiscard]] std::optional<HFSVolumeFrame> HFSFrameForVolumeBytes(uint64_t volumeBytes, uint32_t blockSize);
// The smallest volume length, a multiple of 4096 bytes, whose frame holds
// `blocks` blocks of `blockSize`. A multiple of 4096 lets the Linux kernel
// read the alternate MDB in blocks of up to 4096 bytes. Nothing when no
// length within the 65535-block rule does.
[[nodiscard]] std::optional<uint64_t> HFSSmallestVolumeBytesForBlocks(uint64_t blocks, uint32_t blockSize);

// What a caller asks of the volume's size.
struct HFSVolumeRequest {
    uint64_t volumeBytes = 0;  // the volume's exact length; 0: fitted to the contents
    uint64_t freeBytes = 0;    // free space the volume keeps at least after the contents
};

// What the sizing chooses for a volume.
struct HFSVolumeGeometry {
    uint32_t allocationBlockSize = 0;
    uint32_t numberOfAllocationBlocks = 0;
    uint32_t firstAllocationBlock = 0;  // in sectors
    HFSCatalogLayout catalog;
    uint32_t extentsNodes = 0;
    uint32_t clumpSize = 0;         // drClpSiz
    uint32_t catalogClumpSize = 0;  // drCTClpSiz and the catalog header's clumpSize
    uint32_t extentsClumpSize = 0;  // drXTClpSiz and the extents header's clumpSize
    uint64_t volumeBytes = 0;       // boot blocks to the last sector
    uint64_t contentBlocks = 0;     // the extents file, the catalog file and every fork
    uint64_t extentsFileSize() const { return uint64_t{extentsNodes} * kHFSGeneratedNodeSize; }
    uint64_t imageBytes() const { return volumeBytes; }
    uint64_t freeBlocks() const { return numberOfAllocationBlocks - contentBlocks; }
};

// Why no geometry fits, and the volume length that would.
enum class HFSGeometryRefusal { None, ContentTooBig, VolumeTooSmall, VolumeTooBig, VolumeNotWholeSectors };
struct HFSGeometryFailure {
    HFSGeometryRefusal refusal = HFSGeometryRefusal::None;
    uint64_t neededBytes = 0;
};

// The first block size, doubling from 512 to 32768 and then in steps of 512,
// at which the B-tree files, every fork, the free space asked for and the last
// block (which no extent may include) fit in 65535 blocks of a volume that a
// checker sees within 65535 blocks too. A fitted volume is the smallest such
// length that is a multiple of 4096 and at least 800 KiB, and keeps at least
// 16 KiB (and 16 blocks) free; a volume of a given length takes all of it, at
// the smallest block size that frames it.
[[nodiscard]] std::optional<HFSVolumeGeometry> HFSChooseVolumeGeometry(uint64_t leafNodes,
                                                                       const HFSForkTotals& forks,
                                                                       const HFSVolumeRequest& request,
                                                                       HFSGeometryFailure* failure = nullptr);

// The smallest volume made to fit: 800 KiB, a double-sided floppy disk.
// Smaller HFS volumes are refused by common readers (hfsutils among them).
inline constexpr uint64_t kHFSSmallestVolumeBytes = 819200;
// Free space a fitted volume keeps when none is asked for: a folder or a few
// small files added later must find free blocks (the Linux kernel, growing a
// full catalog on a volume without one, takes blocks other files use).
inline constexpr uint64_t kHFSMinimumFreeBytes = 16384;
inline constexpr uint64_t kHFSMinimumFreeBlocks = 16;

// The longest volume at the doubling sizes: a checker counts floor(S / 64)
// blocks of 32 KiB in a volume of S sectors, which may not exceed 65535. It is
// also the longest volume a Mac mounts before System 7.5.
inline constexpr uint64_t kHFSLargestDoubledVolumeBytes = (kHFSMaximumAllocationBlocks + 1) * 64 * 512 - 512;
// The longest volume: 2 TiB, what System 7.5.2 and later mount; its sectors
// are numbered in 32 bits.
inline constexpr uint64_t kHFSLargestVolumeBytes = uint64_t{1} << 41;

// The smallest block size for a volume longer than the doubling sizes frame:
// ceil(S / 65535) sectors, so that S / k stays within 65535 (the platform's
// checker asks only that floor(S / k) does, which this implies).
constexpr uint64_t HFSSmallestBlockSizeForVolumeBytes(uint64_t volumeBytes) {
    return HFSDivideRoundingUp(volumeBytes / kHFSSectorSize, kHFSMaximumAllocationBlocks) * kHFSSectorSize;
}

// The oldest Mac OS that mounts a volume of `volumeBytes`: any up to 2 GiB
// less a sector (blocks of at most 32 KiB), System 7.5 up to 4 GiB, System
// 7.5.2 (and Mac OS 8 and 9) up to 2 TiB.
enum class HFSMacOSNeeded { AnyVersion, System75, System752 };
HFSMacOSNeeded HFSMacOSNeededForVolume(uint64_t volumeBytes);

}  // namespace hfs
