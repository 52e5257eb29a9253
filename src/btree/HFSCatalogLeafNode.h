// HFSCatalogLeafNode: a leaf node of the catalog B-tree (kind -1, height 1).
//
// Holds folder, file and thread records; the folder and file records are the
// node's file-system items. On the building side it accepts a record only
// while the node still fits, and refuses with QWErrorDomain code -2 (node full)
// so that the generator opens the next leaf.
#pragma once

#include <memory>

#include "btree/HFSCatalogNode.h"

namespace hfs {

class HFSCatalogLeafNode : public HFSCatalogNode {
public:
    using HFSCatalogNode::nodeWithPartition;
    // A new empty leaf node of the partition's catalog tree.
    [[nodiscard]] static std::shared_ptr<HFSCatalogLeafNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, Error* error = nullptr);

    // The folder and file records, in record order (thread records left out).
    HFSCatalogLeafRecordList fileSystemItems() const;
    uint64_t numberOfFileSystemItems() const;

    // Appends when freeSpace >= the record's length + 2; refuses with code -2
    // and leaves the node unchanged otherwise.
    [[nodiscard]] bool addRecord(const std::shared_ptr<HFSBTreeRecord>& record, Error* error = nullptr) override;

    int8_t kind() const override { return kBTLeafNode; }
    uint8_t height() const override { return 1; }
    // Leaves always lie at height 1, whatever is asked.
    void setHeight(uint8_t /*height*/) override { HFSCatalogNode::setHeight(1); }
    // N - 16 - the sum of (record length + 2).
    uint64_t freeSpace() const override;
    [[nodiscard]] bool loadRecordWithKey(const HFSCatalogKey& key, std::span<const uint8_t> body,
                                         Error* error = nullptr) override;
    std::string_view className() const override { return "HFSCatalogLeafNode"; }

protected:
    friend class HFSBTreeNode;
    friend class HFSCatalogNode;  // makes nodes for salvage
    HFSCatalogLeafNode() = default;

    // The node's items whose parent is `cnid`; the forward link is not followed.
    [[nodiscard]] bool collectChildren(uint32_t cnid, std::set<uint32_t>& visited, HFSCatalogLeafRecordList& items,
                                       Error* error) override;
};

}  // namespace hfs
