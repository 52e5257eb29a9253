// HFSCatalogIndexNode: an index node of the catalog B-tree (kind 0).
//
// Holds one HFSCatalogIndexRecord per child: the child's first key with key
// length 37 and the child's node number, 42 bytes plus a 2-byte offset entry.
// A 512-byte node therefore takes at most 11 children (496 - 11 x 44 = 12).
#pragma once

#include <memory>

#include "btree/HFSCatalogNode.h"

namespace hfs {

class HFSCatalogIndexNode : public HFSCatalogNode {
public:
    using HFSCatalogNode::nodeWithPartition;
    // A new empty index node of the partition's catalog tree.
    [[nodiscard]] static std::shared_ptr<HFSCatalogIndexNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, Error* error = nullptr);

    // Appends an index record for `child` (whose node number must be set) when
    // it fits; refuses with QWErrorDomain -2 (node full) otherwise.
    [[nodiscard]] bool addChild(const std::shared_ptr<HFSBTreeNode>& child, Error* error = nullptr);

    int8_t kind() const override { return kBTIndexNode; }
    // N - 16 - 44 per record.
    uint64_t freeSpace() const override;
    [[nodiscard]] bool loadRecordWithKey(const HFSCatalogKey& key, std::span<const uint8_t> body,
                                         Error* error = nullptr) override;
    std::string_view className() const override { return "HFSCatalogIndexNode"; }

protected:
    friend class HFSBTreeNode;
    friend class HFSCatalogNode;  // makes nodes for salvage
    HFSCatalogIndexNode() = default;

    // Visits every child whose key range can hold records of `cnid`: a record is
    // skipped when its parent ID is above cnid, or when its successor's is below.
    // Each child must lie one level below this node and be met only once.
    [[nodiscard]] bool collectChildren(uint32_t cnid, std::set<uint32_t>& visited, HFSCatalogLeafRecordList& items,
                                       Error* error) override;

private:
    [[nodiscard]] bool checkChild(const std::shared_ptr<HFSCatalogNode>& child, std::set<uint32_t>& visited,
                                  Error* error) const;
};

}  // namespace hfs
