/*
 * Answers folder listings from the root node's descent while that works, and from one pass over
 * the tree's nodes in number order once it fails. The pass fills a map of decoded items and a map
 * of misses, both keyed by parent ID, plus the errors of lost nodes; later listings are plain
 * lookups in these maps. Thread records are matched against the found items only after the last
 * node is read, so the leaves are kept until then. A separate function tells why a tree's root
 * node did not load.
 */
#include "btree/HFSCatalogSalvage.h"

#include <algorithm>

#include <fmt/format.h>

#include "btree/HFSCatalogNode.h"
#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"
#include "records/HFSCatalogThreadRecord.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// Offsets in the node descriptor: two 32-bit links fill bytes 0 to 7, so kind and height follow
// them. They are read raw here, before the node is decoded.
constexpr uint64_t kKindByte = 8;
constexpr uint64_t kHeightByte = 9;

// The first byte holds the length and is capped at 31, the characters that fit behind it: a
// damaged length of 40 decodes 31 bytes instead of running past the array.
std::string nameOf(const uint8_t (&nodeName)[32]) {
    const size_t length = std::min<size_t>(nodeName[0], sizeof nodeName - 1);
    return HFSSerialization::decodeHFSFilename(std::span<const uint8_t>(nodeName + 1, length));
}

HFSCatalogLeafRecordList fileSystemObjects(const HFSCatalogLeafRecordList& records) {
    HFSCatalogLeafRecordList items;
    for (const auto& record : records) {
        if (record && record->isFileSystemObject()) items.push_back(record);
    }
    return items;
}

}  // namespace

HFSCatalogSalvage::HFSCatalogSalvage(std::shared_ptr<HFSPartition> partition) : partition_(std::move(partition)) {}

// Once the scan has run, the descent is not tried again. Misses exist only after it, so `missed`
// is left untouched by a listing that the descent answers.
HFSCatalogLeafRecordList HFSCatalogSalvage::childrenOfDirectoryWithID(uint32_t folderID,
                                                                      std::vector<HFSCatalogMiss>* missed) {
    if (!partition_) return {};
    if (!scanned_) {
        std::shared_ptr<HFSCatalogNode> root = partition_->rootCatalogNode();
        if (root) {
            // The error is dropped: failure alone leads to the scan, which collects its own
            // errors.
            if (auto children = root->childrenOfDirectoryWithID(folderID, nullptr)) {
                return fileSystemObjects(*children);
            }
        } else if (partition_->catalogHeader().leafRecords == 0) {
            return {};  // an empty catalog holds nothing
        }
        scan();
    }
    if (missed != nullptr) {
        auto misses = misses_.find(folderID);
        // Appended without clearing, so a caller can gather the misses of several folders in one
        // vector.
        if (misses != misses_.end()) missed->insert(missed->end(), misses->second.begin(), misses->second.end());
    }
    auto children = children_.find(folderID);
    return children == children_.end() ? HFSCatalogLeafRecordList() : children->second;
}

// lostNodesTaken_ counts the errors already handed out: with five stored and three taken, the last
// two are returned. lostNodes_ must therefore only grow at its end.
std::vector<Error> HFSCatalogSalvage::takeLostNodes() {
    std::vector<Error> taken(lostNodes_.begin() + static_cast<std::ptrdiff_t>(lostNodesTaken_), lostNodes_.end());
    lostNodesTaken_ = lostNodes_.size();
    return taken;
}

void HFSCatalogSalvage::scan() {
    scanned_ = true;
    const BTHeaderRec header = partition_->catalogHeader();
    const uint8_t* map = partition_->catalogBitMap();
    const uint64_t mapLength = partition_->catalogBitMapLength();
    // Node 0 is the header node; nodes the map leaves free hold nothing.
    for (uint32_t n = 1; n < header.totalNodes && n / 8 < mapLength; ++n) {
        // The map's highest bit comes first: node 10 is bit 0x20 of byte 1. Without a map every
        // node is skipped.
        if (map == nullptr || (map[n / 8] & (0x80u >> (n % 8))) == 0) continue;
        Error error;
        std::optional<Bytes> data = HFSBTreeNode::readNodeData(partition_, n, kHFSCatalogTreeID, &error);
        if (!data) {
            lostNodes_.push_back(error);
            lostNodeNumbers_.push_back(n);
            continue;
        }
        // Kind is a signed byte, -1 for a leaf. An index node is passed over only with a height of
        // 2 or more; one claiming less contradicts itself and goes on to the salvage load.
        const auto kind = static_cast<int8_t>((*data)[kKindByte]);
        // Map nodes and index nodes name no items: the leaves are read
        // directly, so even a damaged index node loses nothing.
        if (kind == kBTMapNode || (kind == kBTIndexNode && (*data)[kHeightByte] >= 2)) continue;
        std::shared_ptr<HFSCatalogNode> node = HFSCatalogNode::salvageNodeWithPartition(partition_, n, *data, &error);
        if (!node || !node->isLeaf()) {
            if (!node) lostNodes_.push_back(error);
            if (!node) lostNodeNumbers_.push_back(n);
            continue;
        }
        scanLeaf(node);
    }
    // Nodes were read by number, which need not follow key order, so each folder is sorted here.
    // The stable sort leaves records with equal keys in the order they were read.
    for (auto& [parent, records] : children_) {
        std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return HFSCompareCatalogKeys(a->key(), b->key()) < 0;
        });
    }
    // Must come last: it needs the complete children_ and misses_ to tell which items are still
    // unaccounted for.
    nameLostItems();
}

