/*
 * Reads, checks and writes the nodes of a volume's two B-trees, catalog and extents. A read goes
 * from node number to raw bytes to node object: the tree's map and header are consulted first, the
 * block is fetched from the image, the node kind picks a subclass, and that object then decodes
 * the block. Writing goes the other way, from the descriptor and the record list to one block of
 * the tree's node size. The partition links the steps: it supplies maps, headers and offsets, and
 * it holds the nodes already loaded, so walking down the tree reuses them.
 */
#include "btree/HFSBTreeNode.h"

#include <fmt/format.h>

#include "btree/HFSCatalogIndexNode.h"
#include "btree/HFSCatalogLeafNode.h"
#include "btree/HFSExtentsNode.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildOptions.h"
#include "records/HFSBTreeRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {

namespace {
// The kind byte follows the two four-byte links of the descriptor. It is read straight from the
// block because the class must be known before there is an object to decode the descriptor.
constexpr uint64_t kKindByteOffset = 8;
// The descriptor and the free-space entry of the offset table.
constexpr uint64_t kNodeOverhead = kBTNodeDescriptorSize + 2;
}  // namespace

HFSBTreeNode::~HFSBTreeNode() = default;

// Gives a blank node: the caller still has to set its partition and number and load its data, in
// that order.
std::shared_ptr<HFSBTreeNode> HFSBTreeNode::makeNode(NodeClass nodeClass) {
    switch (nodeClass) {
        case NodeClass::CatalogIndex:
            return std::shared_ptr<HFSBTreeNode>(new HFSCatalogIndexNode());
        case NodeClass::CatalogLeaf:
            return std::shared_ptr<HFSBTreeNode>(new HFSCatalogLeafNode());
        case NodeClass::Extents:
            break;
    }
    // Extents nodes share one class whatever their kind. The return stands after the switch so
    // that every path gives a node.
    return std::shared_ptr<HFSBTreeNode>(new HFSExtentsNode());
}

// Any ID other than the extents tree's is named as the catalog.
std::string HFSTreeName(uint64_t treeID) {
    return QWLocalizedText(treeID == kHFSExtentsTreeID ? "TREE_NAME_EXTENTS" : "TREE_NAME_CATALOG");
}

// Checks run from cheap to costly, and the image is read only once the map and the header both
// accept the node number. The result has exactly the header's node size; a shorter read is an
// error.
std::optional<Bytes> HFSBTreeNode::readNodeData(const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber,
                                                uint64_t treeID, Error* error) {
    if (!partition) {
        HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_OUTSIDE_FILE");
        return std::nullopt;
    }
    const uint8_t* map = nullptr;
    uint64_t mapLength = 0;
    BTHeaderRec header{};
    if (!partition->getBTreeMap(map, mapLength, treeID, error) || !partition->getBTreeHeader(header, treeID, error)) {
        return std::nullopt;
    }
    // A node beyond the map is not in use: the map is never read past its
    // end. A damaged map may mark nodes the tree does not have.
    const uint64_t mapByte = nodeNumber / 8;
    // Map bits count from the high end of each byte: node 10 is in byte 1 (10 / 8) under mask 0x20
    // (0x80 >> 2).
    const auto mapBit = static_cast<uint8_t>(0x80u >> (nodeNumber % 8));
    // The order matters: the null and length tests must come before the map is indexed.
    if (map == nullptr || mapByte >= mapLength || (map[mapByte] & mapBit) == 0 || nodeNumber >= header.totalNodes) {
        HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_NOT_IN_USE");
        return std::nullopt;
    }
    uint64_t offset = 0;
    if (!partition->getOffset(offset, treeID, nodeNumber, error)) {
        return std::nullopt;
    }
    std::shared_ptr<HFSDiskImage> image = partition->diskImage();
    // The last test keeps the sum of partition offset and node offset, formed below, from wrapping
    // round to a wrong place in the image.
    if (!image || !image->fileHandle() || offset > UINT64_MAX - partition->offset()) {
        HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_OUTSIDE_FILE");
        return std::nullopt;
    }
    Bytes data;
    uint64_t imageEnd = 0;
    try {
        FileHandle& handle = *image->fileHandle();
        // The length is wanted only for the error text of a cut image. Finding it moves the file
        // position, so the seek to the node has to follow it.
        imageEnd = handle.seekToEndOfFile();
        handle.seekToFileOffset(partition->offset() + offset);
        data = handle.readDataOfLength(header.nodeSize);
    } catch (const FileHandleException& exception) {
        QWGenerateFileHandleError(error, exception);
        return std::nullopt;
    }
    if (data.size() < header.nodeSize) {
        // A cut image: the node lies (partly) past its end.
        HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_PAST_IMAGE_END", HFSFormatByteCount(imageEnd));
        return std::nullopt;
    }
    return data;
}

