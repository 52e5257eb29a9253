/*
 * Turns a tree file's raw bytes into node views and parsed keys, refusing what would send later
 * reads out of bounds. loadNode checks the node number, the record count and the offset table, so
 * that NodeView::record can cut records without further tests. parseRecord picks the catalog or
 * the extents rules by the tree's file ID and fills a TreeKey, which compareKeys and describeKey
 * take up. loadNode reports its findings itself, while parseRecord only hands back a fault text
 * for the caller to report. Node bytes and key names are views, so the tree's bytes have to
 * outlive them.
 */
#include "check/HFSCheckBTreeNodes.h"

#include <algorithm>

#include "codec/BigEndian.h"
#include "codec/HFSCatalogNameOrder.h"

namespace hfs::check {
namespace {


// The fixed body sizes of the catalog record types.
size_t minimumBodySize(uint16_t recordType) {
    switch (recordType) {
        case kHFSFolderRecord:
            return 70;
        case kHFSFileRecord:
            return 102;
        case kHFSFolderThreadRecord:
        case kHFSFileThreadRecord:
            return 46;
        default:
            // An unknown type needs just the two bytes of the type itself, so it is not refused
            // here.
            return 2;
    }
}

bool parseCatalogRecord(std::span<const uint8_t> record, bool isIndex, TreeKey& key, std::string& fault) {
    BigEndianReader r(record);
    // Eight bytes cover the key length at 0, the parent ID at 2 to 5 and the name length at 6, so
    // these fields can be read before the key length is judged.
    if (record.size() < 8) {
        fault = fmt::format("is {} bytes long, shorter than the smallest catalog record", record.size());
        return false;
    }
    const uint8_t keyLength = r.u8(0);
    const uint8_t nameLength = r.u8(6);
    if (size_t{keyLength} + 1 > record.size()) {
        fault = fmt::format("has a key of {} bytes that runs past its {} bytes", keyLength, record.size());
        return false;
    }
    if (isIndex && keyLength != kHFSCatalogIndexKeyLength) {
        fault = fmt::format("has an index key of length {} instead of 37", keyLength);
        return false;
    }
    // The 6 counts the key bytes before the name, from byte 1 to the name length at byte 6, so a
    // 5-byte name needs a key length of at least 11. Together with the test against the record's
    // size this keeps the name inside the record.
    if (keyLength > kHFSCatalogIndexKeyLength || keyLength < 6 + size_t{nameLength}) {
        fault = fmt::format("has key length {}, which does not fit a {}-byte name within 37", keyLength, nameLength);
        return false;
    }
    key.id = r.u32(2);
    key.name = record.subspan(7, nameLength);
    // Length byte and key are rounded up to an even count: key length 11 gives 12, key length 12
    // gives 14, and the index length 37 gives 38.
    key.keyBytes = (size_t{keyLength} + 2) & ~size_t{1};
    if (isIndex) {
        if (key.keyBytes + 4 > record.size()) {
            fault = "has no room for its child node number";
            return false;
        }
        return true;
    }
    // A record may end right after an even-length key, without the pad byte. keyBytes then lies
    // one past its end, and the minimum yields an empty body, which the size test below refuses.
    const std::span<const uint8_t> body = record.subspan(std::min(key.keyBytes, record.size()));
    BigEndianReader b(body);
    const uint16_t type = b.u16(0);
    if (body.size() < minimumBodySize(type)) {
        fault = fmt::format("has a body of {} bytes, too short for record type 0x{:04X}", body.size(), type);
        return false;
    }
    // The name length is at byte 14 and the characters start at 15, so a 31-byte name just fills a
    // 46-byte body.
    if ((type == kHFSFolderThreadRecord || type == kHFSFileThreadRecord) && 15 + size_t{b.u8(14)} > body.size()) {
        fault = fmt::format("has a thread name of {} bytes that runs past the record", b.u8(14));
        return false;
    }
    return true;
}

bool parseExtentsRecord(std::span<const uint8_t> record, bool isIndex, TreeKey& key, std::string& fault) {
    BigEndianReader r(record);
    const uint8_t keyLength = r.u8(0);
    if (keyLength != kHFSExtentKeyLength) {
        fault = fmt::format("has key length {} instead of 7", keyLength);
        return false;
    }
    const size_t needed = 8 + (isIndex ? 4 : 12);
    if (record.size() < needed) {
        fault = fmt::format("is {} bytes long, {} are needed", record.size(), needed);
        return false;
    }
    key.forkType = r.u8(1);
    key.id = r.u32(2);
    key.startBlock = r.u16(6);
    key.keyBytes = 8;
    return true;
}

}  // namespace

std::string nodeWhere(const TreeFile& tree, uint32_t number) { return fmt::format("{} node {}", tree.name, number); }

std::optional<NodeView> loadNode(CheckContext& ctx, const TreeFile& tree, uint32_t number) {
    if (number >= tree.totalNodes) {
        ctx.report(HFSCheckProblem::nodeOutOfRange, true, nodeWhere(tree, number), "lies beyond the {} nodes of the file",
                   tree.totalNodes);
        return std::nullopt;
    }
    BigEndianReader file(tree.bytes);
    NodeView node;
    node.number = number;
    node.bytes = file.slice(uint64_t{number} * tree.nodeSize, tree.nodeSize);
    if (node.bytes.size() != tree.nodeSize) {
        ctx.report(HFSCheckProblem::nodeOutOfRange, true, nodeWhere(tree, number), "cannot be read");
        return std::nullopt;
    }
    BigEndianReader r(node.bytes);
    node.fLink = r.u32(0);
    node.bLink = r.u32(4);
    node.kind = r.s8(8);
    node.height = r.u8(9);
    node.numRecords = r.u16(10);
    const size_t tableSize = 2 * (size_t{node.numRecords} + 1);
    if (kBTNodeDescriptorSize + tableSize > tree.nodeSize) {
        ctx.report(HFSCheckProblem::badOffsetTable, true, nodeWhere(tree, number),
                   "an offset table of {} records does not fit after the descriptor", node.numRecords);
        return std::nullopt;
    }
    const size_t tableStart = tree.nodeSize - tableSize;
    uint32_t previous = 0;
    for (size_t i = 0; i <= node.numRecords; ++i) {
        // The table is read backwards from the node's end: in a 512-byte node with 3 records,
        // offset 0 is at byte 510 and offset 3, the free space, at 504. Since offsets are even and
        // strictly rising, a record that passes is at least 2 bytes long.
        const uint16_t offset = r.u16(tree.nodeSize - 2 * (i + 1));
        const char* fault = nullptr;
        if (offset % 2 != 0) {
            fault = "is odd";
        } else if (offset < kBTNodeDescriptorSize) {
            fault = "points into the node descriptor";
        } else if (i > 0 && offset <= previous) {
            fault = "is not above the previous one";
        } else if (offset > tableStart) {
            fault = "runs into the offset table";
        }
        if (fault != nullptr) {
            ctx.report(HFSCheckProblem::badOffsetTable, true, nodeWhere(tree, number), "offset {} ({}) {}", i, offset,
                       fault);
            return std::nullopt;
        }
        node.offsets.push_back(offset);
        previous = offset;
    }
    return node;
}

bool parseRecord(const TreeFile& tree, std::span<const uint8_t> record, bool isIndex, TreeKey& key,
                 std::string& fault) {
    // Starting from a blank key keeps values of an earlier record out of a reused one. After a
    // failure the key may be partly filled.
    key = TreeKey{};
    if (tree.fileID == kHFSCatalogFileID) return parseCatalogRecord(record, isIndex, key, fault);
    return parseExtentsRecord(record, isIndex, key, fault);
}

// Extents keys sort by file ID, then fork, then start block, so file 5, fork 0x00, block 30 comes
// before file 5, fork 0xFF, block 0. Zero means equal keys.
int compareKeys(const TreeFile& tree, const TreeKey& a, const TreeKey& b) {
    if (tree.fileID == kHFSCatalogFileID) return HFSCompareCatalogKeys(a.id, a.name, b.id, b.name);
    if (a.id != b.id) return a.id < b.id ? -1 : 1;
    if (a.forkType != b.forkType) return a.forkType < b.forkType ? -1 : 1;
    if (a.startBlock != b.startBlock) return a.startBlock < b.startBlock ? -1 : 1;
    return 0;
}

std::string describeKey(const TreeFile& tree, const TreeKey& key) {
    if (tree.fileID == kHFSCatalogFileID) return fmt::format("({}, \"{}\")", key.id, macRomanToDisplay(key.name));
    return fmt::format("(file {}, fork 0x{:02X}, block {})", key.id, key.forkType, key.startBlock);
}

}  // namespace hfs::check
