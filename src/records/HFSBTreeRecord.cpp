/*
 * Gives records their link down to a child node and the defaults that subclasses override for
 * encoding and description. Creation only stores the node and a node number. The child is looked
 * up when childNode is called, through the holder's partition if it has one, otherwise by a direct
 * load that the record caches. childNode takes no error argument, so it reports failures itself.
 */
#include "records/HFSBTreeRecord.h"

#include <fmt/format.h>

#include "btree/HFSBTreeNode.h"
#include "volume/HFSPartition.h"

namespace hfs {

HFSBTreeRecord::HFSBTreeRecord(const std::shared_ptr<HFSBTreeNode>& node, uint32_t pointer)
    : pointer_(pointer), node_(node) {}

HFSBTreeRecord::~HFSBTreeRecord() = default;

std::shared_ptr<HFSBTreeRecord> HFSBTreeRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                               Error* error) {
    return recordWithNode(node, 0, error);
}

std::shared_ptr<HFSBTreeRecord> HFSBTreeRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                               uint32_t pointer, Error* /*error*/) {
    return std::shared_ptr<HFSBTreeRecord>(new HFSBTreeRecord(node, pointer));
}

std::shared_ptr<HFSBTreeNode> HFSBTreeRecord::childNode() {
    // The cache is tested before the pointer, so a child put in by setChildNode is returned
    // without a lookup. Pointer 0 with an empty cache gives null and reports nothing.
    if (childNodeCache_ || pointer_ == 0) {
        return childNodeCache_;
    }
    Error error;
    std::shared_ptr<HFSBTreeNode> holder = node();
    if (!holder) {
        // The record outlived its node: there is no tree to load from.
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "NODE_NOT_FOUND", pointer_);
    } else if (std::shared_ptr<HFSPartition> partition = holder->partition()) {
        // Loaded nodes belong to the partition (HFSPartition::loadedNode).
        if (std::shared_ptr<HFSBTreeNode> loaded = partition->loadedNode(holder->treeID(), pointer_)) {
            return loaded;
        }
        std::shared_ptr<HFSBTreeNode> loaded =
            HFSBTreeNode::nodeWithPartition(partition, pointer_, holder->treeID(), &error);
        if (loaded) {
            // The node is registered with the partition, not put in childNodeCache_, so this
            // record takes no ownership and a later call asks loadedNode again.
            partition->rememberLoadedNode(holder->treeID(), pointer_, loaded);
            return loaded;
        }
    } else {
        childNodeCache_ = HFSBTreeNode::nodeWithPartition(nullptr, pointer_, holder->treeID(), &error);
    }
    // One report serves three failures: the holder is gone, the load through the partition gave
    // null, or the load without a partition did.
    if (!childNodeCache_) {
        QWReportError(error);
    }
    return childNodeCache_;
}

uint64_t HFSBTreeRecord::lengthOfDataRepresentation() const { return 0; }

std::optional<Bytes> HFSBTreeRecord::dataRepresentationWithError(Error* error) const {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "Abstract Superclass");
    return std::nullopt;
}

std::string HFSBTreeRecord::identity() const {
    return fmt::format("{} 0x{:x}", className(), reinterpret_cast<uintptr_t>(this));
}

std::string HFSBTreeRecord::description() const { return identity(); }

}  // namespace hfs
