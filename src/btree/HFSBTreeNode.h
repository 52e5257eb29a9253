// HFSBTreeNode: the base of the nodes of both B-trees of an HFS volume.
//
// Layout of a node of nodeSize bytes holding n records:
//
//   0 .. 13                         BTNodeDescriptor (numRecords = n)
//   14 ..                           the records, packed in record order
//   after the last record           free space, zero bytes
//   nodeSize - 2(n+1) .. nodeSize-1 offset table: n + 1 big-endian u16 offsets,
//                                   stored backwards from the node's end; the
//                                   entry at nodeSize - 2(i+1) is record i's
//                                   offset (the first is 14), the last entry
//                                   the offset of the free space
//
// Fit rule: 14 + (sum of record lengths) + 2(n + 1) <= nodeSize.
//
// A node is read from an image (and then not changed) or made empty by the
// generator, which appends records and later numbers, links and serializes it.
// The base class is abstract: loading hands back an object of the subclass its
// tree and kind byte call for (HFSCatalogIndexNode, HFSCatalogLeafNode,
// HFSExtentsNode). The node owns its records; the partition is a weak back
// reference.
//
// What loading validates (validateRecordOffsets, validateHeight): the record
// count against the node size, the first offset at 14, every offset even and
// strictly increasing, the free-space offset below the offset table, and the
// height the kind calls for (leaves 1, index nodes 2 up to the tree's depth).
// A node beyond its tree's allocation map or its node count counts as not in use.
// Every failure names its tree and node ("The catalog node 5 is damaged: ..."),
// so that a message that reaches the user says where the damage lies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/BigEndian.h"
#include "codec/HFSStructures.h"
#include "support/QWError.h"

namespace hfs {

class HFSPartition;
class HFSBTreeRecord;

// The name of tree 3 or 4 as the texts say it: "catalog", "extents overflow".
std::string HFSTreeName(uint64_t treeID);

// An error about node `nodeNumber` of tree `treeID`: the text of `key` gets the
// tree's name and the node number first, then `args`.
template <typename... Args>
void HFSGenerateNodeError(Error* error, uint64_t treeID, uint32_t nodeNumber, std::string_view key,
                          const Args&... args) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, HFSTreeName(treeID), nodeNumber, args...);
}

class HFSBTreeNode : public std::enable_shared_from_this<HFSBTreeNode> {
public:
    using RecordList = std::vector<std::shared_ptr<HFSBTreeRecord>>;
    using NodeList = std::vector<std::shared_ptr<HFSBTreeNode>>;
    // The classes a node read from an image can be.
    enum class NodeClass { CatalogIndex, CatalogLeaf, Extents };

    // The size of a node that belongs to no partition.
    static constexpr uint16_t kDefaultNodeSize = kHFSNodeSize;
    // The value offsetInFile gives when the node cannot be located.
    static constexpr uint64_t kNoOffset = UINT64_MAX;

    virtual ~HFSBTreeNode();
    HFSBTreeNode(const HFSBTreeNode&) = delete;
    HFSBTreeNode& operator=(const HFSBTreeNode&) = delete;

