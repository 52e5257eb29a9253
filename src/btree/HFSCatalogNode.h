// HFSCatalogNode: the common part of the catalog B-tree's nodes (tree 4).
//
// Decodes a catalog node's records behind their catalog keys and lists a
// folder's items by walking the tree from the root. The concrete classes are
// HFSCatalogIndexNode and HFSCatalogLeafNode; only a node made empty with a kind
// other than index or leaf stays of this class, and then it lists nothing.
//
// What loading validates beyond HFSBTreeNode's offsets and height: every key
// lies inside its record and is at most 37 bytes long (the longest catalog key
// in HFS) or empty; a record with an empty key is skipped. Record bodies shorter
// than what is read from them fail with "NODE_RECORD_SHORT".
//
// A node loaded for salvage (salvageNodeWithPartition) keeps the records that
// decode and lists the others with their errors (and their keys when those
// decode), instead of failing as a whole: HFSCatalogSalvage reads a damaged
// catalog that way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "btree/HFSBTreeNode.h"
#include "records/HFSCatalogLeafRecord.h"

namespace hfs {

class HFSCatalogNode : public HFSBTreeNode {
public:
    // A record of a node loaded for salvage that could not be decoded.
    struct DamagedRecord {
        uint64_t index = 0;
        std::optional<HFSCatalogKey> key;  // when the key itself decoded
        Error error;
    };

    using HFSBTreeNode::nodeWithPartition;
    // Node `nodeNumber` of the partition's catalog tree, as an index or leaf node.
    [[nodiscard]] static std::shared_ptr<HFSCatalogNode> nodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, Error* error = nullptr);
    // Node `nodeNumber` decoded from `data` for salvage: the descriptor, height
    // and offset table must be sound, damaged records are kept aside
    // (damagedRecords) rather than failing the node.
    [[nodiscard]] static std::shared_ptr<HFSCatalogNode> salvageNodeWithPartition(
        const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, std::span<const uint8_t> data,
        Error* error = nullptr);
    const std::vector<DamagedRecord>& damagedRecords() const { return damagedRecords_; }
    // A new empty node: an index node for kind 0, a leaf for kind -1, else a
    // plain catalog node.
    [[nodiscard]] static std::shared_ptr<HFSCatalogNode> nodeWithPartitionKind(
        const std::shared_ptr<HFSPartition>& partition, int8_t kind, Error* error = nullptr);

    // The folder and file records whose parent is `cnid`, in catalog order. This
    // class lists nothing: it fails with NSOSStatusErrorDomain -4.
    [[nodiscard]] virtual std::optional<HFSCatalogLeafRecordList> childrenOfDirectoryWithID(
        uint32_t cnid, Error* error = nullptr);
    // Makes a record from a decoded key and its body and appends it; this class
    // fails with NSOSStatusErrorDomain -4.
    [[nodiscard]] virtual bool loadRecordWithKey(const HFSCatalogKey& key, std::span<const uint8_t> body,
                                                 Error* error = nullptr);
    [[nodiscard]] bool loadFromData(std::span<const uint8_t> data, Error* error = nullptr) override;

    uint64_t treeID() const override { return kHFSCatalogTreeID; }
    std::string description() const override;
    std::string_view className() const override { return "HFSCatalogNode"; }
    // Writes the node's records to the diagnostic log (a debugging aid).
    void printDebugInfo() const;

protected:
    friend class HFSBTreeNode;
    friend class HFSCatalogIndexNode;  // descends into its children's collectChildren
    HFSCatalogNode() = default;

    // The node size of the catalog tree (512 without a partition).
    uint16_t catalogNodeSize() const { return nodeSizeOfTree(kHFSCatalogTreeID); }
    // Descends from this node, visiting each node at most once per listing.
    [[nodiscard]] virtual bool collectChildren(uint32_t cnid, std::set<uint32_t>& visited,
                                               HFSCatalogLeafRecordList& items, Error* error);
    // The records' descriptions as one list.
    std::string recordList(bool debugLines) const;
    // The index of the record being decoded, for the errors of loadRecordWithKey.
    uint64_t recordIndex() const { return recordIndex_; }

private:
    bool salvaging_ = false;
    uint64_t recordIndex_ = 0;
    std::vector<DamagedRecord> damagedRecords_;
};

}  // namespace hfs
