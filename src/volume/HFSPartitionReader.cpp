// HFSPartition: reading a volume from its image.
//
// Order of reading: the MDB at volume byte 1024, the volume bitmap right after
// it (sector 3), then for the catalog tree and the extents tree their header
// node (node 0), their allocation map (the header node's map record continued
// by the map node chain) and their root node. The extents tree is read before
// the catalog tree, whose file may continue in extents the overflow tree holds
// (keyed by file ID 4, data fork); the extents file itself lies wholly in the
// three extents of its MDB record.
//
// Every value that decides where to read next is checked first: the
// allocation block size must not be 0, a header node size must hold the
// descriptor, the header record and the offset table, record offsets must lie
// inside their node, extents must name blocks inside the volume bitmap, a map
// node chain must not return to a node it has visited, and a tree may not
// claim more nodes than the volume can hold. A read past the end of a cut
// image says where the image ends ("VOLUME_PAST_IMAGE_END"); an exception of
// the file handle becomes a "%@: %@" error.
//
// A root node that cannot be read does not stop the volume from opening: the
// tree's header and map are sound, its leaves may be too, and HFSCatalogSalvage
// reads what they hold. rootCatalogNode() (rootExtentsNode()) is then null
// while the header counts leaf records; HFSTreeRootDamage says why.
#include <algorithm>
#include <cstdint>
#include <set>

#include "btree/HFSBTreeNode.h"
#include "btree/HFSCatalogNode.h"
#include "btree/HFSExtentsNode.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// The fixed node size a header node is first read with, the smallest there is.
constexpr uint16_t kProvisionalNodeSize = 512;
constexpr uint16_t kLargestNodeSize = 32768;
// The smallest node holds a header node: the descriptor, the header record and
// the four entries of its offset table.
static_assert(kProvisionalNodeSize >= kBTNodeDescriptorSize + kBTHeaderRecSize + 8);

uint16_t tableEntry(std::span<const uint8_t> node, uint64_t fromEnd) {
    BigEndianReader reader(node);
    return node.size() >= fromEnd ? reader.u16(node.size() - fromEnd) : 0;
}

bool failWith(Error* error, std::string_view key) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key);
    return false;
}

}  // namespace

// ---- Raw reads ----------------------------------------------------------------

bool HFSPartition::readBytes(Bytes& out, uint64_t volumeOffset, uint64_t length, Error* error) const {
    std::shared_ptr<HFSDiskImage> image = diskImage();
    if (!image || !image->fileHandle()) {
        return failWith(error, "NO_DISK_IMAGE");
    }
    if (volumeOffset > UINT64_MAX - offset_) {
        return failWith(error, "UNEXPECTED_EOF");
    }
    uint64_t imageEnd = 0;
    try {
        FileHandle& handle = *image->fileHandle();
        imageEnd = handle.seekToEndOfFile();
        handle.seekToFileOffset(offset_ + volumeOffset);
        out = handle.readDataOfLength(static_cast<size_t>(length));
    } catch (const FileHandleException& exception) {
        QWGenerateFileHandleError(error, exception);
        return false;
    }
    if (out.size() < length) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_PAST_IMAGE_END %@ %@",
                        HFSFormatByteCount(imageEnd), HFSFormatByteCount(offset_ + volumeOffset));
        return false;
    }
    return true;
}

bool HFSPartition::readBTreeNode(Bytes& out, uint64_t treeID, uint32_t nodeNumber, uint16_t nodeSize,
                                 Error* error) const {
    uint64_t nodeOffset = 0;
    if (!getOffset(nodeOffset, treeID, nodeNumber, error)) {
        return false;
    }
    return readBytes(out, nodeOffset, nodeSize, error);
}

// ---- The volume ---------------------------------------------------------------