std::shared_ptr<HFSBTreeNode> HFSBTreeNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& partition,
                                                              uint32_t nodeNumber, uint64_t treeID, Error* error) {
    const std::optional<Bytes> data = readNodeData(partition, nodeNumber, treeID, error);
    if (!data) {
        return nullptr;
    }
    return nodeWithPartition(partition, nodeNumber, treeID, *data, error);
}

// Takes a block the caller already has, so neither the map nor the image is consulted for it here.
std::shared_ptr<HFSBTreeNode> HFSBTreeNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& partition,
                                                              uint32_t nodeNumber, uint64_t treeID,
                                                              std::span<const uint8_t> data, Error* error) {
    const std::optional<NodeClass> nodeClass = classForBTreeID(treeID, data, error, nodeNumber);
    if (!nodeClass) {
        return nullptr;
    }
    std::shared_ptr<HFSBTreeNode> node = makeNode(*nodeClass);
    // Partition and number are set before loading because load errors name the node number, and
    // the height and node size checks ask the partition for the tree's header.
    node->setPartition(partition);
    node->setNodeNumber(nodeNumber);
    if (!node->loadFromData(data, error)) {
        return nullptr;
    }
    return node;
}

// Fails on every call: without a tree ID there is nothing to choose a subclass by. The overloads
// that take a tree ID are the ones that work on this class.
std::shared_ptr<HFSBTreeNode> HFSBTreeNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& /*partition*/,
                                                              uint32_t /*nodeNumber*/, Error* error) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "Abstract Superclass");
    return nullptr;
}

std::shared_ptr<HFSBTreeNode> HFSBTreeNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& /*partition*/,
                                                              uint32_t /*nodeNumber*/,
                                                              std::span<const uint8_t> /*data*/, Error* error) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "Abstract Superclass");
    return nullptr;
}

std::shared_ptr<HFSBTreeNode> HFSBTreeNode::nodeWithPartitionKind(const std::shared_ptr<HFSPartition>& /*partition*/,
                                                                  int8_t /*kind*/, Error* error) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "Abstract Superclass");
    return nullptr;
}

// For the extents tree the data is not looked at, so a short block passes here and is left to the
// loading step. For the catalog the kind byte decides, and kinds other than leaf and index, such
// as header or map nodes, are refused.
std::optional<HFSBTreeNode::NodeClass> HFSBTreeNode::classForBTreeID(uint64_t treeID, std::span<const uint8_t> data,
                                                                     Error* error, uint32_t nodeNumber) {
    if (treeID == kHFSExtentsTreeID) {
        return NodeClass::Extents;
    }
    if (treeID != kHFSCatalogTreeID) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_TREE_ID");
        return std::nullopt;
    }
    if (data.size() < kBTNodeDescriptorSize) {
        HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_SHORT", data.size());
        return std::nullopt;
    }
    // The kind is signed: a leaf is stored as 0xFF, which must become -1 to equal kBTLeafNode.
    const auto kind = static_cast<int8_t>(data[kKindByteOffset]);
    if (kind == kBTLeafNode) {
        return NodeClass::CatalogLeaf;
    }
    if (kind == kBTIndexNode) {
        return NodeClass::CatalogIndex;
    }
    HFSGenerateNodeError(error, treeID, nodeNumber, "NODE_KIND_DAMAGED", int{kind});
    return std::nullopt;
}

// Starts a node that is filled through addRecord instead of being read. With a null partition it
// is later written at the default node size.
void HFSBTreeNode::initEmpty(const std::shared_ptr<HFSPartition>& partition, int8_t kind) {
    partition_ = partition;
    descriptor_.kind = kind;
}

// Decodes the descriptor only; no record is read at this level. The descriptor goes to a local
// first, so a block too short for it leaves the node's own descriptor as it was.
bool HFSBTreeNode::loadFromData(std::span<const uint8_t> data, Error* error) {
    BTNodeDescriptor descriptor{};
    if (!HFSSerialization::loadNodeDescriptor(descriptor, data, nullptr)) {
        HFSGenerateNodeError(error, treeID(), nodeNumber_, "NODE_SHORT", data.size());
        return false;
    }
    descriptor_ = descriptor;
    if (kind() == kBTHeaderNode) {
        // Only node 0 is the header node.
        HFSGenerateNodeError(error, treeID(), nodeNumber_, "NODE_KIND_DAMAGED", int{kBTHeaderNode});
        return false;
    }
    return true;
}

