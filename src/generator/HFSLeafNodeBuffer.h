// The catalog's leaf level as a build packs it: each leaf node already in its
// 512 bytes on disk, records appended in key order.
//
// Leaves are numbered 1 .. L in order (node 0 is the header node), so every
// link is known when a node is opened: bLink is the node before, and the
// previous node's fLink is set to the new one. A record goes into the last
// node while 14 + (record bytes) + 2 (n + 1) stays within the node, else it
// opens the next node; records are never split and never moved, so a record's
// place (node, offset) stays valid and its fields can be patched in place
// (a folder's valence once its entries are counted, a file's extents once its
// forks are placed). Nodes are kept in chunks, so that growing never copies
// what is already packed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/HFSStructures.h"

namespace hfs {

class HFSLeafNodeBuffer {
public:
    static constexpr uint32_t kNodeSize = 512;
    // Where a record lies: its node's index (node number - 1) and its offset in the node.
    struct Location {
        uint32_t node = 0;
        uint16_t offset = 0;
        uint16_t length = 0;
    };

    // Appends a record (its key, padded to even length, then its body); the
    // record must fit an empty node.
    Location append(std::span<const uint8_t> record);
    // Where a leaf record's body starts: after its key, padded to even length.
    static size_t bodyOffset(std::span<const uint8_t> record) { return (size_t{record[0]} + 2) & ~size_t{1}; }
    // The bytes of a record appended earlier, to read or patch.
    std::span<uint8_t> record(const Location& location);
    std::span<const uint8_t> record(const Location& location) const;
    // Node `index` (node number index + 1): its 512 bytes on disk.
    std::span<const uint8_t> node(uint32_t index) const;

    uint32_t nodeCount() const { return nodeCount_; }
    uint64_t recordCount() const { return recordCount_; }
    // The bytes the buffer holds (whole chunks), for the build's own accounting.
    uint64_t bytesHeld() const { return chunks_.size() * kChunkBytes; }

private:
    static constexpr uint32_t kNodesPerChunk = 128;
    static constexpr uint64_t kChunkBytes = uint64_t{kNodesPerChunk} * kNodeSize;
    uint8_t* nodeBytes(uint32_t index) const;
    void openNode();

    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    uint32_t nodeCount_ = 0;
    uint16_t used_ = 0;      // bytes of the last node's records, descriptor included
    uint16_t records_ = 0;   // records in the last node
    uint64_t recordCount_ = 0;
};

}  // namespace hfs