bool HFSPartition::readHFSVolumeWithError(Error* error) {
    Bytes sector;
    if (!readBytes(sector, kHFSMDBOffset, kHFSSectorSize, error)) {
        return false;
    }
    if (!HFSSerialization::loadMDB(masterDirectoryBlock_, sector, error)) {
        return false;
    }
    if (mdbSig() != kHFSSigWord) {
        return failWith(error, "NOT_HFS");
    }
    // Every node and block position is a multiple of the block size.
    if (allocationBlockSize() == 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNUSABLE_BLOCK_SIZE",
                        uint32_t{masterDirectoryBlock_.drAlBlkSiz});
        return false;
    }

    // The bitmap lies in the sectors right after the MDB (drVBMSt is 3 on every
    // HFS volume and is not consulted).
    const uint64_t bitmapLength = (uint64_t{numberOfAllocationBlocks()} + 7) / 8;
    Bytes bitmap;
    if (!readBytes(bitmap, kHFSMDBOffset + kHFSSectorSize, bitmapLength, error)) {
        return false;
    }
    volumeBitMap_ = std::move(bitmap);

    // The extents tree comes first: it may hold further extents of the
    // catalog file, which a catalog grown after formatting often has.
    return loadBTreeWithID(kHFSExtentsTreeID, error) && resolveCatalogFileExtents(error) &&
           loadBTreeWithID(kHFSCatalogTreeID, error);
}

// ---- One B-tree ----------------------------------------------------------------

bool HFSPartition::loadBTreeWithID(uint64_t treeID, Error* error) {
    if (treeID != kHFSCatalogTreeID && treeID != kHFSExtentsTreeID) {
        return failWith(error, "INVALID_TREE_ID");
    }
    const bool catalog = treeID == kHFSCatalogTreeID;
    BTHeaderRec& header = catalog ? catalogHeader_ : extentsHeader_;
    Bytes& map = catalog ? catalogBitMap_ : extentsBitMap_;
    map.clear();
    if (catalog) {
        rootCatalogNode_.reset();
    } else {
        rootExtentsNode_.reset();
    }

    // The header node is located before its own node size is known.
    header.nodeSize = kProvisionalNodeSize;
    Bytes node;
    if (!readBTreeNode(node, treeID, 0, kProvisionalNodeSize, error)) {
        return false;
    }
    BTNodeDescriptor descriptor{};
    if (!HFSSerialization::loadNodeDescriptor(descriptor, node, error)) {
        return false;
    }
    if (descriptor.kind != kBTHeaderNode || descriptor.numRecords < 3) {
        return failWith(error, catalog ? "NO_CATALOG_HEADER" : "NO_EXTENTS_HEADER");
    }
    if (!HFSSerialization::loadBTreeHeader(header, std::span<const uint8_t>(node).subspan(kBTNodeDescriptorSize),
                                           error)) {
        return false;
    }
    // HFS writes 512-byte nodes; other readers take any power of two up to
    // 32 KiB, and so do we. Anything else is a damaged header.
    const uint16_t nodeSize = header.nodeSize;
    if (nodeSize < kProvisionalNodeSize || nodeSize > kLargestNodeSize || (nodeSize & (nodeSize - 1)) != 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "HEADER_NODE_SIZE_DAMAGED", HFSTreeName(treeID),
                        nodeSize);
        return false;
    }
    if (nodeSize != kProvisionalNodeSize && !readBTreeNode(node, treeID, 0, nodeSize, error)) {
        return false;
    }
    if (header.leafRecords == 0) {
        return true;  // an empty tree: no map and no root node
    }

    // Record 2 is the map record; the free-space offset is where it ends.
    const uint16_t mapStart = tableEntry(node, 6);
    const uint16_t mapEnd = tableEntry(node, 8);
    if (mapEnd <= mapStart || !rangeFits(node.size(), mapStart, mapEnd - mapStart)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "HEADER_MAP_DAMAGED", HFSTreeName(treeID));
        return false;
    }
    uint64_t mapLength = 0;
    if (!loadBTreeMap(map, std::span<const uint8_t>(node).subspan(mapStart, mapEnd - mapStart), treeID,
                      descriptor, header, mapLength, error)) {
        return false;
    }
    return loadBTreeRoot(treeID, header.rootNode, error);
}

bool HFSPartition::loadBTreeRoot(uint64_t treeID, uint32_t rootNode, Error* /*error*/) {
    // A damaged root leaves the root null (HFSTreeRootDamage says why): the
    // volume still opens, and what the leaves hold can be salvaged.
    std::shared_ptr<HFSPartition> self = shared_from_this();
    if (treeID == kHFSCatalogTreeID) {
        rootCatalogNode_ = HFSCatalogNode::nodeWithPartition(self, rootNode, nullptr);
    } else {
        rootExtentsNode_ = HFSExtentsNode::nodeWithPartition(self, rootNode, nullptr);
    }
    return true;
}

