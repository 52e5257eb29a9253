/*
 * Makes and encodes the entries that lead from an index node to its children. An entry comes
 * either from a key and number already known or from a child node, whose first record then lends
 * its key and whose number becomes the pointer. In the second case the child must already hold its
 * first record, because the key is copied once and does not follow later changes.
 */
#include "records/HFSCatalogIndexRecord.h"

#include <fmt/format.h>

#include "btree/HFSBTreeNode.h"

namespace hfs {

namespace {
constexpr uint64_t kPointerSize = 4;
}

HFSCatalogIndexRecord::HFSCatalogIndexRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                                             uint32_t pointer)
    : HFSCatalogRecord(node, key, pointer) {}

std::shared_ptr<HFSCatalogIndexRecord> HFSCatalogIndexRecord::recordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, uint32_t pointer, Error* /*error*/) {
    return std::shared_ptr<HFSCatalogIndexRecord>(new HFSCatalogIndexRecord(node, key, pointer));
}

std::shared_ptr<HFSCatalogIndexRecord> HFSCatalogIndexRecord::indexRecordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, const std::shared_ptr<HFSBTreeNode>& targetNode, Error* error) {
    // A null target and a target without records take the same error path; the null one is
    // reported with node number 0.
    std::shared_ptr<HFSBTreeRecord> first = targetNode ? targetNode->firstRecord() : nullptr;
    if (!first) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EMPTY_CHILD_NODE",
                        targetNode ? targetNode->nodeNumber() : 0);
        return nullptr;
    }
    auto firstCatalogRecord = std::dynamic_pointer_cast<HFSCatalogRecord>(first);
    if (!firstCatalogRecord) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INAPPROPRIATE_RECORD_TYPE");
        return nullptr;
    }
    // A leaf key of a short name becomes an index key of the same name; the
    // encoder pads the name with zeros up to the 37 key bytes.
    HFSCatalogKey key = firstCatalogRecord->key();
    // key is a copy, so setting its length to 37 leaves the child's own record unchanged.
    key.keyLength = kHFSCatalogIndexKeyLength;
    auto record = recordWithNode(node, key, targetNode->nodeNumber(), error);
    if (record) {
        // With the cache filled, childNode returns this very node without asking the partition.
        record->setChildNode(targetNode);
    }
    return record;
}

uint64_t HFSCatalogIndexRecord::lengthOfDataRepresentation() const {
    return HFSCatalogRecord::lengthOfDataRepresentation() + kPointerSize;
}

std::optional<Bytes> HFSCatalogIndexRecord::dataRepresentationWithError(Error* error) const {
    std::optional<Bytes> data = HFSCatalogRecord::dataRepresentationWithError(error);
    if (!data) {
        return std::nullopt;
    }
    BigEndianWriter writer(*data);
    // The write starts at the current end of the data: after a 38-byte key the pointer takes bytes
    // 38 to 41, and 0x1234 is stored as 00 00 12 34.
    writer.u32(data->size(), pointer());
    return data;
}

std::string HFSCatalogIndexRecord::description() const {
    return fmt::format("{} -> 0x{:x}", HFSCatalogRecord::description(), pointer());
}

}  // namespace hfs
