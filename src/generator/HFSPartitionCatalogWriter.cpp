// The catalog file writer: index levels above the scan's leaves, the header
// node, map nodes, the file itself right after the extents file, and the
// read-back that gives the volume its root catalog node.
//
// Catalog file layout (512-byte nodes):
//   node 0                header node (descriptor, header record, user data, map record)
//   1 .. L                the leaves, in key order
//   L + 1 .. root         index levels, bottom-up; the last node numbered is the root
//   U .. U + M - 1        map nodes (U = used nodes), when the map record of the
//                         header node (2048 bits) cannot cover totalNodes
//   rest                  zero, up to the file's size
// The map covers every node of the file, and the chain of map nodes ends as
// soon as it does, as HFS checkers require.
#include <algorithm>
#include <vector>

#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSVolumeGeometry.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint64_t kHeaderMapRecordOffset = 248;
constexpr uint64_t kUserDataRecordOffset = 120;

void setMapBits(Bytes& node, uint64_t recordOffset, uint64_t firstNode, uint64_t bitCount, uint64_t inUseEnd) {
    for (uint64_t i = 0; i < bitCount && firstNode + i < inUseEnd; ++i)
        node[recordOffset + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
}

void putOffsets(Bytes& node, std::initializer_list<uint16_t> offsets) {
    BigEndianSpanWriter writer(node);
    uint64_t at = node.size() - 2;
    for (uint16_t offset : offsets) {
        writer.u16(at, offset);
        at -= 2;
    }
}

}  // namespace

std::optional<Bytes> HFSPartition::headerDataWithBTreeID(uint64_t treeID, uint16_t depth, uint32_t rootNodeNumber,
                                                         uint32_t totalNodes, uint32_t usedNodes,
                                                         uint32_t numberOfLeafRecords, uint32_t firstLeafNodeNumber,
                                                         uint32_t lastLeafNodeNumber,
                                                         std::optional<Bytes>& mapNodeData, Error* error) {
    uint16_t nodeSize = 0;
    if (!getNodeSize(nodeSize, treeID, error)) return std::nullopt;
    const uint32_t blockSize = allocationBlockSize();
    if (nodeSize <= 256 || blockSize < nodeSize || blockSize % nodeSize != 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_BLOCK_SIZE", blockSize);
        return std::nullopt;
    }
    mapNodeData.reset();
    const uint64_t total = HFSRoundUpToMultiple(totalNodes, blockSize / nodeSize);
    const uint64_t headerMapBits = 8 * uint64_t{HFSHeaderMapRecordSize(nodeSize)};
    const uint32_t mapNodes = HFSMapNodesForTotalNodes(total, nodeSize);
    const uint64_t inUse = uint64_t{usedNodes} + mapNodes;

    BTNodeDescriptor descriptor{};
    descriptor.kind = kBTHeaderNode;
    descriptor.numRecords = 3;
    if (mapNodes > 0) {
        uint32_t created = 0;
        auto maps = mapNodeDataWithBTreeID(treeID, total - headerMapBits, usedNodes, created, error);
        if (!maps) return std::nullopt;
        mapNodeData = std::move(maps);
        descriptor.fLink = usedNodes;
    }
    BTHeaderRec header{};
    header.treeDepth = depth;
    header.rootNode = rootNodeNumber;
    header.leafRecords = numberOfLeafRecords;
    header.firstLeafNode = firstLeafNodeNumber;
    header.lastLeafNode = lastLeafNodeNumber;
    header.nodeSize = nodeSize;
    header.maxKeyLength = treeID == kHFSCatalogTreeID ? kHFSCatalogIndexKeyLength : kHFSExtentKeyLength;
    header.totalNodes = static_cast<uint32_t>(total);
    header.freeNodes = static_cast<uint32_t>(total - std::min(total, inUse));
    // The clump a writer extends the tree by; a build takes a Mac's choice for
    // the volume's size.
    uint32_t clump = blockSize;
    if (buildState_) {
        const uint32_t chosen = treeID == kHFSCatalogTreeID ? buildState_->geometry.catalogClumpSize
                                                            : buildState_->geometry.extentsClumpSize;
        if (chosen != 0) clump = chosen;
    }
    header.clumpSize = clump;
    if (treeID == kHFSCatalogTreeID) setClumpSizeForCatalogFile(clump);
    else setClumpSizeForExtentsFile(clump);

    Bytes node(nodeSize, 0);
    Bytes encodedDescriptor = HFSSerialization::dataFromNodeDescriptor(descriptor);
    Bytes encodedHeader = HFSSerialization::dataFromBTreeHeader(header);
    std::copy(encodedDescriptor.begin(), encodedDescriptor.end(), node.begin());
    std::copy(encodedHeader.begin(), encodedHeader.end(), node.begin() + kBTNodeDescriptorSize);
    setMapBits(node, kHeaderMapRecordOffset, 0, headerMapBits, inUse);
    putOffsets(node, {static_cast<uint16_t>(kBTNodeDescriptorSize), static_cast<uint16_t>(kUserDataRecordOffset),
                      static_cast<uint16_t>(kHeaderMapRecordOffset), static_cast<uint16_t>(nodeSize - 8)});
    return node;
}