void HFSCatalogSalvage::scanLeaf(const std::shared_ptr<HFSCatalogNode>& leaf) {
    // Keeps the node alive for its records, and its thread records at hand for nameLostItems.
    leaves_.push_back(leaf);
    for (const auto& record : leaf->records()) {
        auto item = std::dynamic_pointer_cast<HFSCatalogLeafRecord>(record);
        if (item && item->isFileSystemObject()) children_[item->parentID()].push_back(item);
    }
    for (const HFSCatalogNode::DamagedRecord& damaged : leaf->damagedRecords()) {
        // A damaged thread record (empty name) loses no item: its item's own
        // record may be whole.
        if (!damaged.key || damaged.key->nodeName[0] == 0) {
            if (!damaged.key) lostNodes_.push_back(damaged.error);  // no folder to name it in
            continue;
        }
        const uint32_t parent = damaged.key->parentID;  // a packed field: copied, not bound to a reference
        misses_[parent].push_back({nameOf(damaged.key->nodeName), damaged.error.description});
    }
    // A leaf that decoded in part also counts here, once however many records it lost, because a
    // missing item may have been in it.
    if (!leaf->damagedRecords().empty()) lostNodeNumbers_.push_back(leaf->nodeNumber());
}

// An item whose thread record was read but whose own record was not lies in
// the damage: the thread gives its folder and name.
void HFSCatalogSalvage::nameLostItems() {
    std::set<uint32_t> found;
    // Pairs of folder and name already reported, so that an item known from both a damaged key and
    // a thread record is named once.
    std::set<std::pair<uint32_t, std::string>> named;
    for (const auto& [parent, records] : children_) {
        for (const auto& record : records) found.insert(record->cnid());
    }
    for (const auto& [parent, misses] : misses_) {
        for (const auto& miss : misses) named.insert({parent, miss.name});
    }
    std::string nodes;
    // Nodes 4 and 9 give "4, 9". Each message carries the whole list, as a thread record does not
    // say which node held its item.
    for (uint32_t n : lostNodeNumbers_) nodes += (nodes.empty() ? "" : ", ") + std::to_string(n);
    for (const auto& leaf : leaves_) {
        for (const auto& record : leaf->records()) {
            auto thread = std::dynamic_pointer_cast<HFSCatalogThreadRecord>(record);
            if (!thread || found.count(thread->cnid()) != 0) continue;
            const std::string name = nameOf(thread->threadDescriptor().nodeName);
            // The insertion is also the test: it fails when the pair is already there.
            if (!named.insert({thread->parentID(), name}).second) continue;
            misses_[thread->parentID()].push_back({name, QWLocalizedText("CATALOG_RECORD_LOST %@", nodes)});
        }
    }
}

std::optional<Error> HFSTreeRootDamage(const std::shared_ptr<HFSPartition>& partition, uint64_t treeID) {
    if (!partition) return std::nullopt;
    BTHeaderRec header{};
    if (!partition->getBTreeHeader(header, treeID, nullptr) || header.leafRecords == 0) return std::nullopt;
    const bool loaded = treeID == kHFSCatalogTreeID ? partition->rootCatalogNode() != nullptr
                                                    : partition->rootExtentsNode() != nullptr;
    if (loaded) return std::nullopt;
    Error error;
    // A null root pointer carries no reason, so the node is loaded again just to obtain the error.
    // If this load succeeds, there is no damage to tell.
    if (HFSBTreeNode::nodeWithPartition(partition, header.rootNode, treeID, &error)) return std::nullopt;
    return error;
}

}  // namespace hfs
