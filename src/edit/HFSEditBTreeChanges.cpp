// Insertion and deletion in an edited B-tree (HFSEditBTree.h): node splits,
// new roots, freed nodes, collapsed roots.
#include "edit/HFSEditBTree.h"

#include <iterator>

#include "edit/HFSEditFailure.h"

namespace hfs {
namespace {

const char* treeName(HFSEditBTree::Kind kind) { return kind == HFSEditBTree::Kind::Catalog ? "catalog" : "extents"; }

}  // namespace

void HFSEditBTree::insert(std::span<const uint8_t> record) {
    reserve(insertionReserve());
    const std::span<const uint8_t> key = record.first(keySize(record));
    if (header_.rootNode == 0) {
        Node leaf;
        leaf.number = allocateNode();
        leaf.descriptor.kind = kBTLeafNode;
        leaf.descriptor.height = 1;
        leaf.records = {Bytes(record.begin(), record.end())};
        writeNode(leaf);
        header_.rootNode = header_.firstLeafNode = header_.lastLeafNode = leaf.number;
        header_.treeDepth = 1;
        header_.leafRecords = 1;
        return;
    }
    std::vector<Step> path = descend(key);
    Node& leaf = *path.back().node;
    const size_t position = lowerBound(leaf, key);
    if (position < leaf.records.size() && compare(leaf.records[position], key) == 0)
        HFSEditFail("EDIT_DUPLICATE_KEY %@", treeName(kind_));
    leaf.records.insert(leaf.records.begin() + static_cast<std::ptrdiff_t>(position), Bytes(record.begin(), record.end()));
    ++header_.leafRecords;
    path.back().changed = true;
    insertAtLevel(path, path.size() - 1, position);
    // The index nodes above that kept their records keep their bytes too.
    for (const Step& step : path)
        if (step.changed) writeNode(*step.node);
}

// The parents' index keys follow a node whose first record changed, as far
// up as the node is its parent's first child.
void HFSEditBTree::propagateFirstKey(std::vector<Step>& path, size_t level) {
    for (size_t j = level; j > 0; --j) {
        Step& parent = path[j - 1];
        const Node& child = *path[j].node;
        parent.node->records[parent.child] = indexRecord(child.records.front(), child.number);
        parent.changed = true;
        if (parent.child != 0) break;
    }
}

void HFSEditBTree::insertAtLevel(std::vector<Step>& path, size_t level, size_t position) {
    if (position == 0) propagateFirstKey(path, level);
    if (fits(path[level].node->records)) return;
    splitNode(path, level, position);
}

// Splits the node at `level` of the path in two halves of about the same
// bytes; the right half goes to a new node linked after it, whose first key
// goes into the parent (or into a new root). A record that went in last,
// after every other record of the node, goes to the new node alone: records
// added in key order (an add of many files) then fill their nodes instead
// of leaving each half empty.
void HFSEditBTree::splitNode(std::vector<Step>& path, size_t level, size_t position) {
    Node& left = *path[level].node;
    std::vector<Bytes> records = std::move(left.records);
    uint64_t total = 0;
    for (const Bytes& record : records) total += record.size();
    size_t split = 1;
    for (uint64_t bytes = records[0].size(); split + 1 < records.size() && 2 * bytes < total; ++split)
        bytes += records[split].size();
    if (position + 1 == records.size() && records.size() > 1) split = records.size() - 1;
    // The bytes a node of records [from, to) takes, as fits() counts them.
    auto used = [&](size_t from, size_t to) {
        uint64_t bytes = kBTNodeDescriptorSize + 2 * (to - from + 1);
        for (size_t i = from; i < to; ++i) bytes += records[i].size();
        return bytes;
    };
    while (split > 1 && used(0, split) > nodeSize_) --split;
    while (split + 1 < records.size() && used(split, records.size()) > nodeSize_) ++split;
    auto half = [&](size_t from, size_t to) {
        return std::vector<Bytes>(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(from)),
                                  std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(to)));
    };

    Node right;
    right.number = allocateNode();
    right.descriptor = {left.descriptor.fLink, left.number, left.descriptor.kind, left.descriptor.height, 0, 0};
    right.records = half(split, records.size());
    left.records = half(0, split);
    if (!fits(left.records) || !fits(right.records)) HFSEditFail("NODE_OVERFLOW");
    if (left.descriptor.fLink != 0) {
        Node next = readNode(left.descriptor.fLink, left.descriptor.kind, left.descriptor.height);
        next.descriptor.bLink = right.number;
        writeNode(next);
    }
    left.descriptor.fLink = right.number;
    if (left.descriptor.kind == kBTLeafNode && header_.lastLeafNode == left.number) header_.lastLeafNode = right.number;
    writeNode(right);

    if (level == 0) {
        Node root;
        root.number = allocateNode();
        root.descriptor.kind = kBTIndexNode;
        root.descriptor.height = static_cast<uint8_t>(left.descriptor.height + 1);
        root.records = {indexRecord(left.records.front(), left.number), indexRecord(right.records.front(), right.number)};
        writeNode(root);
        header_.rootNode = root.number;
        ++header_.treeDepth;
        return;
    }
    Step& parent = path[level - 1];
    parent.changed = true;
    parent.node->records.insert(parent.node->records.begin() + static_cast<std::ptrdiff_t>(parent.child + 1),
                               indexRecord(right.records.front(), right.number));
    insertAtLevel(path, level - 1, parent.child + 1);
}