// Keeps the descriptor's count equal to the list, since the count is written out with the node.
// Room is not checked here: a node that is too full is found only when it is written.
bool HFSBTreeNode::addRecord(const std::shared_ptr<HFSBTreeRecord>& record, Error* /*error*/) {
    records_.push_back(record);
    descriptor_.numRecords = static_cast<uint16_t>(records_.size());
    return true;
}

// Records grow upward from the descriptor while their offset table grows downward from the end of
// the block. Records are not padded, and validateRecordOffsets refuses odd offsets, so each record
// must come out with an even length to be readable again.
std::optional<Bytes> HFSBTreeNode::dataRepresentationWithError(Error* error) const {
    uint64_t nodeSize = kDefaultNodeSize;
    if (std::shared_ptr<HFSPartition> owner = partition()) {
        BTHeaderRec header{};
        if (!owner->getBTreeHeader(header, treeID(), error)) {
            return std::nullopt;
        }
        nodeSize = header.nodeSize;
    }
    // Even an empty node needs its descriptor and the free-space offset.
    if (nodeSize < kNodeOverhead) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NODE_OVERFLOW");
        return std::nullopt;
    }
    // Zero filled at full size, so the free space between records and table is written as zeros.
    Bytes out(nodeSize, 0);
    const Bytes descriptor = HFSSerialization::dataFromNodeDescriptor(descriptor_, error);
    if (descriptor.size() != kBTNodeDescriptorSize) {
        return std::nullopt;
    }
    std::copy(descriptor.begin(), descriptor.end(), out.begin());
    BigEndianWriter writer(out);
    uint64_t w = kBTNodeDescriptorSize;
    // In a 512-byte node, the first entry is at 510 and holds 14, the descriptor's size. A 20-byte
    // record then fills 14 to 33, and the next entry, at 508, holds 34.
    uint64_t t = nodeSize - 2;
    for (const std::shared_ptr<HFSBTreeRecord>& record : records_) {
        writer.u16(t, static_cast<uint16_t>(w));
        std::optional<Bytes> bytes = record->dataRepresentationWithError(error);
        if (!bytes) {
            return std::nullopt;
        }
        // Room must stay for the next table entry after this record.
        if (t < 2 || w + bytes->size() > t - 2) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NODE_OVERFLOW");
            return std::nullopt;
        }
        t -= 2;
        std::copy(bytes->begin(), bytes->end(), out.begin() + static_cast<std::ptrdiff_t>(w));
        w += bytes->size();
    }
    // The entry after the last record's gives the start of the free space. An empty node has this
    // entry alone.
    writer.u16(t, static_cast<uint16_t>(w));
    return out;
}

// A leaf gives no list at all, while an index node without reachable children gives an empty one.
// The list is built on the first call and kept, so records have to be added before that. Records
// without a child node are skipped, so positions need not match those of the records.
std::optional<HFSBTreeNode::NodeList> HFSBTreeNode::children() {
    if (isLeaf()) {
        return std::nullopt;
    }
    if (!children_) {
        NodeList list;
        for (const std::shared_ptr<HFSBTreeRecord>& record : records_) {
            if (std::shared_ptr<HFSBTreeNode> child = record->childNode()) {
                list.push_back(std::move(child));
            }
        }
        children_ = std::move(list);
    }
    return children_;
}

std::shared_ptr<HFSBTreeRecord> HFSBTreeNode::firstRecord() const {
    return records_.empty() ? nullptr : records_.front();
}

std::shared_ptr<HFSBTreeRecord> HFSBTreeNode::lastRecord() const {
    return records_.empty() ? nullptr : records_.back();
}

// The offset is counted from the start of the partition, not of the image; readNodeData adds the
// partition's own offset. With no error parameter to fill, a failure is reported and kNoOffset
// returned.
uint64_t HFSBTreeNode::offsetInFile() const {
    Error error;
    uint64_t offset = 0;
    std::shared_ptr<HFSPartition> owner = partition();
    if (!owner) {
        HFSGenerateNodeError(&error, treeID(), nodeNumber_, "NODE_OUTSIDE_FILE");
    } else if (owner->getOffset(offset, treeID(), nodeNumber_, &error)) {
        return offset;
    }
    QWReportError(error);
    return kNoOffset;
}

std::string HFSBTreeNode::description() const {
    return fmt::format(
        "class: {} tree ID: 0x{:x} node number: 0x{:x} fLink: 0x{:x} bLink: 0x{:x} height: {} records: {} "
        "children: {} freeSpace: 0x{:x}",
        className(), treeID(), nodeNumber(), forwardLink(), backwardLink(), unsigned{height()}, numberOfRecords(),
        numberOfChildren(), freeSpace());
}

