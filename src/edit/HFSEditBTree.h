// One B-tree of a volume being edited (the catalog or the extents overflow
// tree), changed in place node by node.
//
// Insertion finds the leaf, puts the record in key order, and splits a node
// that overflows in two, carrying the new node's first key up one level at a
// time; a root that splits gets a new root above it. A record that becomes
// the first of its node changes its parent's index key (and so on up).
// Deletion removes the record; a node left empty is freed (its map bit
// cleared, its bytes zeroed, its neighbours relinked, its index record
// removed), and a root left with one child gives way to that child. Index
// keys are the child's first key: padded to 37 key bytes in the catalog, 7 in
// the extents tree.
//
// Nodes come from the tree's allocation map (the header node's map record,
// then the map nodes chained from it). When it has no free node the tree
// file grows by its clump (drCTClpSiz, drXTClpSiz), its new nodes zeroed; the
// catalog file's extents past the MDB's three go to the extents tree, and a
// map node is added once the map no longer covers every node of the file.
// Before an insertion the tree is given as many free nodes as a split of
// every level needs (reserve()), so an insertion never grows a tree midway.
//
// What is validated when a node is read: its number below totalNodes, its
// offsets even, increasing and inside the node, the record count, a key
// length that fits its record, the kind and height its place in the tree
// calls for. A node that fails is a damaged volume: the edit stops with the
// node named, having changed nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codec/BigEndian.h"
#include "codec/HFSStructures.h"

namespace hfs {

class HFSVolumeEditor;

class HFSEditBTree {
public:
    enum class Kind { Catalog, Extents };
    HFSEditBTree(HFSVolumeEditor& volume, Kind kind) : volume_(volume), kind_(kind) {}

    // Reads the header node and the allocation map.
    void load();
    const BTHeaderRec& header() const { return header_; }
    Kind kind() const { return kind_; }

    // The record whose key equals `key` (its key bytes, length byte first).
    std::optional<Bytes> find(std::span<const uint8_t> key);
    // The tree's last record (its greatest key); nothing for an empty tree.
    std::optional<Bytes> lastRecord();
    // Every record from the first whose key is not below `key`, in key order,
    // until `visit` returns false.
    void visitFrom(std::span<const uint8_t> key, const std::function<bool(std::span<const uint8_t>)>& visit);
    // Inserts a record (key, then body); fails when its key is there already.
    void insert(std::span<const uint8_t> record);
    // Removes the record of `key`; fails when there is none.
    void remove(std::span<const uint8_t> key);
    // Replaces the record of the same key by `record`.
    void replace(std::span<const uint8_t> record);
    // Makes sure `nodes` nodes are free, growing the tree file when they are not.
    void reserve(uint32_t nodes);
    // The free nodes an insertion may need: one per level and a new root.
    uint32_t insertionReserve() const { return header_.treeDepth + 1u; }
    // Writes the nodes changed since the last flush, the header record and the map.
    void flush();

    // The key bytes of a record: the length byte and the key, padded to even.
    static size_t keySize(std::span<const uint8_t> record) { return record.empty() ? 0 : (size_t{record[0]} + 2) & ~size_t{1}; }

private:
    struct Node {
        uint32_t number = 0;
        BTNodeDescriptor descriptor{};
        std::vector<Bytes> records;
        std::vector<uint16_t> offsets;  // of each record, as read
    };
    struct Step {
        Node* node = nullptr;  // in the cache
        size_t child = 0;  // index of the record followed down (index nodes)
        bool freed = false;
        bool changed = false;  // the node is to be written back
    };
    int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) const;
    Bytes indexKey(std::span<const uint8_t> record) const;
    Bytes indexRecord(std::span<const uint8_t> firstRecord, uint32_t child) const;
    static uint32_t childOf(std::span<const uint8_t> record);

    // A node of the given kind and height (-1: any height), as the cache holds
    // it: valid until the cache next changes (a write, a free, a link).
    const Node& readNode(uint32_t number, int8_t kind, int height) const;
    // The leaf where `key` belongs, read without copying a node (0: no tree).
    const Node* leafFor(std::span<const uint8_t> key) const;
    // The index of the record followed down from an index node for `key`.
    size_t childFor(const Node& node, std::span<const uint8_t> key) const;
    void setForwardLink(uint32_t number, uint32_t link);
    // Puts the node in the cache, to be written at the next flush.
    void writeNode(const Node& node);
    // Writes a dirty node's bytes to the volume; every dirty node.
    void writeBack(uint32_t number);
    void writeBackAll();
    uint64_t nodeOffset(uint32_t number) const;
    bool fits(const std::vector<Bytes>& records) const;
    // The path from the root to the leaf where `key` belongs.
    std::vector<Step> descend(std::span<const uint8_t> key) const;
    // The index of the first record of `node` whose key is not below `key`.
    size_t lowerBound(const Node& node, std::span<const uint8_t> key) const;
    void propagateFirstKey(std::vector<Step>& path, size_t level);
    void insertAtLevel(std::vector<Step>& path, size_t level, size_t position);
    void splitNode(std::vector<Step>& path, size_t level, size_t position);
    void removeEmptyNode(std::vector<Step>& path, size_t level);
    void collapseRoot();

    uint32_t allocateNode();
    void freeNode(uint32_t number);
    void grow(uint32_t nodes);
    void addMapNode();

    HFSVolumeEditor& volume_;
    Kind kind_;
    BTHeaderRec header_{};
    uint16_t nodeSize_ = 512;
    // The map records in chain order: the node holding each, where it starts, and its length.
    struct MapRecord {
        uint32_t node;
        uint16_t offset;
        uint16_t length;
    };
    std::vector<MapRecord> mapRecords_;
    Bytes map_;
    // No node below this one is free: allocation looks from here.
    uint32_t firstMaybeFree_ = 0;
    // Nodes as last read or written, decoded: an add of many files reads the
    // same few index nodes and the last leaf again and again. A node leaves it
    // when its bytes change other than through writeNode.
    mutable std::unordered_map<uint32_t, Node> cache_;  // its references outlive insertions
    // The nodes of the cache whose bytes the volume does not have yet.
    std::unordered_set<uint32_t> dirty_;
};

}  // namespace hfs
