/*
 * Fills catalog index nodes with pointers to child nodes, decodes such pointers from disk, and
 * descends through them to gather the contents of one folder. Building and loading both append
 * through HFSBTreeNode::addRecord, but only addChild tests for room first. A search loads each
 * child that may hold the folder's records, has checkChild approve it and then recurses, with one
 * visited set and one result list shared by the whole descent.
 */
#include "btree/HFSCatalogIndexNode.h"

#include "records/HFSCatalogIndexRecord.h"

namespace hfs {

namespace {
// An index record with its offset entry: a 38-byte key, a 4-byte pointer, 2 bytes of table.
constexpr uint64_t kIndexRecordSpace = 44;
// The descriptor's 14 bytes and the 2-byte offset entry of the free space, which an empty node has
// too.
constexpr uint64_t kNodeOverhead = kBTNodeDescriptorSize + 2;

uint64_t parentIDOf(const std::shared_ptr<HFSBTreeRecord>& record) {
    auto catalogRecord = std::dynamic_pointer_cast<HFSCatalogRecord>(record);
    return catalogRecord ? catalogRecord->parentID() : 0;
}
}  // namespace

std::shared_ptr<HFSCatalogIndexNode> HFSCatalogIndexNode::nodeWithPartition(
    const std::shared_ptr<HFSPartition>& partition, Error* /*error*/) {
    std::shared_ptr<HFSCatalogIndexNode> node(new HFSCatalogIndexNode());
    node->initEmpty(partition, kBTIndexNode);
    node->setNumberOfRecords(0);
    return node;
}

uint64_t HFSCatalogIndexNode::freeSpace() const {
    const uint64_t used = kNodeOverhead + kIndexRecordSpace * records().size();
    const uint64_t nodeSize = catalogNodeSize();
    // Loading does not test for room, so used may exceed the node size; without the clamp the
    // unsigned subtraction would wrap to a huge number.
    return used > nodeSize ? 0 : nodeSize - used;
}

bool HFSCatalogIndexNode::addChild(const std::shared_ptr<HFSBTreeNode>& child, Error* error) {
    std::shared_ptr<HFSCatalogIndexRecord> record =
        HFSCatalogIndexRecord::indexRecordWithNode(shared_from_this(), child, error);
    if (!record) {
        return false;
    }
    if (freeSpace() < record->lengthOfDataRepresentation() + 2) {
        QWGenerateError(error, QWErrorDomain, QWNodeFullErrorCode, "");
        return false;
    }
    return HFSBTreeNode::addRecord(record, error);
}

bool HFSCatalogIndexNode::loadRecordWithKey(const HFSCatalogKey& key, std::span<const uint8_t> body, Error* error) {
    BigEndianReader reader(body);
    const uint32_t childNumber = reader.u32(0);
    if (!reader.ok()) {
        HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_RECORD_SHORT", recordIndex());
        return false;
    }
    std::shared_ptr<HFSCatalogIndexRecord> record =
        HFSCatalogIndexRecord::recordWithNode(shared_from_this(), key, childNumber, error);
    return record && HFSBTreeNode::addRecord(record, error);
}

bool HFSCatalogIndexNode::checkChild(const std::shared_ptr<HFSCatalogNode>& child, std::set<uint32_t>& visited,
                                     Error* error) const {
    // Heights fall by one per level, so a descent always ends at the leaves,
    // whatever the pointers say.
    if (child->height() + 1 != height()) {
        HFSGenerateNodeError(error, treeID(), child->nodeNumber(), "NODE_CHILD_HEIGHT_DAMAGED",
                             unsigned{child->height()}, nodeNumber(), unsigned{height()});
        return false;
    }
    // Node 0 is the header node: only nodes not yet numbered carry it.
    if (child->nodeNumber() != 0 && !visited.insert(child->nodeNumber()).second) {
        // A child met twice would have its records gathered twice.
        HFSGenerateNodeError(error, treeID(), child->nodeNumber(), "NODE_LOOP");
        return false;
    }
    return true;
}

bool HFSCatalogIndexNode::collectChildren(uint32_t cnid, std::set<uint32_t>& visited,
                                          HFSCatalogLeafRecordList& items, Error* error) {
    // With first keys of parents 2, 5, 5 and 9, a search for 5 visits the first three children:
    // the one starting at 2 may end with records of 5. A search for 7 visits only the third, since
    // the successors of the first two still lie below 7.
    const RecordList& list = records();
    for (size_t i = 0; i < list.size(); ++i) {
        if (parentIDOf(list[i]) > cnid) {
            continue;
        }
        if (i + 1 < list.size() && parentIDOf(list[i + 1]) < cnid) {
            continue;
        }
        auto child = std::dynamic_pointer_cast<HFSCatalogNode>(loadChild(*list[i], error));
        if (!child) {
            return false;  // the error names the child and why it cannot be read
        }
        // checkChild must run first: it enters the child in visited before the descent goes below
        // it.
        if (!checkChild(child, visited, error) || !child->collectChildren(cnid, visited, items, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace hfs