uint16_t HFSBTreeNode::nodeSizeOfTree(uint64_t treeID) const {
    std::shared_ptr<HFSPartition> owner = partition();
    if (!owner) {
        return kDefaultNodeSize;
    }
    return treeID == kHFSExtentsTreeID ? owner->extentsHeader().nodeSize : owner->catalogHeader().nodeSize;
}

// Fills `offsets` with one entry more than there are records, the last being the start of the free
// space, so record i spans offsets[i] to offsets[i + 1]. The list is complete only when the result
// is true.
bool HFSBTreeNode::validateRecordOffsets(std::span<const uint8_t> data, uint64_t nodeSize,
                                         std::vector<uint16_t>& offsets, Error* error) const {
    const uint64_t count = descriptor_.numRecords;
    // The descriptor and n + 1 table entries must fit, and leave the records
    // room between them.
    if (data.size() < nodeSize) {
        HFSGenerateNodeError(error, treeID(), nodeNumber_, "NODE_SHORT", data.size());
        return false;
    }
    if (nodeSize < kBTNodeDescriptorSize + 2 * (count + 1)) {
        HFSGenerateNodeError(error, treeID(), nodeNumber_, "NODE_RECORD_COUNT_DAMAGED", count, nodeSize);
        return false;
    }
    // With 3 records in a 512-byte node the table has 4 entries and starts at 504: entry 0 is read
    // from 510, entry 3 from 504. A last offset of exactly 504 is accepted and means a full node.
    const uint64_t tableStart = nodeSize - 2 * (count + 1);
    BigEndianReader reader(data.first(static_cast<size_t>(nodeSize)));
    offsets.assign(count + 1, 0);
    for (uint64_t i = 0; i <= count; ++i) {
        const uint16_t offset = reader.u16(nodeSize - 2 * (i + 1));
        // The first record follows the descriptor; every later offset is even,
        // beyond its predecessor and before the offset table.
        const bool placed = i == 0 ? offset == kBTNodeDescriptorSize : offset > offsets[i - 1];
        if (!reader.ok() || !placed || (offset & 1) != 0 || offset > tableStart) {
            HFSGenerateNodeError(error, treeID(), nodeNumber_, "NODE_RECORD_OFFSET_DAMAGED", i);
            return false;
        }
        offsets[i] = offset;
    }
    return true;
}

// Leaves are at height 1 and index nodes above them, up to the depth of the tree: at depth 3 an
// index node may have height 2 or 3, but not 4. Other kinds are not judged.
bool HFSBTreeNode::validateHeight(Error* error) const {
    const int8_t nodeKind = descriptor_.kind;
    const uint8_t nodeHeight = descriptor_.height;
    bool valid = true;
    if (nodeKind == kBTLeafNode) {
        valid = nodeHeight == 1;
    } else if (nodeKind == kBTIndexNode) {
        valid = nodeHeight >= 2;
        BTHeaderRec header{};
        std::shared_ptr<HFSPartition> owner = partition();
        // The upper bound is tested only when the header can be had. Its error is dropped, so that
        // a true result leaves none behind.
        if (valid && owner && owner->getBTreeHeader(header, treeID(), nullptr)) {
            valid = nodeHeight <= header.treeDepth;
        }
    }
    if (!valid) {
        HFSGenerateNodeError(error, treeID(), nodeNumber_, "NODE_HEIGHT_DAMAGED", unsigned{nodeHeight});
    }
    return valid;
}

std::shared_ptr<HFSBTreeNode> HFSBTreeNode::loadChild(HFSBTreeRecord& record, Error* error) const {
    const uint32_t pointer = record.pointer();
    std::shared_ptr<HFSPartition> owner = partition();
    // A node without a partition has no image to read from, so the child must already hang on the
    // record.
    if (!owner) {
        std::shared_ptr<HFSBTreeNode> child = record.childNode();
        if (!child) HFSGenerateNodeError(error, treeID(), pointer, "NODE_OUTSIDE_FILE");
        return child;
    }
    // Loaded nodes belong to the partition (HFSPartition::loadedNode): each is
    // decoded once however many records point at it.
    if (std::shared_ptr<HFSBTreeNode> known = owner->loadedNode(treeID(), pointer)) {
        return known;
    }
    std::shared_ptr<HFSBTreeNode> loaded = nodeWithPartition(owner, pointer, treeID(), error);
    // A failed load is not remembered: the next call tries again and gives its own error.
    if (loaded) {
        owner->rememberLoadedNode(treeID(), pointer, loaded);
    }
    return loaded;
}

}  // namespace hfs