    // ---- Making nodes ---------------------------------------------------------
    // Reads node `nodeNumber` of tree `treeID` (3 extents, 4 catalog) from the
    // partition's image, as the subclass that fits it. Fails with
    // "NODE_NOT_IN_USE" when the node is not marked in the tree's map.
    [[nodiscard]] static std::shared_ptr<HFSBTreeNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, uint64_t treeID,
        Error* error = nullptr);
    // Decodes the node from `data` (nodeSize bytes) as the subclass that fits it.
    [[nodiscard]] static std::shared_ptr<HFSBTreeNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, uint64_t treeID,
        std::span<const uint8_t> data, Error* error = nullptr);
    // The nodeSize bytes of node `nodeNumber` of tree `treeID` as the image holds
    // them: refused when the node is not marked in use in the tree's map
    // ("NODE_NOT_IN_USE"), lies beyond the tree's node count or its file, or
    // past the end of the image ("NODE_PAST_IMAGE_END").
    [[nodiscard]] static std::optional<Bytes> readNodeData(const std::shared_ptr<HFSPartition>& partition,
                                                           uint32_t nodeNumber, uint64_t treeID,
                                                           Error* error = nullptr);
    // The base class names no tree: both fail with "Abstract Superclass".
    [[nodiscard]] static std::shared_ptr<HFSBTreeNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSBTreeNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, std::span<const uint8_t> data,
        Error* error = nullptr);
    // A new empty node of `kind`; the base class refuses with "Abstract Superclass".
    [[nodiscard]] static std::shared_ptr<HFSBTreeNode> nodeWithPartitionKind(
        const std::shared_ptr<HFSPartition>& partition, int8_t kind, Error* error = nullptr);
    // The class for a node of tree `treeID` with these bytes: the extents node
    // for tree 3, by the kind byte for tree 4 ("NODE_KIND_DAMAGED" unless
    // leaf or index), "INVALID_TREE_ID" for other trees, "NODE_SHORT" for
    // bytes shorter than a descriptor. `nodeNumber` names the node in the error.
    [[nodiscard]] static std::optional<NodeClass> classForBTreeID(uint64_t treeID, std::span<const uint8_t> data,
                                                                  Error* error = nullptr, uint32_t nodeNumber = 0);

    // ---- Operations -----------------------------------------------------------
    // Decodes the descriptor; refuses a header node with "NODE_KIND_DAMAGED".
    // Subclasses decode their records after this.
    [[nodiscard]] virtual bool loadFromData(std::span<const uint8_t> data, Error* error = nullptr);
    // Appends the record and counts it; the base does not apply the fit rule.
    [[nodiscard]] virtual bool addRecord(const std::shared_ptr<HFSBTreeRecord>& record, Error* error = nullptr);
    // The node's nodeSize bytes on disk; "NODE_OVERFLOW" when the records do not fit.
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const;

    // The records' child nodes (records without one skipped), built on the
    // first request and kept; absent for a leaf.
    std::optional<NodeList> children();
    uint64_t numberOfChildren() const { return isLeaf() ? 0 : numberOfRecords(); }
    std::shared_ptr<HFSBTreeRecord> firstRecord() const;
    std::shared_ptr<HFSBTreeRecord> lastRecord() const;
    bool isLeaf() const { return kind() == kBTLeafNode; }
    // Byte offset from the start of the volume; kNoOffset (reported) when unknown.
    uint64_t offsetInFile() const;
    virtual std::string description() const;
    virtual std::string_view className() const { return "HFSBTreeNode"; }

    // ---- Properties -----------------------------------------------------------
    std::shared_ptr<HFSPartition> partition() const { return partition_.lock(); }
    BTNodeDescriptor nodeDescriptor() const { return descriptor_; }
    uint32_t nodeNumber() const { return nodeNumber_; }
    void setNodeNumber(uint32_t nodeNumber) { nodeNumber_ = nodeNumber; }
    uint32_t forwardLink() const { return descriptor_.fLink; }
    void setForwardLink(uint32_t link) { descriptor_.fLink = link; }
    uint32_t backwardLink() const { return descriptor_.bLink; }
    void setBackwardLink(uint32_t link) { descriptor_.bLink = link; }
    virtual int8_t kind() const { return descriptor_.kind; }
    virtual uint8_t height() const { return descriptor_.height; }
    virtual void setHeight(uint8_t height) { descriptor_.height = height; }
    // numRecords is 16 bits wide; a write keeps the low 16 bits.
    uint64_t numberOfRecords() const { return descriptor_.numRecords; }
    void setNumberOfRecords(uint64_t count) { descriptor_.numRecords = static_cast<uint16_t>(count); }
    const RecordList& records() const { return records_; }
    virtual uint64_t freeSpace() const { return 0; }
    virtual uint64_t treeID() const { return 0; }

protected:
    HFSBTreeNode() = default;

    // Stores the partition and the kind of a new empty node.
    void initEmpty(const std::shared_ptr<HFSPartition>& partition, int8_t kind);
    void setPartition(const std::shared_ptr<HFSPartition>& partition) { partition_ = partition; }
    void setDescriptorKind(int8_t kind) { descriptor_.kind = kind; }

    // The node size of this node's tree: the partition's header record for
    // `treeID`, or 512 for a node without a partition.
    uint16_t nodeSizeOfTree(uint64_t treeID) const;
    // Reads and checks the n + 1 offsets of the node's offset table (record
    // starts, then the free-space offset) for the descriptor's record count.
    [[nodiscard]] bool validateRecordOffsets(std::span<const uint8_t> data, uint64_t nodeSize,
                                             std::vector<uint16_t>& offsets, Error* error) const;
    // Leaves have height 1; index nodes 2 up to the tree's depth (when known).
    [[nodiscard]] bool validateHeight(Error* error) const;
    // The child node a record of this index node points to, from the
    // partition's loaded nodes or read now; null with the child's own error
    // (its tree and number) when it cannot be read. A node without a
    // partition (a tree made in memory) has its children in its records.
    std::shared_ptr<HFSBTreeNode> loadChild(HFSBTreeRecord& record, Error* error) const;

private:
    static std::shared_ptr<HFSBTreeNode> makeNode(NodeClass nodeClass);

    std::optional<NodeList> children_;
    RecordList records_;
    uint32_t nodeNumber_ = 0;
    std::weak_ptr<HFSPartition> partition_;
    BTNodeDescriptor descriptor_{};
};

}  // namespace hfs
