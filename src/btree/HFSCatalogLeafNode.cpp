/*
 * Keeps the folder, file and thread records of a catalog leaf and picks out those that belong to
 * one folder. On loading, loadRecordWithKey chooses a decoder by the record's type and passes the
 * result to addRecord, so decoded records meet the same freeSpace test as newly built ones. A
 * search through the tree ends here, where collectChildren filters the node's own items.
 */
#include "btree/HFSCatalogLeafNode.h"

#include "codec/HFSSerialization.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "records/HFSCatalogThreadRecord.h"

namespace hfs {

namespace {
constexpr uint64_t kNodeOverhead = kBTNodeDescriptorSize + 2;
}

std::shared_ptr<HFSCatalogLeafNode> HFSCatalogLeafNode::nodeWithPartition(
    const std::shared_ptr<HFSPartition>& partition, Error* /*error*/) {
    std::shared_ptr<HFSCatalogLeafNode> node(new HFSCatalogLeafNode());
    node->initEmpty(partition, kBTLeafNode);
    node->setNumberOfRecords(0);
    // height() answers 1 anyway; this call puts the 1 into the descriptor as well, which
    // nodeDescriptor() hands out.
    node->setHeight(1);
    return node;
}

HFSCatalogLeafRecordList HFSCatalogLeafNode::fileSystemItems() const {
    HFSCatalogLeafRecordList items;
    for (const std::shared_ptr<HFSBTreeRecord>& record : records()) {
        auto leafRecord = std::dynamic_pointer_cast<HFSCatalogLeafRecord>(record);
        if (leafRecord && leafRecord->isFileSystemObject()) {
            items.push_back(std::move(leafRecord));
        }
    }
    return items;
}

uint64_t HFSCatalogLeafNode::numberOfFileSystemItems() const { return fileSystemItems().size(); }

uint64_t HFSCatalogLeafNode::freeSpace() const {
    // Records of 100 and 46 bytes in a 512-byte node use 16 + 102 + 48 = 166 bytes and leave 346.
    uint64_t used = kNodeOverhead;
    for (const std::shared_ptr<HFSBTreeRecord>& record : records()) {
        used += record->lengthOfDataRepresentation() + 2;
    }
    const uint64_t nodeSize = catalogNodeSize();
    return used > nodeSize ? 0 : nodeSize - used;
}

bool HFSCatalogLeafNode::addRecord(const std::shared_ptr<HFSBTreeRecord>& record, Error* error) {
    const uint64_t length = record ? record->lengthOfDataRepresentation() : 0;
    // With 48 bytes free, a record of 46 fits and one of 48 does not. A null record gets the same
    // refusal as a full node.
    if (!record || freeSpace() < length + 2) {
        QWGenerateError(error, QWErrorDomain, QWNodeFullErrorCode, "");
        return false;
    }
    return HFSCatalogNode::addRecord(record, error);
}

bool HFSCatalogLeafNode::loadRecordWithKey(const HFSCatalogKey& key, std::span<const uint8_t> body, Error* error) {
    BigEndianReader reader(body);
    const int16_t recordType = reader.s16(0);
    // What the codec says of a body it cannot decode is about bytes; the user
    // is told which node and record hold them.
    auto damaged = [&](const Error& inner) {
        // The codec's shortage of bytes is recognized by its localized text, so this test must use
        // the same key as the codec. An empty description, as passed when even the type cannot be
        // read, counts as a short record too.
        if (inner.description == QWLocalizedText("UNEXPECTED_EOF") || inner.description.empty()) {
            HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_RECORD_SHORT", recordIndex());
        } else {
            HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_RECORD_INVALID", recordIndex(),
                                 inner.description);
        }
        return false;
    };
    if (!reader.ok()) {
        return damaged(Error{});
    }
    // Collects what the decoders and record factories report, so that damaged() can reword it
    // before it reaches the caller's error.
    Error inner;
    std::shared_ptr<HFSBTreeRecord> record;
    const std::shared_ptr<HFSBTreeNode> self = shared_from_this();
    switch (recordType) {
        case kHFSFolderRecord: {
            HFSCatalogFolder folder{};
            if (!HFSSerialization::loadFolderRecord(folder, body, &inner)) return damaged(inner);
            record = HFSCatalogFolderRecord::recordWithNode(self, key, folder, &inner);
            break;
        }
        case kHFSFileRecord: {
            HFSCatalogFile file{};
            if (!HFSSerialization::loadFileRecord(file, body, &inner)) return damaged(inner);
            record = HFSCatalogFileRecord::recordWithNode(self, key, file, &inner);
            break;
        }
        case kHFSFolderThreadRecord:
        case kHFSFileThreadRecord: {
            HFSCatalogThread thread{};
            if (!HFSSerialization::loadThreadRecord(thread, body, &inner)) return damaged(inner);
            record = HFSCatalogThreadRecord::recordWithNode(self, key, thread, &inner);
            break;
        }
        default:
            HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_RECORD_TYPE_DAMAGED", recordIndex(),
                                 int{recordType});
            return false;
    }
    if (!record) return damaged(inner);
    return addRecord(record, error);
}

// A folder spread over several leaves is gathered by the index node above, which visits each of
// them. A search started on a leaf sees that leaf alone.
bool HFSCatalogLeafNode::collectChildren(uint32_t cnid, std::set<uint32_t>& /*visited*/,
                                         HFSCatalogLeafRecordList& items, Error* /*error*/) {
    for (std::shared_ptr<HFSCatalogLeafRecord>& item : fileSystemItems()) {
        if (item->parentID() == cnid) {
            // fileSystemItems() returns a new list, so moving from it leaves the node's own
            // records in place.
            items.push_back(std::move(item));
        }
    }
    return true;
}

}  // namespace hfs
