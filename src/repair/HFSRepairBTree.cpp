// The repair's changes to B-tree nodes: thread records added and removed in
// place, the index keys above a leaf whose first record changed, and each
// tree's map, unused nodes and header counts set from the checker's walk.
//
// A thread goes into the leaf where its key belongs, with no split: a leaf
// without room for it is a volume the repair leaves alone (the walk found the
// tree sound; a split would reshape it beyond what the repair can prove). A
// catalog key of parent P with an empty name sorts before every other key of
// P, so the thread of CNID C belongs just before the first record keyed to a
// parent of C or more; at the start of a leaf it is put at the end of the leaf
// before, so that no index key changes, unless it is the first leaf.
#include <algorithm>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "repair/HFSVolumeMender.h"
#include "support/QWTextTable.h"

namespace hfs::repair {
namespace {

// The links sit at 0 and 4, the kind at 8, the height at 9 and the record count at 10. The two
// bytes after the count are not read, and storeNode leaves them zero.
constexpr size_t kNodeDescriptorSize = 14;
constexpr size_t kCatalogIndexKeyLength = 37;  // index keys are always 37 bytes in the catalog

// The length byte plus the key it counts, rounded up to even: length 6 gives 8, length 7 also 8,
// length 37 gives 38. The result can exceed a short record, so a caller reading past the key has
// to check it against the record's size.
size_t keySize(const Bytes& record) { return record.empty() ? 0 : (size_t{record[0]} + 2) & ~size_t{1}; }

// Where the header record starts in node 0: its offset, the last word of
// the node (14 in every tree we have seen; the walk checked it is even and
// inside the node).
size_t headerRecordOffset(const Bytes& tree, uint32_t nodeSize) {
    // A tree too short to hold the offset word falls back to the usual 14; the callers still test
    // the result with rangeFits before they read a header there.
    if (nodeSize < 2 || tree.size() < nodeSize) return kNodeDescriptorSize;
    return BigEndianReader(std::span<const uint8_t>(tree).first(nodeSize)).u16(nodeSize - 2);
}

// Byte 0 is the key length, byte 1 is reserved, and the parent's CNID follows. A record too short
// for it gives 0, which sorts before any real CNID, so insertThread walks past it.
uint32_t keyParent(const Bytes& record) { return record.size() >= 6 ? BigEndianReader(record).u32(2) : 0; }

// The thread's key carries its own CNID in the parent field, while the body's parentID names the
// folder that holds the item. That is what lets a lookup by CNID alone find the item's parent and
// name.
Bytes threadRecord(uint32_t cnid, bool isFolder, uint32_t parent, std::span<const uint8_t> name) {
    Bytes record = {kHFSCatalogKeyMinimumLength, 0, 0, 0, 0, 0, 0, 0};  // key, name empty, padded to even
    BigEndianSpanWriter(std::span<uint8_t>(record)).u32(2, cnid);
    HFSCatalogThread thread{};
    thread.recordType = isFolder ? kHFSFolderThreadRecord : kHFSFileThreadRecord;
    thread.parentID = parent;
    // The name is a Pascal string: the length goes into its first byte, and a longer name is
    // clipped so the copy stays inside nodeName.
    const size_t length = std::min<size_t>(name.size(), kHFSMaxNameLength);
    thread.nodeName[0] = static_cast<uint8_t>(length);
    std::copy_n(name.begin(), length, thread.nodeName + 1);
    const Bytes body = HFSSerialization::dataFromThreadRecord(thread);
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

}  // namespace

// Returns copies of the node's records, so a caller can rearrange them and hand them to storeNode,
// which overwrites the bytes they came from. A node whose offsets make no sense yields nothing
// instead of a partial list.
std::optional<VolumeMender::NodeRecords> VolumeMender::readNode(const TreeCopy& copy, uint32_t number) const {
    const uint32_t size = copy.tree->nodeSize;
    // The product is taken in 64 bits so a large node number cannot wrap round and pass the test.
    if (number >= copy.tree->totalNodes || (uint64_t{number} + 1) * size > copy.bytes.size()) return std::nullopt;
    BigEndianReader r(std::span<const uint8_t>(copy.bytes).subspan(size_t{number} * size, size));
    if (r.size() != size) return std::nullopt;
    NodeRecords node;
    node.fLink = r.u32(0);
    node.bLink = r.u32(4);
    node.kind = static_cast<int8_t>(r.u8(8));
    node.height = r.u8(9);
    const uint16_t count = r.u16(10);
    // The table holds one offset more than there are records. It must fit beside the descriptor
    // before any entry is read, or the subtractions below would wrap.
    if (kNodeDescriptorSize + 2 * (size_t{count} + 1) > size) return std::nullopt;
    const size_t table = size - 2 * (size_t{count} + 1);
    for (uint16_t i = 0; i < count; ++i) {
        // Offsets run backwards from the node's end. In a 512-byte node record 0 starts where the
        // word at 510 says and ends where the word at 508 says; the last record ends at the free
        // space offset.
        const uint16_t from = r.u16(size - 2 * (size_t{i} + 1)), to = r.u16(size - 2 * (size_t{i} + 2));
        if (from < kNodeDescriptorSize || to <= from || to > table) return std::nullopt;
        const auto bytes = r.slice(from, to - from);
        node.records.emplace_back(bytes.begin(), bytes.end());
    }
    return node;
}

// Lays the whole node out afresh, records packed without gaps. A false return comes before any
// byte is touched, so the caller may try another node. Only the copy changes here; the dirty set
// tells writeTree what to put on the volume.
bool VolumeMender::storeNode(TreeCopy& copy, uint32_t number, const NodeRecords& node) {
    const uint32_t size = copy.tree->nodeSize;
    // The extra entry is the free space offset. Three records in a 512-byte node cost 14 + 8
    // bytes, which leaves 490 for the records themselves.
    size_t used = kNodeDescriptorSize + 2 * (node.records.size() + 1);
    for (const Bytes& record : node.records) used += record.size();
    if (used > size || number >= copy.tree->totalNodes || (uint64_t{number} + 1) * size > copy.bytes.size())
        return false;
    std::span<uint8_t> bytes = std::span<uint8_t>(copy.bytes).subspan(size_t{number} * size, size);
    // Cleared first, so that a removed record leaves no remains in the free space.
    std::fill(bytes.begin(), bytes.end(), 0);
    BigEndianSpanWriter w(bytes);
    w.u32(0, node.fLink);
    w.u32(4, node.bLink);
    w.u8(8, static_cast<uint8_t>(node.kind));
    w.u8(9, node.height);
    w.u16(10, static_cast<uint16_t>(node.records.size()));
    size_t at = kNodeDescriptorSize;
    for (size_t i = 0; i < node.records.size(); ++i) {
        w.u16(size - 2 * (i + 1), static_cast<uint16_t>(at));
        w.bytes(at, node.records[i].data(), node.records[i].size());
        at += node.records[i].size();
    }
    // The free space offset, without which readNode could not tell where the last record ends.
    w.u16(size - 2 * (node.records.size() + 1), static_cast<uint16_t>(at));
    copy.dirty.insert(number);
    return true;
}

void VolumeMender::updateIndexKeys(TreeCopy& copy, uint32_t number) {
    // Bounded by the tree's depth: each step goes one level up.
    for (int level = 0; level < 16; ++level) {
        const auto child = readNode(copy, number);
        if (!child || child->records.empty()) return;
        const Bytes& first = child->records.front();
        // One length byte and 37 key bytes. A thread's key of length 6 fills bytes 1 to 6, and the
        // rest stay zero.
        Bytes key(kCatalogIndexKeyLength + 1, 0);
        key[0] = kCatalogIndexKeyLength;
        std::copy_n(first.begin() + 1, std::min(keySize(first), key.size()) - 1, key.begin() + 1);
        if (first[0] < kCatalogIndexKeyLength)
            std::fill(key.begin() + 1 + first[0], key.end(), 0);  // the key's padding byte is not part of the name
        std::optional<std::pair<uint32_t, size_t>> parent;
        // Nodes hold no link to their parent, so it is found by searching the index nodes for the
        // record that points at this child.
        for (uint32_t i = 0; i < copy.tree->totalNodes && !parent; ++i) {
            // A node the walk did not reach may still hold an old index record with the same
            // pointer; changing that one would leave the real parent stale.
            if (copy.tree->reached[i] == 0) continue;
            auto node = readNode(copy, i);
            if (!node || node->kind != kBTIndexNode) continue;
            for (size_t r = 0; r < node->records.size() && !parent; ++r) {
                const Bytes& record = node->records[r];
                const size_t at = keySize(record);
                // The child's node number follows the padded key directly.
                if (at + 4 > record.size() || BigEndianReader(record).u32(at) != number) continue;
                Bytes replaced = key;
                replaced.insert(replaced.end(), record.begin() + static_cast<ptrdiff_t>(at), record.end());
                node->records[r] = replaced;
                if (!storeNode(copy, i, *node)) return;
                parent = std::make_pair(i, r);
            }
        }
        // An index node's first key is itself copied one level up, so the climb goes on only when
        // record 0 changed. It also ends at the root, which no record points at.
        if (!parent || parent->second != 0) return;
        number = parent->first;
    }
}

bool VolumeMender::insertThread(uint32_t cnid, bool isFolder, uint32_t parent, std::span<const uint8_t> name) {
    const Bytes record = threadRecord(cnid, isFolder, parent, name);
    BTHeaderRec header{};
    const size_t headerAt = headerRecordOffset(catalog_.bytes, catalog_.tree->nodeSize);
    if (!rangeFits(catalog_.tree->nodeSize, headerAt, kBTHeaderRecSize) ||
        !HFSSerialization::loadBTreeHeader(header,
                                           std::span<const uint8_t>(catalog_.bytes).subspan(headerAt, kBTHeaderRecSize)))
        return false;
    // The first leaf record keyed to a parent of `cnid` or more.
    uint32_t number = header.firstLeafNode, last = 0;
    std::optional<std::pair<uint32_t, size_t>> found;
    // Counting steps against the node total ends the loop even if the links should form a circle.
    // The walk reads the copy, so threads inserted earlier in the round are taken into account.
    for (uint32_t steps = 0; number != 0 && steps < catalog_.tree->totalNodes && !found; ++steps) {
        const auto node = readNode(catalog_, number);
        if (!node) return false;
        for (size_t i = 0; i < node->records.size() && !found; ++i)
            if (keyParent(node->records[i]) >= cnid) found = std::make_pair(number, i);
        // Kept for a CNID above every key's parent, whose thread goes at the end of the last leaf.
        last = number;
        number = node->fLink;
    }
    std::vector<std::pair<uint32_t, std::optional<size_t>>> places;  // node, index (nothing: at the end)
    if (!found) {
        places.emplace_back(last, std::nullopt);
    } else if (found->second > 0) {
        places.emplace_back(found->first, found->second);
    } else {
        const auto node = readNode(catalog_, found->first);
        // For CNID 20, with leaf 5 starting at parent 20 and leaf 4 before it, the end of leaf 4
        // is tried first and the start of leaf 5 only if that leaf has no room.
        if (node && node->bLink != 0) places.emplace_back(node->bLink, std::nullopt);
        places.emplace_back(found->first, size_t{0});
    }
    for (const auto& [target, index] : places) {
        auto node = readNode(catalog_, target);
        if (!node || node->kind != kBTLeafNode) continue;
        const size_t at = index.value_or(node->records.size());
        node->records.insert(node->records.begin() + static_cast<ptrdiff_t>(at), record);
        if (!storeNode(catalog_, target, *node)) continue;
        // The new record is now the leaf's first, so the index record above must take its key or
        // searches would be led by the old one.
        if (at == 0) updateIndexKeys(catalog_, target);
        note(QWLocalizedText(isFolder ? "REPAIR_FOLDER_THREAD_ADDED %@" : "REPAIR_FILE_THREAD_ADDED %@", cnid));
        return true;
    }
    // A refusal makes run stop before writeTree, so threads already inserted in this round stay in
    // the copy and never reach the overlay.
    refuse(HFSCheckProblem::threadMissing, fmt::format("catalog node {}", places.front().first),
           QWLocalizedText("REPAIR_NO_ROOM_FOR_THREAD %@", cnid));
    return false;
}

bool VolumeMender::removeThread(uint32_t cnid, uint32_t number) {
    auto node = readNode(catalog_, number);
    if (!node) return false;
    for (size_t i = 0; i < node->records.size(); ++i) {
        const Bytes& record = node->records[i];
        // The folder's children are keyed to the same CNID, so the name length in byte 6 has to be
        // zero for the record to be the thread.
        if (keyParent(record) != cnid || record.size() < 8 || record[6] != 0) continue;
        // Taking the only record would leave an empty leaf, which would have to be unlinked and
        // dropped from the index above.
        if (node->records.size() == 1) {
            refuse(HFSCheckProblem::threadWithoutRecord, fmt::format("catalog node {}", number),
                   QWLocalizedText("REPAIR_THREAD_ALONE %@", cnid));
            return false;
        }
        node->records.erase(node->records.begin() + static_cast<ptrdiff_t>(i));
        if (!storeNode(catalog_, number, *node)) return false;
        if (i == 0) updateIndexKeys(catalog_, number);
        note(QWLocalizedText("REPAIR_THREAD_REMOVED %@", cnid));
        return true;
    }
    return false;
}

bool VolumeMender::mendThreads() {
    if (!result_.has(HFSCheckProblem::threadMissing) && !result_.has(HFSCheckProblem::threadWithoutRecord)) return false;
    const check::CatalogSummary& c = ctx_->catalog;
    if (!ctx_->catalogTree.sound || !c.usable) return false;
    bool changed = false;
    // The call stands before "|| changed" so that it runs for each missing thread, not just until
    // the first success.
    for (const auto& [id, folder] : c.folders)
        if (c.threads.count(id) == 0) changed = insertThread(id, true, folder.parent, folder.name) || changed;
    for (const auto& [id, file] : c.files)
        if ((file.flags & kHFSThreadExistsMask) != 0 && c.threads.count(id) == 0)
            changed = insertThread(id, false, file.parent, file.name) || changed;
    // A thread of the wrong kind counts as describing nothing. If CNID 30 is a file but its thread
    // says folder, the thread goes now; the file loop above saw a thread and added none, so the
    // next round supplies it if the flag asks for one.
    for (const auto& [id, thread] : c.threads) {
        const bool exists = thread.isFolder ? c.folders.count(id) != 0 : c.files.count(id) != 0;
        if (!exists) changed = removeThread(id, thread.node) || changed;
    }
    return changed;
}

// ---- Maps, unused nodes and header counts ---------------------------------------------------

bool VolumeMender::mendTreeMaps(TreeCopy& copy) {
    const check::TreeFile& tree = *copy.tree;
    // The loops below index reached by node number, so it must have one entry per node.
    if (!tree.sound || tree.mapRanges.empty() || tree.reached.size() != tree.totalNodes) return false;
    const uint32_t size = tree.nodeSize;
    uint32_t freed = 0, marked = 0, zeroed = 0;
    // Runs on across the ranges, since each continues the map where the one before stopped.
    uint64_t bit = 0;
    for (const auto& [offset, length] : tree.mapRanges) {
        for (size_t i = 0; i < length; ++i) {
            uint8_t& byte = copy.bytes[offset + i];
            uint8_t wanted = 0;
            // The high bit of the first byte is node 0: with nodes 0, 1 and 3 reached out of the
            // first eight, the byte becomes 0xD0. Bits past the last node come out clear.
            for (int b = 0; b < 8; ++b, ++bit)
                if (bit < tree.totalNodes && tree.reached[bit] != 0) wanted = static_cast<uint8_t>(wanted | (0x80 >> b));
            for (int b = 0; b < 8; ++b) {
                const uint8_t mask = static_cast<uint8_t>(0x80 >> b);
                if ((byte & mask) != 0 && (wanted & mask) == 0) ++freed;
                if ((byte & mask) == 0 && (wanted & mask) != 0) ++marked;
            }
            if (byte == wanted) continue;
            byte = wanted;
            // The node that holds the map byte, not the node the bit stands for: with 512-byte
            // nodes, offset 600 lies in node 1.
            copy.dirty.insert(static_cast<uint32_t>((offset + i) / size));
        }
    }
    // Whatever reached leaves at 0 is wiped, so it has to account for every node whose contents
    // matter.
    for (uint32_t i = 0; i < tree.totalNodes; ++i) {
        if (tree.reached[i] != 0) continue;
        const auto node = std::span<uint8_t>(copy.bytes).subspan(size_t{i} * size, size);
        // Nodes already zero are not counted, since run takes a round without changes as the sign
        // that it can get no further.
        if (std::all_of(node.begin(), node.end(), [](uint8_t b) { return b == 0; })) continue;
        std::fill(node.begin(), node.end(), 0);
        copy.dirty.insert(i);
        ++zeroed;
    }
    auto counted = [&](uint32_t count, const char* one, const char* many) {
        if (count == 1) note(QWLocalizedText(one, tree.name));
        if (count > 1) note(QWLocalizedText(many, tree.name, count));
    };
    counted(freed, "REPAIR_NODE_FREED %@", "REPAIR_NODES_FREED %@ %@");
    counted(marked, "REPAIR_NODE_MARKED %@", "REPAIR_NODES_MARKED %@ %@");
    counted(zeroed, "REPAIR_NODE_ZEROED %@", "REPAIR_NODES_ZEROED %@ %@");
    const bool headerChanged = mendTreeHeader(copy);
    return freed + marked + zeroed != 0 || headerChanged;
}

// The header record's counts, as the walk found them.
bool VolumeMender::mendTreeHeader(TreeCopy& copy) {
    const check::TreeFile& tree = *copy.tree;
    BTHeaderRec header{};
    const size_t at = headerRecordOffset(copy.bytes, tree.nodeSize);
    if (!rangeFits(tree.nodeSize, at, kBTHeaderRecSize)) return false;
    // A view into the copy, so writing through it changes node 0 directly.
    const auto record = std::span<uint8_t>(copy.bytes).subspan(at, kBTHeaderRecSize);
    if (!HFSSerialization::loadBTreeHeader(header, record)) return false;
    bool headerChanged = false;
    auto field = [&](const char* name, uint32_t stored, uint32_t found, auto assign) {
        if (stored == found) return;
        noteField(QWLocalizedText("REPAIR_LABEL_TREE_FIELD %@ %@", tree.name, name), stored, found);
        assign(found);
        headerChanged = true;
    };
    // These figures date from the check that opened the round; run therefore skips the catalog
    // once its threads have changed, or leafRecords would be set to a count already out of date.
    field("leafRecords", header.leafRecords, tree.walkLeafRecords, [&](uint32_t v) { header.leafRecords = v; });
    field("firstLeafNode", header.firstLeafNode, tree.walkFirstLeaf, [&](uint32_t v) { header.firstLeafNode = v; });
    field("lastLeafNode", header.lastLeafNode, tree.walkLastLeaf, [&](uint32_t v) { header.lastLeafNode = v; });
    field("maxKeyLength", header.maxKeyLength, tree.maxKeyLength,
          [&](uint32_t v) { header.maxKeyLength = static_cast<uint16_t>(v); });
    field("totalNodes", header.totalNodes, tree.totalNodes, [&](uint32_t v) { header.totalNodes = v; });
    // With 100 nodes and 37 reached, 63 are free.
    field("freeNodes", header.freeNodes, tree.totalNodes - tree.walkReachedNodes,
          [&](uint32_t v) { header.freeNodes = v; });
    if (headerChanged) {
        const Bytes bytes = HFSSerialization::dataFromBTreeHeader(header);
        // Only the header record is replaced; the rest of node 0, with any map bits just set
        // there, stays as it is.
        std::copy_n(bytes.begin(), kBTHeaderRecSize, record.begin());
        copy.dirty.insert(0);
    }
    return headerChanged;
}

// The nodes changed this round, through the tree file's extents: the MDB's
// three, then its overflow extents.
void VolumeMender::writeTree(TreeCopy& copy) {
    if (copy.dirty.empty()) return;
    const check::TreeFile& tree = *copy.tree;
    const uint64_t blockSize = ctx_->alternate.drAlBlkSiz;
    std::vector<HFSExtentDescriptor> extents;
    // Unused slots among the three have no blocks and map nothing.
    for (HFSExtentDescriptor e : tree.extents)
        if (e.blockCount != 0) extents.push_back(e);
    extents.insert(extents.end(), tree.overflowExtents.begin(), tree.overflowExtents.end());
    for (uint32_t number : copy.dirty) {
        // An offset within the tree file, moved on as pieces are written, so a node that straddles
        // two extents goes out in two parts.
        uint64_t at = uint64_t{number} * tree.nodeSize;
        const uint64_t end = at + tree.nodeSize;
        uint64_t extentStart = 0;
        for (HFSExtentDescriptor e : extents) {
            // The extents cover the file end to end. With 1024-byte blocks and a first extent of 3
            // blocks, node 7 of 512 bytes starts at 3584, which is 512 bytes into the second
            // extent.
            const uint64_t extentEnd = extentStart + e.blockCount * blockSize;
            if (at < extentEnd && at < end) {
                const uint64_t length = std::min(end, extentEnd) - at;
                writeVolume(ctx_->blockOffset(e.startBlock) + (at - extentStart),
                            std::span<const uint8_t>(copy.bytes).subspan(static_cast<size_t>(at), static_cast<size_t>(length)));
                at += length;
            }
            extentStart = extentEnd;
        }
    }
    copy.dirty.clear();
}

}  // namespace hfs::repair
