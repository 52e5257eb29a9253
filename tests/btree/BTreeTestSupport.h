// Fixtures for the node tests: records of a chosen length and small valid
// catalog nodes, built through the node classes and serialized to bytes.
#pragma once

#include <memory>
#include <string>

#include "btree/HFSCatalogIndexNode.h"
#include "btree/HFSCatalogLeafNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "records/HFSCatalogThreadRecord.h"

namespace hfs::test {

// A record that encodes as `length` bytes of `fill`.
class FixedRecord : public HFSBTreeRecord {
public:
    static std::shared_ptr<FixedRecord> make(uint64_t length, uint8_t fill = 0xAB) {
        return std::shared_ptr<FixedRecord>(new FixedRecord(length, fill));
    }
    uint64_t lengthOfDataRepresentation() const override { return length_; }
    std::optional<Bytes> dataRepresentationWithError(Error* /*error*/) const override {
        return Bytes(length_, fill_);
    }

private:
    FixedRecord(uint64_t length, uint8_t fill) : HFSBTreeRecord(nullptr, 0), length_(length), fill_(fill) {}
    uint64_t length_;
    uint8_t fill_;
};

// A leaf holding folder 2's thread, a folder "Docs" (16), its thread and a file
// "ReadMe" (17) in folder 16: every record kind once.
inline std::shared_ptr<HFSCatalogLeafNode> sampleLeaf() {
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    auto docs = HFSCatalogFolderRecord::recordWithNode(leaf, "Docs", 16, 2);
    auto readMe = HFSCatalogFileRecord::recordWithNode(leaf, "ReadMe", 17, 16);
    readMe->setTypeCode(0x54455854);
    bool ok = leaf->addRecord(HFSCatalogThreadRecord::recordWithNode(leaf, kHFSFolderThreadRecord, "Vol", 2, 1)) &&
              leaf->addRecord(docs) && leaf->addRecord(HFSCatalogThreadRecord::threadRecordForRecord(docs)) &&
              leaf->addRecord(readMe);
    return ok ? leaf : nullptr;
}

inline Bytes sampleLeafBytes() { return *sampleLeaf()->dataRepresentationWithError(); }

// An index node of height 2 over `count` leaves numbered from 1, each holding
// one folder record of parent 2.
inline std::shared_ptr<HFSCatalogIndexNode> sampleIndex(unsigned count) {
    auto index = HFSCatalogIndexNode::nodeWithPartition(nullptr);
    index->setHeight(2);
    for (unsigned i = 0; i < count; ++i) {
        auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
        leaf->setNodeNumber(i + 1);
        if (!leaf->addRecord(HFSCatalogFolderRecord::recordWithNode(leaf, "F" + std::to_string(i), 20 + i, 2)) ||
            !index->addChild(leaf)) {
            return nullptr;
        }
    }
    return index;
}

// Big-endian 16-bit patch.
inline void put16(Bytes& bytes, size_t at, uint16_t value) {
    bytes.at(at) = static_cast<uint8_t>(value >> 8);
    bytes.at(at + 1) = static_cast<uint8_t>(value);
}
inline uint16_t get16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>((bytes.at(at) << 8) | bytes.at(at + 1));
}

}  // namespace hfs::test
