// HFSExtentsNode: a node of the extents overflow B-tree (tree 3).
//
// Records are an HFSExtentKey (8 bytes on disk with key length 7) followed by
// a 12-byte extent record in a leaf node, or a 32-bit child node number in an
// index node. An index node yields plain HFSBTreeRecord child pointers; a leaf
// node keeps the extent record of every record (extentRecordAtIndex) and
// answers numberOfExtents/extentAtIndex for its last one. The keys are kept
// too, one per record, in the key array.
//
// What loading validates: the offsets and height as HFSBTreeNode does, key
// lengths of at most 7, and that each record holds the data read from it.
// Header nodes are refused ("EXTRA_BTREE_HEADER"); map nodes and unknown kinds
// load without records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "btree/HFSBTreeNode.h"

namespace hfs {

class HFSExtentsNode : public HFSBTreeNode {
public:
    using HFSBTreeNode::nodeWithPartition;
    // Node `nodeNumber` of the partition's extents tree.
    [[nodiscard]] static std::shared_ptr<HFSExtentsNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, Error* error = nullptr);
    // Decodes an extents-tree node from its bytes.
    [[nodiscard]] static std::shared_ptr<HFSExtentsNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, std::span<const uint8_t> data,
        Error* error = nullptr);
    // A new empty extents node of `kind`.
    [[nodiscard]] static std::shared_ptr<HFSExtentsNode> nodeWithPartitionKind(
        const std::shared_ptr<HFSPartition>& partition, int8_t kind, Error* error = nullptr);

    uint64_t treeID() const override { return kHFSExtentsTreeID; }
    // The extent record's descriptors up to the first with blockCount 0 (0 to 3).
    uint64_t numberOfExtents() const;
    // Descriptor `index`, or {0, 0} beyond numberOfExtents.
    HFSExtentDescriptor extentAtIndex(uint64_t index) const;
    const std::vector<HFSExtentKey>& keys() const { return keys_; }
    // The extent record of leaf record `index`; all zero for an index node or
    // an index beyond the records.
    HFSExtentRecord extentRecordAtIndex(uint64_t index) const;

    [[nodiscard]] bool loadFromData(std::span<const uint8_t> data, Error* error = nullptr) override;
    std::string_view className() const override { return "HFSExtentsNode"; }

protected:
    friend class HFSBTreeNode;
    HFSExtentsNode() = default;

private:
    [[nodiscard]] bool loadRecord(std::span<const uint8_t> record, uint64_t index, Error* error);

    std::vector<HFSExtentKey> keys_;
    std::vector<HFSExtentRecord> leafExtents_;  // one per leaf record
    HFSExtentRecord extents_{};
};

}  // namespace hfs
