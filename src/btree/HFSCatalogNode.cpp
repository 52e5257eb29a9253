/*
 * Turns the bytes of a catalog node into keyed records, starts the search for a folder's contents
 * and renders nodes as text. loadFromData checks the node's structure, cuts it into records,
 * decodes each key and leaves the body to the subclass's loadRecordWithKey. A bad record normally
 * fails the whole load; in a node made by salvageNodeWithPartition it is noted in damagedRecords_
 * and passed over. childrenOfDirectoryWithID sets up the visited set and the result list, and the
 * collectChildren overrides do the walk.
 */
#include "btree/HFSCatalogNode.h"

#include <fmt/format.h>

#include "btree/HFSCatalogIndexNode.h"
#include "btree/HFSCatalogLeafNode.h"
#include "codec/HFSSerialization.h"
#include "records/HFSCatalogIndexRecord.h"
#include "support/QWDiagnosticLog.h"

namespace hfs {

std::shared_ptr<HFSCatalogNode> HFSCatalogNode::nodeWithPartition(const std::shared_ptr<HFSPartition>& partition,
                                                                   uint32_t nodeNumber, Error* error) {
    // For the catalog tree the base picks a leaf or an index class, both derived from
    // HFSCatalogNode, so no dynamic cast is needed. A null result passes through with its error.
    return std::static_pointer_cast<HFSCatalogNode>(
        HFSBTreeNode::nodeWithPartition(partition, nodeNumber, kHFSCatalogTreeID, error));
}

std::shared_ptr<HFSCatalogNode> HFSCatalogNode::nodeWithPartitionKind(const std::shared_ptr<HFSPartition>& partition,
                                                                       int8_t kind, Error* error) {
    if (kind == kBTIndexNode) {
        return HFSCatalogIndexNode::nodeWithPartition(partition, error);
    }
    if (kind == kBTLeafNode) {
        return HFSCatalogLeafNode::nodeWithPartition(partition, error);
    }
    // Other kinds become a plain HFSCatalogNode, which can neither decode records nor be searched:
    // both methods fail as unimplemented.
    std::shared_ptr<HFSCatalogNode> node(new HFSCatalogNode());
    node->initEmpty(partition, kind);
    return node;
}

std::optional<HFSCatalogLeafRecordList> HFSCatalogNode::childrenOfDirectoryWithID(uint32_t cnid, Error* error) {
    std::set<uint32_t> visited;
    // The starting node counts as met, so a pointer back to it is a repeat. Number 0 is left out
    // because unnumbered nodes share it.
    if (nodeNumber() != 0) {
        visited.insert(nodeNumber());
    }
    HFSCatalogLeafRecordList items;
    if (!collectChildren(cnid, visited, items, error)) {
        // Items gathered before the failure are dropped, so a caller never takes a partial listing
        // for a whole one.
        return std::nullopt;
    }
    return items;
}

bool HFSCatalogNode::collectChildren(uint32_t /*cnid*/, std::set<uint32_t>& /*visited*/,
                                     HFSCatalogLeafRecordList& /*items*/, Error* error) {
    QWGenerateError(error, NSOSStatusErrorDomain, QWUnimplementedErrorCode, "");
    return false;
}

bool HFSCatalogNode::loadRecordWithKey(const HFSCatalogKey& /*key*/, std::span<const uint8_t> /*body*/,
                                       Error* error) {
    QWGenerateError(error, NSOSStatusErrorDomain, QWUnimplementedErrorCode, "");
    return false;
}

// Tolerates damage to single records only: a bad kind byte, height or offset table still gives
// null.
std::shared_ptr<HFSCatalogNode> HFSCatalogNode::salvageNodeWithPartition(
    const std::shared_ptr<HFSPartition>& partition, uint32_t nodeNumber, std::span<const uint8_t> data,
    Error* error) {
    const std::optional<NodeClass> nodeClass = classForBTreeID(kHFSCatalogTreeID, data, error, nodeNumber);
    if (!nodeClass) {
        return nullptr;
    }
    std::shared_ptr<HFSCatalogNode> node;
    if (*nodeClass == NodeClass::CatalogLeaf) {
        node.reset(new HFSCatalogLeafNode());
    } else {
        node.reset(new HFSCatalogIndexNode());
    }
    node->setPartition(partition);
    node->setNodeNumber(nodeNumber);
    // Must be set before loadFromData, which reads it at each bad record. The node number is set
    // earlier for the same reason: the errors name it.
    node->salvaging_ = true;
    if (!node->loadFromData(data, error)) {
        return nullptr;
    }
    return node;
}

bool HFSCatalogNode::loadFromData(std::span<const uint8_t> data, Error* error) {
    // Comes first because the height and offset checks work on the descriptor it decodes.
    if (!HFSBTreeNode::loadFromData(data, error)) {
        return false;
    }
    const uint64_t nodeSize = catalogNodeSize();
    std::vector<uint16_t> offsets;
    if (!validateHeight(error) || !validateRecordOffsets(data, nodeSize, offsets, error)) {
        return false;
    }
    damagedRecords_.clear();
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        // The record is [s, e): the offsets are checked to lie inside the node.
        const std::span<const uint8_t> record = data.subspan(offsets[i], offsets[i + 1] - offsets[i]);
        // Offsets strictly increase, so a record has at least one byte to read here.
        const uint8_t keyLength = record[0];
        if (keyLength == 0) {
            continue;  // an empty key marks a record that holds nothing
        }
        // Lets the subclass name the record's place in the node. The size of records() would not
        // do, as skipped records are missing from it.
        recordIndex_ = i;
        Error recordError;
        std::optional<HFSCatalogKey> key;
        // The body follows the key's length byte and key bytes, padded to an
        // even distance from the record's start.
        const uint64_t bodyStart = uint64_t{keyLength} + 2 - keyLength % 2;
        HFSCatalogKey decoded{};
        // Key length 7 puts the body at 8, length 8 at 10 and length 37 at 38. The size test keeps
        // the later subspan inside the record; a body start equal to the size gives an empty body,
        // which the subclasses report as short.
        if (keyLength < kHFSCatalogKeyMinimumLength || keyLength > kHFSCatalogIndexKeyLength ||
            bodyStart > record.size() || !HFSSerialization::loadCatalogKey(decoded, record, nullptr)) {
            HFSGenerateNodeError(&recordError, treeID(), nodeNumber(), "NODE_KEY_DAMAGED", i, unsigned{keyLength});
        } else {
            // Set once the key is decoded, so a damaged record keeps its key when only the body is
            // bad.
            key = decoded;
            if (loadRecordWithKey(decoded, record.subspan(bodyStart), &recordError)) {
                continue;
            }
        }
        if (!salvaging_) {
            // The caller's error is written only when the load fails; a salvaged node keeps its
            // errors in damagedRecords_.
            if (error != nullptr) *error = recordError;
            return false;
        }
        damagedRecords_.push_back(DamagedRecord{i, key, recordError});
    }
    // Skipped records are not counted: the node counts the records it holds.
    setNumberOfRecords(records().size());
    return true;
}

