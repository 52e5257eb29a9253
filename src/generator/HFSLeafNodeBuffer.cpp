#include "generator/HFSLeafNodeBuffer.h"

#include <algorithm>
#include <stdexcept>

#include "codec/BigEndian.h"

namespace hfs {
namespace {

// BTNodeDescriptor: fLink 0, bLink 4, kind 8, height 9, numRecords 10.
constexpr size_t kFLinkOffset = 0, kBLinkOffset = 4, kKindOffset = 8, kHeightOffset = 9, kRecordsOffset = 10;

}  // namespace

uint8_t* HFSLeafNodeBuffer::nodeBytes(uint32_t index) const {
    return chunks_[index / kNodesPerChunk].get() + uint64_t{index % kNodesPerChunk} * kNodeSize;
}

void HFSLeafNodeBuffer::openNode() {
    if (nodeCount_ % kNodesPerChunk == 0) {
        // make_unique zeroes the chunk (value-initialised): once is enough.
        chunks_.push_back(std::make_unique<uint8_t[]>(kChunkBytes));
    }
    const uint32_t index = nodeCount_++;
    std::span<uint8_t> node(nodeBytes(index), kNodeSize);
    BigEndianSpanWriter writer(node);
    if (index > 0) {
        // Leaf i is node i + 1: the previous leaf now leads here.
        BigEndianSpanWriter previous(std::span<uint8_t>(nodeBytes(index - 1), kNodeSize));
        previous.u32(kFLinkOffset, index + 1);
        writer.u32(kBLinkOffset, index);
    }
    node[kKindOffset] = static_cast<uint8_t>(kBTLeafNode);
    node[kHeightOffset] = 1;
    used_ = kBTNodeDescriptorSize;
    records_ = 0;
    writer.u16(kNodeSize - 2, used_);  // the free-space offset
}

HFSLeafNodeBuffer::Location HFSLeafNodeBuffer::append(std::span<const uint8_t> record) {
    // The node keeps room for the offsets of its records and of its free space.
    auto fits = [&] { return uint64_t{used_} + record.size() + 2 * (uint64_t{records_} + 2) <= kNodeSize; };
    if (nodeCount_ == 0 || !fits()) {
        openNode();
        if (!fits()) throw std::length_error("catalog record longer than a node");
    }
    uint8_t* node = nodeBytes(nodeCount_ - 1);
    const Location location{nodeCount_ - 1, used_, static_cast<uint16_t>(record.size())};
    std::copy(record.begin(), record.end(), node + used_);
    used_ = static_cast<uint16_t>(used_ + record.size());
    ++records_;
    ++recordCount_;
    BigEndianSpanWriter writer(std::span<uint8_t>(node, kNodeSize));
    writer.u16(kRecordsOffset, records_);
    // Offsets run backwards from the node's end: record i at N - 2(i + 1), then the free space.
    writer.u16(kNodeSize - 2 * records_, location.offset);
    writer.u16(kNodeSize - 2 * (records_ + 1), used_);
    return location;
}

std::span<uint8_t> HFSLeafNodeBuffer::record(const Location& location) {
    return {nodeBytes(location.node) + location.offset, location.length};
}

std::span<const uint8_t> HFSLeafNodeBuffer::record(const Location& location) const {
    return {nodeBytes(location.node) + location.offset, location.length};
}

std::span<const uint8_t> HFSLeafNodeBuffer::node(uint32_t index) const { return {nodeBytes(index), kNodeSize}; }

}  // namespace hfs
