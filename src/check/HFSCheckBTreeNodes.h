// Reading B-tree nodes and their records for the checker (internal to src/check/).
//
// A node is validated as it lies on disk: the descriptor, an offset table that
// fits after the descriptor with every offset even, at least 14, strictly
// increasing and below the table, and records whose keys fit their tree's rules
// (catalog keys: leaf keys 6 + name length to 37 bytes, index keys exactly 37
// with a 4-byte child number after them, record bodies long enough for their
// type; extents keys: exactly 7 bytes).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/HFSCheckContext.h"

namespace hfs::check {


struct NodeView {
    uint32_t number = 0;
    std::span<const uint8_t> bytes;
    uint32_t fLink = 0;
    uint32_t bLink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t numRecords = 0;
    std::vector<uint16_t> offsets;  // numRecords + 1, the last one the free space

    std::span<const uint8_t> record(size_t i) const {
        return bytes.subspan(offsets[i], static_cast<size_t>(offsets[i + 1]) - offsets[i]);
    }
};

// A parsed record key of either tree.
struct TreeKey {
    uint32_t id = 0;  // catalog: parent ID; extents: file ID
    uint8_t forkType = 0;
    uint16_t startBlock = 0;
    std::span<const uint8_t> name;
    size_t keyBytes = 0;  // key length byte + key, padded to even
};

std::string nodeWhere(const TreeFile& tree, uint32_t number);

// Loads and validates node `number`; reports and answers nothing when it cannot be used.
std::optional<NodeView> loadNode(CheckContext& ctx, const TreeFile& tree, uint32_t number);

// Parses record `index` of `node` as an index or leaf record; false with `fault` set when malformed.
[[nodiscard]] bool parseRecord(const TreeFile& tree, std::span<const uint8_t> record, bool isIndex, TreeKey& key,
                               std::string& fault);

int compareKeys(const TreeFile& tree, const TreeKey& a, const TreeKey& b);
std::string describeKey(const TreeFile& tree, const TreeKey& key);

}  // namespace hfs::check
