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

#include "btree/HFSCatalogIndexNode.h"
#include "btree/HFSCatalogLeafNode.h"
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
    BigEndianWriter writer(node);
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
    const uint64_t headerMapBits = 8 * (uint64_t{nodeSize} - 256);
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
    const uint64_t headerMapBits = 8 * (uint64_t{nodeSize} - 256);
    const uint64_t bitsPerMapNode = 8 * (uint64_t{nodeSize} - 20);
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
        putOffsets(node, {static_cast<uint16_t>(kBTNodeDescriptorSize), static_cast<uint16_t>(nodeSize - 6)});
        out.insert(out.end(), node.begin(), node.end());
        ++totalNodesCreated;
    }
    return out;
}

bool HFSPartition::addChild(const std::shared_ptr<HFSCatalogNode>& child,
                            std::shared_ptr<HFSCatalogIndexNode>& currentIndexNode,
                            std::vector<std::shared_ptr<HFSCatalogIndexNode>>& array, Error* error) {
    Error refusal;
    if (currentIndexNode && currentIndexNode->addChild(child, &refusal)) return true;
    if (currentIndexNode && refusal.code != QWNodeFullErrorCode) {
        if (error != nullptr) *error = refusal;
        return false;
    }
    auto node = HFSCatalogIndexNode::nodeWithPartition(shared_from_this(), error);
    if (!node) return false;
    currentIndexNode = node;
    array.push_back(node);
    return node->addChild(child, error);
}

std::optional<Bytes> HFSPartition::catalogDataForNodes(const HFSLeafNodeList& leafNodes, uint32_t& rootNodeID,
                                                       Error* error) {
    const uint16_t nodeSize = catalogNodeSize();
    Bytes out(nodeSize, 0);  // the header node's place
    std::vector<std::shared_ptr<HFSCatalogNode>> level(leafNodes.begin(), leafNodes.end());
    uint32_t nextNumber = 1, written = 0, leafRecords = 0, firstLeaf = 0, lastLeaf = 0, root = 0;
    uint8_t height = 1;
    while (!level.empty()) {
        const bool isTop = level.size() < 2;
        std::vector<std::shared_ptr<HFSCatalogIndexNode>> nextLevel;
        std::shared_ptr<HFSCatalogIndexNode> current;
        for (size_t i = 0; i < level.size(); ++i) {
            const auto& node = level[i];
            node->setNodeNumber(nextNumber++);
            node->setBackwardLink(i == 0 ? 0 : level[i - 1]->nodeNumber());
            node->setForwardLink(i + 1 < level.size() ? nextNumber : 0);
            node->setHeight(height);
            if (firstLeaf == 0) firstLeaf = node->nodeNumber();
            if (height == 1) {
                leafRecords += static_cast<uint32_t>(node->numberOfRecords());
                if (i + 1 == level.size()) lastLeaf = node->nodeNumber();
            }
            if (isTop) root = node->nodeNumber();
            else if (!addChild(node, current, nextLevel, error)) return std::nullopt;
            auto bytes = node->dataRepresentationWithError(error);
            if (!bytes) return std::nullopt;
            out.insert(out.end(), bytes->begin(), bytes->end());
            ++written;
        }
        level.assign(nextLevel.begin(), nextLevel.end());
        ++height;
    }
    rootNodeID = root;
    std::optional<Bytes> mapNodes;
    auto header = headerDataWithBTreeID(kHFSCatalogTreeID, static_cast<uint16_t>(height - 1), root,
                                        sizeOfCatalogFile() / nodeSize, written + 1, leafRecords, firstLeaf,
                                        lastLeaf, mapNodes, error);
    if (!header) return std::nullopt;
    std::copy(header->begin(), header->end(), out.begin());
    if (mapNodes) out.insert(out.end(), mapNodes->begin(), mapNodes->end());
    if (out.size() > sizeOfCatalogFile()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "CATALOG_TOO_BIG", out.size() / nodeSize,
                        sizeOfCatalogFile() / nodeSize);
        return std::nullopt;
    }
    out.resize(sizeOfCatalogFile(), 0);
    return out;
}

bool HFSPartition::writeCatalogFileForURL(const std::filesystem::path& /*url*/, const HFSLeafNodeList& leafNodes,
                                          Error* error) {
    const uint32_t blockSize = allocationBlockSize();
    const uint64_t dataStart = (uint64_t{sizeOfCatalogFile()} + sizeOfExtentsFile()) / blockSize;
    if (!writeFileDataForLeafNodes(leafNodes, dataStart, error)) return false;

    uint32_t root = 0;
    auto catalog = catalogDataForNodes(leafNodes, root, error);
    if (!catalog) return false;
    catalogHeader_.rootNode = root;

    const uint64_t first = sizeOfExtentsFile() / blockSize;
    const uint64_t blocks = HFSDivideRoundingUp(catalog->size(), blockSize);
    HFSExtentRecord extents{};
    extents[0] = {static_cast<uint16_t>(first), static_cast<uint16_t>(blocks)};
    setExtentsRecordForCatalogFile(extents);
    if (!BuildState::writeTreeFile(*this, first, *catalog, true, error)) return false;
    return loadBTreeWithID(kHFSCatalogTreeID, error);
}

}  // namespace hfs
