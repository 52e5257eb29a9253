// The extents overflow B-tree of a new volume. Every fork and both B-tree
// files are one extent each, so the tree holds no records: a header node and
// free (zero) nodes, at allocation block 0.
//
// Nodes: at least max(k, 36) rounded up to a multiple of k = block size / 512,
// so the file fills whole allocation blocks (36 nodes at 512 to 2048-byte
// blocks, 40 at 4096, 48 at 8192, 64 at 16384 and 32768, one block above);
// a volume with free space gets up to one clump, so that fragmenting forks
// find room. Past 2048 nodes, map nodes follow the header node.
#include <algorithm>

#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSVolumeGeometry.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {

std::optional<Bytes> HFSPartition::newEmptyBTreeWithID(uint64_t treeID, Error* error) {
    const uint32_t blockSize = allocationBlockSize();
    if (treeID != kHFSExtentsTreeID && treeID != kHFSCatalogTreeID) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_TREE_ID");
        return std::nullopt;
    }
    // Blocks smaller than a node would make k zero.
    if (blockSize < kHFSGeneratedNodeSize || blockSize % kHFSGeneratedNodeSize != 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_BLOCK_SIZE", blockSize);
        return std::nullopt;
    }
    const uint64_t nodesPerBlock = blockSize / kHFSGeneratedNodeSize;
    // A build sizes the tree with the volume (spare nodes for the free space);
    // otherwise the smallest tree.
    const uint64_t totalNodes =
        buildState_ && buildState_->geometry.extentsNodes != 0
            ? buildState_->geometry.extentsNodes
            : HFSRoundUpToMultiple(std::max<uint64_t>(nodesPerBlock, kHFSMinimumBTreeNodes), nodesPerBlock);

    std::optional<Bytes> mapNodes;
    auto header = headerDataWithBTreeID(treeID, 0, 0, static_cast<uint32_t>(totalNodes), 1, 0, 0, 0, mapNodes, error);
    if (!header) return std::nullopt;
    Bytes tree(totalNodes * kHFSGeneratedNodeSize, 0);
    std::copy(header->begin(), header->end(), tree.begin());
    // Blocks of more than 1 MiB hold more nodes than the header's map covers
    // (2048): the map nodes follow the header node.
    if (mapNodes) std::copy(mapNodes->begin(), mapNodes->end(), tree.begin() + kHFSGeneratedNodeSize);
    return tree;
}

bool HFSPartition::writeExtentsFileForURL(const std::filesystem::path& /*url*/, Error* error) {
    auto tree = newEmptyBTreeWithID(kHFSExtentsTreeID, error);
    if (!tree) return false;
    const uint32_t blockSize = allocationBlockSize();
    const uint64_t blocks = HFSDivideRoundingUp(tree->size(), blockSize);
    HFSExtentRecord extents{};
    extents[0] = {0, static_cast<uint16_t>(blocks)};
    setExtentsRecordForExtentsFile(extents);
    setSizeOfExtentsFile(static_cast<uint32_t>(tree->size()));
    return BuildState::writeTreeFile(*this, 0, *tree, false, error);
}

}  // namespace hfs