std::string HFSCatalogNode::recordList(bool debugLines) const {
    std::string list = "(";
    for (const std::shared_ptr<HFSBTreeRecord>& record : records()) {
        std::string line;
        if (!debugLines) {
            line = record->description();
        } else if (auto leaf = std::dynamic_pointer_cast<HFSCatalogLeafRecord>(record)) {
            line = fmt::format("0x{:x} {}", leaf->parentID(), leaf->name());
        } else if (auto catalog = std::dynamic_pointer_cast<HFSCatalogRecord>(record)) {
            const uint32_t parentID = catalog->key().parentID;  // copied out of the packed key
            line = fmt::format("0x{:x} {} -> 0x{:x}", parentID, HFSNameFromBuffer(catalog->key().nodeName),
                               catalog->pointer());
        } else {
            line = fmt::format("-> 0x{:x}", record->pointer());
        }
        // The list starts as "(", so a size above 1 means that text has been added and a comma is
        // due.
        list += (list.size() > 1 ? ", " : "") + line;
    }
    return list + ")";
}

std::string HFSCatalogNode::description() const {
    return fmt::format("{} records: {}", HFSBTreeNode::description(), recordList(false));
}

void HFSCatalogNode::printDebugInfo() const {
    QWLog(fmt::format("{} 0x{:x}: bLink=0x{:x} fLink=0x{:x} leaves={}", className(), nodeNumber(), backwardLink(),
                      forwardLink(), recordList(true)));
}

}  // namespace hfs