bool HFSPartition::loadBTreeMap(Bytes& map, std::span<const uint8_t> bytes, uint64_t treeID,
                                const BTNodeDescriptor& headerDescription, const BTHeaderRec& headerRecord,
                                uint64_t& mapLength, Error* error) {
    if (bytes.empty()) {
        return failWith(error, "INVALID_DATA");
    }
    const uint64_t totalNodes = headerRecord.totalNodes;
    // A tree file lies inside the volume, so it has at most this many nodes; the
    // check keeps a damaged count from sizing a huge map.
    const uint64_t nodeSize = std::max<uint64_t>(headerRecord.nodeSize, 1);
    const uint64_t volumeNodes = uint64_t{numberOfAllocationBlocks()} * allocationBlockSize() / nodeSize;
    if (totalNodes > volumeNodes) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_NODE_COUNT", totalNodes);
        return false;
    }
    const uint64_t mapSize = (totalNodes + 7) / 8;
    map.assign(mapSize, 0);
    mapLength = mapSize;
    if (totalNodes <= 8 * uint64_t{bytes.size()}) {
        std::copy_n(bytes.begin(), mapSize, map.begin());
        return true;
    }
    std::copy(bytes.begin(), bytes.end(), map.begin());
    uint64_t remaining = mapSize - bytes.size();
    uint64_t written = bytes.size();

    // The map continues in record 0 of each map node along the forward links.
    std::set<uint32_t> visited{0};
    for (uint32_t link = headerDescription.fLink; link != 0;) {
        if (!visited.insert(link).second) {
            HFSGenerateNodeError(error, treeID, link, "NODE_LOOP");
            return false;
        }
        Bytes node;
        BTNodeDescriptor descriptor{};
        if (!readBTreeNode(node, treeID, link, headerRecord.nodeSize, error)) {
            return false;
        }
        if (!HFSSerialization::loadNodeDescriptor(descriptor, node, nullptr)) {
            HFSGenerateNodeError(error, treeID, link, "NODE_SHORT", node.size());
            return false;
        }
        const uint16_t recordStart = tableEntry(node, 2);
        const uint16_t recordEnd = tableEntry(node, 4);
        if (recordEnd <= recordStart || !rangeFits(node.size(), recordStart, recordEnd - recordStart)) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MAP_NODE_DAMAGED", HFSTreeName(treeID), link);
            return false;
        }
        const uint64_t count = std::min<uint64_t>(recordEnd - recordStart, remaining);
        std::copy_n(node.begin() + recordStart, count, map.begin() + static_cast<ptrdiff_t>(written));
        written += count;
        remaining -= count;
        if (remaining == 0) {
            return true;
        }
        link = descriptor.fLink;
    }
    return true;  // a chain that ends early leaves the rest of the map zero
}

// ---- Locating nodes ---------------------------------------------------------------

bool HFSPartition::getOffset(uint64_t& offset, uint64_t treeID, uint32_t nodeNumber, Error* error) const {
    if (treeID != kHFSCatalogTreeID && treeID != kHFSExtentsTreeID) {
        return failWith(error, "INVALID_TREE_ID");
    }
    const bool catalog = treeID == kHFSCatalogTreeID;
    const uint64_t nodeSize = catalog ? catalogHeader_.nodeSize : extentsHeader_.nodeSize;
    // The extents file has only its MDB extents; the catalog file's further
    // extents come from the overflow tree once the volume has been read.
    const HFSExtentRecord mdbExtents = catalog ? extentsRecordForCatalogFile() : extentsRecordForExtentsFile();
    std::span<const HFSExtentDescriptor> extents(mdbExtents);
    if (catalog && !catalogFileExtents_.empty()) {
        extents = catalogFileExtents_;
    }
    const uint64_t blockSize = allocationBlockSize();
    if (blockSize == 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNUSABLE_BLOCK_SIZE",
                        uint32_t{masterDirectoryBlock_.drAlBlkSiz});
        return false;
    }

    // Position of the node inside the tree file, in 64 bits so that a large
    // node number cannot wrap around onto the header node.
    uint64_t position = nodeSize * nodeNumber;
    for (const HFSExtentDescriptor& extent : extents) {
        const uint64_t startBlock = extent.startBlock;
        const uint64_t extentBytes = blockSize * extent.blockCount;
        if (position >= extentBytes) {
            position -= extentBytes;
            continue;
        }
        const uint64_t block = position / blockSize + startBlock;
        if (block >= numberOfAllocationBlocks() || block / 8 >= volumeBitMap_.size()) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BLOCK_BEYOND_VOLUME", block,
                            numberOfAllocationBlocks());
            return false;
        }
        if ((volumeBitMap_[block / 8] & (0x80 >> (block % 8))) == 0) {
            return failWith(error, "UNALLOCATED_CATALOG_BLOCK");
        }
        offset = position + uint64_t{firstAllocationBlock()} * kHFSSectorSize + blockSize * startBlock;
        return true;
    }
    HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_OUTSIDE_FILE");
    return false;
}

