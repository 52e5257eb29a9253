// HFSCatalogIndexRecord: one record of a catalog index node.
//
// On disk: the key of the child node's first record with keyLength 37 (index
// keys are always 37 key bytes in HFS, 38 with the length byte, the name
// zero-padded), then the child's node number as a big-endian 32-bit value:
// 42 bytes in all.
#pragma once

#include <memory>

#include "records/HFSCatalogRecord.h"

namespace hfs {

class HFSCatalogIndexRecord : public HFSCatalogRecord {
public:
    // An index record of `node` pointing at `targetNode`, whose node number must
    // already be set. Fails with "EMPTY_CHILD_NODE" when the target holds no
    // record and "INAPPROPRIATE_RECORD_TYPE" when its first record has no key.
    // The target is kept as the record's child node.
    [[nodiscard]] static std::shared_ptr<HFSCatalogIndexRecord> indexRecordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const std::shared_ptr<HFSBTreeNode>& targetNode,
        Error* error = nullptr);
    // An index record read from disk: its key and the child's node number.
    [[nodiscard]] static std::shared_ptr<HFSCatalogIndexRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, uint32_t pointer,
        Error* error = nullptr);

    uint64_t lengthOfDataRepresentation() const override;
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const override;
    std::string description() const override;
    std::string_view className() const override { return "HFSCatalogIndexRecord"; }

protected:
    HFSCatalogIndexRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, uint32_t pointer);
};

}  // namespace hfs