void HFSEditBTree::replace(std::span<const uint8_t> record) {
    const std::span<const uint8_t> key = record.first(keySize(record));
    // Only the leaf changes: the record keeps its key, so no index key does.
    const Node* found = leafFor(key);
    if (found == nullptr) HFSEditFail("EDIT_KEY_NOT_FOUND %@", treeName(kind_));
    Node leaf = *found;
    const size_t position = lowerBound(leaf, key);
    if (position >= leaf.records.size() || compare(leaf.records[position], key) != 0)
        HFSEditFail("EDIT_KEY_NOT_FOUND %@", treeName(kind_));
    leaf.records[position].assign(record.begin(), record.end());
    writeNode(leaf);
}

void HFSEditBTree::remove(std::span<const uint8_t> key) {
    std::vector<Step> path = descend(key);
    if (path.empty()) HFSEditFail("EDIT_KEY_NOT_FOUND %@", treeName(kind_));
    Node& leaf = *path.back().node;
    size_t position = lowerBound(leaf, key);
    if (position >= leaf.records.size() || compare(leaf.records[position], key) != 0)
        HFSEditFail("EDIT_KEY_NOT_FOUND %@", treeName(kind_));
    leaf.records.erase(leaf.records.begin() + static_cast<std::ptrdiff_t>(position));
    --header_.leafRecords;
    for (size_t level = path.size() - 1;; --level) {
        Node& node = *path[level].node;
        if (!node.records.empty()) {
            if (position == 0) propagateFirstKey(path, level);
            break;
        }
        removeEmptyNode(path, level);
        if (level == 0) {
            header_.rootNode = header_.firstLeafNode = header_.lastLeafNode = 0;
            header_.treeDepth = 0;
            break;
        }
        Step& parent = path[level - 1];
        parent.node->records.erase(parent.node->records.begin() + static_cast<std::ptrdiff_t>(parent.child));
        position = parent.child;
    }
    for (const Step& step : path)
        if (!step.freed) writeNode(*step.node);
    collapseRoot();
}

// An empty node leaves its level's chain and goes back to the map.
void HFSEditBTree::removeEmptyNode(std::vector<Step>& path, size_t level) {
    const Node& node = *path[level].node;
    const uint32_t previous = node.descriptor.bLink, next = node.descriptor.fLink;
    if (previous != 0) {
        Node before = readNode(previous, node.descriptor.kind, node.descriptor.height);
        before.descriptor.fLink = next;
        writeNode(before);
    }
    if (next != 0) {
        Node after = readNode(next, node.descriptor.kind, node.descriptor.height);
        after.descriptor.bLink = previous;
        writeNode(after);
    }
    if (node.descriptor.kind == kBTLeafNode) {
        if (header_.firstLeafNode == node.number) header_.firstLeafNode = next;
        if (header_.lastLeafNode == node.number) header_.lastLeafNode = previous;
    }
    freeNode(node.number);
    path[level].freed = true;
}

// A root index node with a single child gives way to the child.
void HFSEditBTree::collapseRoot() {
    while (header_.treeDepth > 1) {
        const Node root = readNode(header_.rootNode, kBTIndexNode, header_.treeDepth);
        if (root.records.size() != 1) return;
        const uint32_t child = childOf(root.records.front());
        freeNode(root.number);
        header_.rootNode = child;
        --header_.treeDepth;
    }
}

}  // namespace hfs