bool HFSPartition::resolveCatalogFileExtents(Error* error) {
    catalogFileExtents_.clear();
    if (!rootExtentsNode_ && extentsHeader_.leafRecords == 0) {
        // Nothing overflows: node location keeps to the MDB record, and a node
        // past it is "NODE_OUTSIDE_FILE" when asked for.
        return true;
    }
    std::optional<std::vector<HFSExtentDescriptor>> extents =
        extentsOfFork(kHFSCatalogFileID, HFSForkType::Data, extentsRecordForCatalogFile(), sizeOfCatalogFile(), error);
    if (!extents) {
        return false;
    }
    catalogFileExtents_ = std::move(*extents);
    return true;
}

bool HFSPartition::getOffsetForCatalogNodeNumber(uint64_t& offset, uint32_t nodeNumber, Error* error) const {
    return getOffset(offset, kHFSCatalogTreeID, nodeNumber, error);
}

bool HFSPartition::getOffsetForExtentsNodeNumber(uint64_t& offset, uint32_t nodeNumber, Error* error) const {
    return getOffset(offset, kHFSExtentsTreeID, nodeNumber, error);
}

// ---- Getters -----------------------------------------------------------------------

bool HFSPartition::getNodeSize(uint16_t& nodeSize, uint64_t treeID, Error* error) const {
    if (treeID == kHFSExtentsTreeID) {
        nodeSize = extentsNodeSize();
        return true;
    }
    if (treeID == kHFSCatalogTreeID) {
        nodeSize = catalogNodeSize();
        return true;
    }
    return failWith(error, "INVALID_TREE_ID");
}

bool HFSPartition::getBTreeHeader(BTHeaderRec& header, uint64_t treeID, Error* error) const {
    if (treeID == kHFSExtentsTreeID) {
        header = extentsHeader_;
        return true;
    }
    if (treeID == kHFSCatalogTreeID) {
        header = catalogHeader_;
        return true;
    }
    return failWith(error, "INVALID_TREE_ID");
}

bool HFSPartition::getBTreeMap(const uint8_t*& map, uint64_t& length, uint64_t treeID, Error* error) const {
    if (treeID == kHFSExtentsTreeID) {
        map = extentsBitMap();
        length = extentsBitMapLength();
        return true;
    }
    if (treeID == kHFSCatalogTreeID) {
        map = catalogBitMap();
        length = catalogBitMapLength();
        return true;
    }
    return failWith(error, "INVALID_TREE_ID");
}

// ---- Debugging ---------------------------------------------------------------------

void HFSPartition::logLeafNodesForBTree(uint32_t treeID) {
    QWLogText("leaf nodes for BTree ID 0x%x:", treeID);
    BTHeaderRec header{};
    Error error;
    if (!getBTreeHeader(header, treeID, &error)) {
        QWLogText("Error: %@", QWErrorText(error));
        return;
    }
    QWLogText("first leaf node: 0x%x last leaf node: 0x%x", uint32_t{header.firstLeafNode},
              uint32_t{header.lastLeafNode});
    // A damaged chain may loop: stop at the first node seen twice.
    std::set<uint32_t> visited;
    std::shared_ptr<HFSPartition> self = shared_from_this();
    for (uint32_t nodeNumber = header.firstLeafNode; nodeNumber != 0;) {
        if (!visited.insert(nodeNumber).second) {
            QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "TREE_LOOP", nodeNumber);
            QWLogText("Error: %@", QWErrorText(error));
            return;
        }
        std::shared_ptr<HFSBTreeNode> node = HFSBTreeNode::nodeWithPartition(self, nodeNumber, treeID, &error);
        if (!node) {
            QWLogText("Error: %@", QWErrorText(error));
            return;
        }
        QWLog(node->description());
        nodeNumber = node->forwardLink();
    }
    QWLogText("end of leaf nodes");
}

}  // namespace hfs
