/*
 * Decodes nodes of the extents overflow tree into a key array plus either extent records or child
 * pointers. The factories delegate to the base class with the extents tree's ID, and loading
 * starts with the base class too, since the kind and record count it reads decide how the rest is
 * decoded. Each record is then cut out by the validated offset table and decoded on its own; the
 * first that fails ends the load.
 */
#include "btree/HFSExtentsNode.h"

#include "codec/HFSSerialization.h"
#include "records/HFSBTreeRecord.h"

namespace hfs {

std::shared_ptr<HFSExtentsNode> HFSExtentsNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& partition,
                                                                   uint32_t nodeNumber, Error* error) {
    // The cast is unchecked: it relies on the base factory making an HFSExtentsNode for this tree
    // ID. A null result stays null.
    return std::static_pointer_cast<HFSExtentsNode>(
        HFSBTreeNode::nodeWithPartition(partition, nodeNumber, kHFSExtentsTreeID, error));
}

std::shared_ptr<HFSExtentsNode> HFSExtentsNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& partition,
                                                                   uint32_t nodeNumber,
                                                                   std::span<const uint8_t> data, Error* error) {
    return std::static_pointer_cast<HFSExtentsNode>(
        HFSBTreeNode::nodeWithPartition(partition, nodeNumber, kHFSExtentsTreeID, data, error));
}

std::shared_ptr<HFSExtentsNode> HFSExtentsNode::nodeWithPartitionKind(const std::shared_ptr<HFSPartition>& partition,
                                                                       int8_t kind, Error* /*error*/) {
    // The constructor is protected, so std::make_shared could not call it.
    std::shared_ptr<HFSExtentsNode> node(new HFSExtentsNode());
    node->initEmpty(partition, kind);
    return node;
}

// Counts in the extent record decoded last and stops at the first empty descriptor: block counts
// 5, 0, 2 give 1.
uint64_t HFSExtentsNode::numberOfExtents() const {
    uint64_t count = 0;
    while (count < extents_.size() && extents_[count].blockCount != 0) {
        ++count;
    }
    return count;
}

// The bound is the count of used descriptors, so one lying behind an empty descriptor also reads
// as {0, 0}.
HFSExtentDescriptor HFSExtentsNode::extentAtIndex(uint64_t index) const {
    return index < numberOfExtents() ? extents_[index] : HFSExtentDescriptor{0, 0};
}

HFSExtentRecord HFSExtentsNode::extentRecordAtIndex(uint64_t index) const {
    return index < leafExtents_.size() ? leafExtents_[index] : HFSExtentRecord{};
}

bool HFSExtentsNode::loadFromData(std::span<const uint8_t> data, Error* error) {
    if (!HFSBTreeNode::loadFromData(data, error)) {
        return false;
    }
    const uint64_t nodeSize = nodeSizeOfTree(kHFSExtentsTreeID);
    if (data.size() < nodeSize) {
        HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_SHORT", data.size());
        return false;
    }
    // One zeroed key per record up front, so loadRecord can store by index and a record with an
    // empty key keeps a zero key.
    keys_.assign(numberOfRecords(), HFSExtentKey{});
    leafExtents_.clear();
    if (numberOfRecords() == 0 || (kind() != kBTIndexNode && kind() != kBTLeafNode)) {
        return true;  // map nodes and unknown kinds carry no extents records
    }
    std::vector<uint16_t> offsets;
    if (!validateHeight(error) || !validateRecordOffsets(data, nodeSize, offsets, error)) {
        return false;
    }
    // The table has one entry more than there are records, the last being the end of the last
    // record: offsets 14, 34, 54 give two records of 20 bytes.
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        if (!loadRecord(data.subspan(offsets[i], offsets[i + 1] - offsets[i]), i, error)) {
            return false;
        }
    }
    return true;
}

// Needs a record of at least one byte, as the key length is read before any size check.
bool HFSExtentsNode::loadRecord(std::span<const uint8_t> record, uint64_t index, Error* error) {
    const uint8_t keyLength = record[0];
    if (keyLength > kHFSExtentKeyLength) {
        HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_KEY_DAMAGED", index, unsigned{keyLength});
        return false;
    }
    // A full key takes 8 bytes; an empty one only its length byte.
    const uint64_t dataStart = keyLength != 0 ? kHFSExtentKeySize : 1;
    const uint64_t dataLength = kind() == kBTIndexNode ? 4 : kHFSExtentRecordSize;
    // The range test must come first: once it passes with a non-empty key, the record is known to
    // hold the 8 key bytes taken here. A leaf record then needs 8 + 12 = 20 bytes, an index record
    // 8 + 4 = 12.
    if (!rangeFits(record.size(), dataStart, dataLength) ||
        (keyLength != 0 && !HFSSerialization::loadExtentKey(keys_[index], record.first(kHFSExtentKeySize), nullptr))) {
        HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_RECORD_SHORT", index);
        return false;
    }
    const std::span<const uint8_t> body = record.subspan(dataStart, dataLength);
    if (kind() == kBTLeafNode) {
        // Decoded into extents_ and then copied, which leaves the last record there for
        // numberOfExtents and extentAtIndex.
        if (!HFSSerialization::loadExtentRecord(extents_, body, nullptr)) {
            HFSGenerateNodeError(error, treeID(), nodeNumber(), "NODE_RECORD_SHORT", index);
            return false;
        }
        leafExtents_.push_back(extents_);
        return true;
    }
    BigEndianReader reader(body);
    // shared_from_this needs the node to be owned by a shared_ptr already, as the factories
    // ensure.
    std::shared_ptr<HFSBTreeRecord> child = HFSBTreeRecord::recordWithNode(shared_from_this(), reader.u32(0), error);
    return child && HFSBTreeNode::addRecord(child, error);
}

}  // namespace hfs