// `remainingNodes`: the nodes of the file the header node's map record does
// not cover. The map nodes, numbered from `nodeNumber`, are the last nodes in
// use, so every node below nodeNumber + (map nodes) is marked.
std::optional<Bytes> HFSPartition::mapNodeDataWithBTreeID(uint64_t treeID, uint64_t remainingNodes,
                                                          uint32_t nodeNumber, uint32_t& totalNodesCreated,
                                                          Error* error) {
    uint16_t nodeSize = 0;
    if (!getNodeSize(nodeSize, treeID, error)) return std::nullopt;
    if (nodeSize <= 256) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_TREE_ID");
        return std::nullopt;
    }
    const uint64_t headerMapBits = 8 * uint64_t{HFSHeaderMapRecordSize(nodeSize)};
    const uint64_t bitsPerMapNode = 8 * uint64_t{HFSMapNodeRecordSize(nodeSize)};
    const uint64_t count = HFSDivideRoundingUp(remainingNodes, bitsPerMapNode);
    const uint64_t inUseEnd = nodeNumber + count;
    Bytes out;
    out.reserve(count * nodeSize);
    for (uint64_t i = 0; i < count; ++i) {
        BTNodeDescriptor descriptor{};
        descriptor.fLink = i + 1 < count ? static_cast<uint32_t>(nodeNumber + i + 1) : 0;
        descriptor.kind = kBTMapNode;
        descriptor.numRecords = 1;
        Bytes node(nodeSize, 0);
        Bytes encoded = HFSSerialization::dataFromNodeDescriptor(descriptor);
        std::copy(encoded.begin(), encoded.end(), node.begin());
        setMapBits(node, kBTNodeDescriptorSize, headerMapBits + i * bitsPerMapNode, bitsPerMapNode, inUseEnd);
        putOffsets(node, {static_cast<uint16_t>(kBTNodeDescriptorSize),
                          static_cast<uint16_t>(kBTNodeDescriptorSize + HFSMapNodeRecordSize(nodeSize))});
        out.insert(out.end(), node.begin(), node.end());
        ++totalNodesCreated;
    }
    return out;
}

namespace {

// One level of index nodes above `children` (numbered from `firstChild`),
// numbered from `firstNumber`: a record per child, keyed by the child's first
// key padded to the index key length, at most as many per node as fit.
struct IndexLevel {
    Bytes nodes;
    std::vector<HFSCatalogKey> firstKeys;  // of each node of this level
};

IndexLevel indexLevel(const std::vector<HFSCatalogKey>& childKeys, uint32_t firstChild, uint32_t firstNumber,
                      uint8_t height, uint16_t nodeSize) {
    // An index record (38-byte key, 4-byte pointer) and its offset take 44
    // bytes; the descriptor and the free-space offset 16.
    constexpr uint64_t kIndexRecordSpace = 44, kNodeOverhead = kBTNodeDescriptorSize + 2;
    const size_t perNode = static_cast<size_t>((nodeSize - kNodeOverhead) / kIndexRecordSpace);
    const size_t count = HFSDivideRoundingUp(childKeys.size(), perNode);
    IndexLevel level;
    level.nodes.assign(count * nodeSize, 0);
    for (size_t n = 0; n < count; ++n) {
        std::span<uint8_t> node(level.nodes.data() + n * nodeSize, nodeSize);
        const size_t first = n * perNode, last = std::min(childKeys.size(), first + perNode);
        BTNodeDescriptor descriptor{};
        descriptor.fLink = n + 1 < count ? static_cast<uint32_t>(firstNumber + n + 1) : 0;
        descriptor.bLink = n > 0 ? static_cast<uint32_t>(firstNumber + n - 1) : 0;
        descriptor.kind = kBTIndexNode;
        descriptor.height = height;
        descriptor.numRecords = static_cast<uint16_t>(last - first);
        const Bytes encoded = HFSSerialization::dataFromNodeDescriptor(descriptor);
        std::copy(encoded.begin(), encoded.end(), node.begin());
        BigEndianSpanWriter writer(node);
        uint64_t at = kBTNodeDescriptorSize;
        for (size_t i = first; i < last; ++i) {
            HFSCatalogKey key = childKeys[i];
            key.keyLength = kHFSCatalogIndexKeyLength;
            if (i == first) level.firstKeys.push_back(key);
            const Bytes keyBytes = HFSSerialization::dataFromCatalogKey(key);
            writer.u16(nodeSize - 2 * (i - first + 1), static_cast<uint16_t>(at));
            std::copy(keyBytes.begin(), keyBytes.end(), node.begin() + static_cast<std::ptrdiff_t>(at));
            at += keyBytes.size();
            writer.u32(at, firstChild + static_cast<uint32_t>(i));
            at += 4;
        }
        writer.u16(nodeSize - 2 * (last - first + 1), static_cast<uint16_t>(at));
    }
    return level;
}

}  // namespace

bool HFSPartition::writeCatalogFileForURL(const std::filesystem::path& /*url*/, Error* error) {
    auto image = diskImage();
    if (!image || !image->fileHandle() || !buildState_) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        return false;
    }
    BuildState& state = *buildState_;
    const uint32_t blockSize = allocationBlockSize();
    const uint64_t dataStart = (uint64_t{sizeOfCatalogFile()} + sizeOfExtentsFile()) / blockSize;
    if (!writeFileDataForLeafNodes(dataStart, error)) return false;

    // The leaves are nodes 1 .. L; each index level is numbered after the one below it.
    const uint16_t nodeSize = catalogNodeSize();
    const uint32_t leaves = state.leaves.nodeCount();
    std::vector<HFSCatalogKey> keys;
    keys.reserve(leaves);
    for (uint32_t i = 0; i < leaves; ++i) {
        HFSCatalogKey key{};
        if (!HFSSerialization::loadCatalogKey(key, state.leaves.node(i).subspan(kBTNodeDescriptorSize), error))
            return false;
        keys.push_back(key);
    }
    std::vector<Bytes> levels;
    uint32_t firstChild = 1, nextNumber = leaves + 1, root = leaves;
    uint8_t height = 2;
    while (keys.size() > 1) {
        IndexLevel level = indexLevel(keys, firstChild, nextNumber, height++, nodeSize);
        firstChild = nextNumber;
        nextNumber += static_cast<uint32_t>(level.firstKeys.size());
        root = nextNumber - 1;
        keys = std::move(level.firstKeys);
        levels.push_back(std::move(level.nodes));
    }
    const uint32_t written = nextNumber - 1;
    catalogHeader_.rootNode = root;

    std::optional<Bytes> mapNodes;
    auto header = headerDataWithBTreeID(kHFSCatalogTreeID, static_cast<uint16_t>(height - 1), root,
                                        sizeOfCatalogFile() / nodeSize, written + 1,
                                        static_cast<uint32_t>(state.leaves.recordCount()), leaves > 0 ? 1 : 0,
                                        leaves, mapNodes, error);
    if (!header) return false;
    const uint64_t used = uint64_t{written + 1} * nodeSize + (mapNodes ? mapNodes->size() : 0);
    if (used > sizeOfCatalogFile()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "CATALOG_TOO_BIG", used / nodeSize,
                        sizeOfCatalogFile() / nodeSize);
        return false;
    }

    // Header, leaves, index levels and map nodes, then zeros to the end of
    // the file's last block.
    const uint64_t first = sizeOfExtentsFile() / blockSize;
    const uint64_t blocks = HFSDivideRoundingUp(sizeOfCatalogFile(), blockSize);
    try {
        FileHandle& handle = *image->fileHandle();
        handle.seekToFileOffset(state.allocationAreaStart() + first * blockSize);
        handle.writeData(*header);
        for (uint32_t i = 0; i < leaves; ++i) handle.writeData(state.leaves.node(i));
        for (const Bytes& level : levels) handle.writeData(level);
        if (mapNodes) handle.writeData(*mapNodes);
        handle.writeZeros(blocks * blockSize - used);
        handle.synchronizeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    BuildState::markBlocks(*this, first, blocks);
    HFSExtentRecord extents{};
    extents[0] = {static_cast<uint16_t>(first), static_cast<uint16_t>(blocks)};
    setExtentsRecordForCatalogFile(extents);
    return loadBTreeWithID(kHFSCatalogTreeID, error);
}

}  // namespace hfs
