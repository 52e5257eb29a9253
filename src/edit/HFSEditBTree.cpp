/*
 * Reads the nodes of one HFS B-tree into a cache of decoded records, searches them, and manages
 * the tree's free nodes. load() has to run first, since it fills the header and the joined
 * allocation map that the rest relies on. Searches go down from the root through readNode(), which
 * checks a node before caching it. Changed nodes wait in the cache, marked dirty, while node
 * allocation changes only map_ and header_; flush() brings all of these to the volume. Code that
 * writes a node's bytes directly must also deal with its dirty mark and drop its cached copy, or
 * the two would disagree.
 */
#include "edit/HFSEditBTree.h"

#include <algorithm>
#include <set>

#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSVolumeEditor.h"

namespace hfs {
namespace {

constexpr uint16_t kEditedNodeSize = 512;  // every HFS B-tree's node size
// load() refuses a deeper tree, which bounds the loops of descend() and leafFor() and the nodes an
// insertion reserves.
constexpr uint16_t kMostTreeDepth = 8;
constexpr uint16_t kMapNodeRecordSize = HFSMapNodeRecordSize(kEditedNodeSize);

const char* treeName(HFSEditBTree::Kind kind) { return kind == HFSEditBTree::Kind::Catalog ? "catalog" : "extents"; }

}  // namespace

// ---- Keys ---------------------------------------------------------------------

int HFSEditBTree::compare(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    // Both kinds of key hold their length in byte 0 and a 32-bit ID at byte 2. An extents key adds
    // the fork type at byte 1 and the first block at byte 6; a catalog key has its name length at
    // byte 6 and the name from byte 7.
    BigEndianReader ra(a), rb(b);
    if (kind_ == Kind::Extents) {
        // Extents keys order by file ID, then fork type, then the fork's first block.
        const uint32_t fileA = ra.u32(2), fileB = rb.u32(2);
        if (fileA != fileB) return fileA < fileB ? -1 : 1;
        if (ra.u8(1) != rb.u8(1)) return ra.u8(1) < rb.u8(1) ? -1 : 1;
        const uint16_t startA = ra.u16(6), startB = rb.u16(6);
        return startA == startB ? 0 : (startA < startB ? -1 : 1);
    }
    auto name = [](std::span<const uint8_t> key) {
        if (key.size() < 7 || key[0] < 6) return std::span<const uint8_t>();
        // The name's length is the least of what the name byte claims, the format's maximum, what
        // the key length leaves and what the span holds. With a key length of 11, at most 11 - 6 =
        // 5 name bytes are compared, even if byte 6 says 9.
        const size_t length = std::min<size_t>({key[6], kHFSMaxNameLength, size_t{key[0]} - 6u, key.size() - 7});
        return key.subspan(7, length);
    };
    return HFSCompareCatalogKeys(ra.u32(2), name(a), rb.u32(2), name(b));
}

// An index key: the child's first key, padded to 37 key bytes in the catalog
// (as every HFS implementation writes them), 7 in the extents tree.
Bytes HFSEditBTree::indexKey(std::span<const uint8_t> record) const {
    const size_t keyLength = kind_ == Kind::Catalog ? kHFSCatalogIndexKeyLength : kHFSExtentKeyLength;
    Bytes key(keyLength + 1, 0);
    // Only the key bytes are taken, never the record's body, and the rest stays zero. A catalog
    // key of length 11 gives 11 copied bytes and 26 zeros, under a length byte of 37. The record
    // must not be empty.
    const size_t copied = std::min<size_t>({keyLength, size_t{record[0]}, record.size() - 1});
    std::copy_n(record.begin() + 1, copied, key.begin() + 1);
    key[0] = static_cast<uint8_t>(keyLength);
    return key;
}

// The key with its length byte has an even size, 38 bytes in the catalog and 8 in the extents
// tree, so the child number follows it without padding, just where childOf() looks for it.
Bytes HFSEditBTree::indexRecord(std::span<const uint8_t> firstRecord, uint32_t child) const {
    Bytes record = indexKey(firstRecord);
    BigEndianWriter(record).u32(record.size(), child);
    return record;
}

// Meant for index records that readNode() has accepted: it has checked that exactly four bytes
// follow the key.
uint32_t HFSEditBTree::childOf(std::span<const uint8_t> record) {
    return BigEndianReader(record).u32(keySize(record));
}

// ---- Nodes --------------------------------------------------------------------

uint64_t HFSEditBTree::nodeOffset(uint32_t number) const {
    // Treats the tree file as its extents laid end to end and takes off each extent's length until
    // the byte falls inside one. If the first extent holds 10 blocks of 1024 bytes, node 25 starts
    // at byte 12800, which is 2560 bytes into the second. A node beyond the last extent fails.
    uint64_t byte = uint64_t{number} * nodeSize_;
    const uint64_t blockSize = volume_.blockSize();
    for (const HFSExtentDescriptor& extent : volume_.treeExtents(kind_)) {
        const uint64_t length = uint64_t{extent.blockCount} * blockSize;
        if (byte < length) return volume_.blockOffset(extent.startBlock) + byte;
        byte -= length;
    }
    HFSEditFail("EDIT_BAD_NODE %@ %@", treeName(kind_), number);
}

const HFSEditBTree::Node& HFSEditBTree::readNode(uint32_t number, int8_t kind, int height) const {
    if (number >= header_.totalNodes && number != 0) HFSEditFail("EDIT_BAD_NODE %@ %@", treeName(kind_), number);
    if (const auto cached = cache_.find(number); cached != cache_.end()) {
        // A cached node is checked again, because a damaged link may lead to the same number from
        // a place that calls for another kind or height.
        const BTNodeDescriptor& descriptor = cached->second.descriptor;
        if (descriptor.kind != kind || (height >= 0 && descriptor.height != height))
            HFSEditFail("EDIT_BAD_NODE %@ %@", treeName(kind_), number);
        return cached->second;
    }
    Bytes raw(nodeSize_);
    volume_.readVolume(nodeOffset(number), raw);
    BigEndianReader reader(raw);
    Node node;
    node.number = number;
    node.descriptor = {reader.u32(0), reader.u32(4), reader.s8(8), reader.u8(9), reader.u16(10), reader.u16(12)};
    const uint64_t count = node.descriptor.numRecords;
    // The record count is tested before any offset is read: the descriptor and count + 1 two-byte
    // offsets must fit in the node. Only a leaf may have no records.
    bool ok = node.descriptor.kind == kind && (height < 0 || node.descriptor.height == height) &&
              kBTNodeDescriptorSize + 2 * (count + 1) <= nodeSize_ && (count > 0 || kind == kBTLeafNode);
    std::vector<uint16_t> offsets;
    for (uint64_t i = 0; ok && i <= count; ++i) {
        // Offsets are stored backwards from the node's end: record 0's is in the last two bytes,
        // and entry `count` tells where the free space starts.
        const uint16_t offset = reader.u16(nodeSize_ - 2 * (i + 1));
        // The upper limit keeps records out of the offset table itself.
        ok = offset % 2 == 0 && offset >= kBTNodeDescriptorSize && offset <= nodeSize_ - 2 * (count + 1) &&
             (offsets.empty() || offset > offsets.back() || (i == count && offset == offsets.back()));
        offsets.push_back(offset);
    }
    // This loop runs only when every offset passed, so offsets[i + 1] exists even for the last
    // record.
    for (uint64_t i = 0; ok && i < count; ++i) {
        Bytes record(raw.begin() + offsets[i], raw.begin() + offsets[i + 1]);
        if (kind == kBTLeafNode || kind == kBTIndexNode) {
            ok = keySize(record) <= record.size() && record[0] != 0 &&
                 (kind == kBTLeafNode || keySize(record) + 4 == record.size());
        }
        node.records.push_back(std::move(record));
    }
    if (!ok) HFSEditFail("EDIT_BAD_NODE %@ %@", treeName(kind_), number);
    // The free space offset belongs to no record; without it `offsets` matches `records` index for
    // index.
    offsets.pop_back();
    node.offsets = std::move(offsets);
    // The node is stored only after all checks, so a damaged one never enters the cache.
    Node& cached = cache_[number];
    cached = std::move(node);
    return cached;
}

bool HFSEditBTree::fits(const std::vector<Bytes>& records) const {
    // The extra offset is the one for the free space. Eleven catalog index records of 42 bytes
    // take 14 + 24 + 462 = 500 bytes and fit in 512; a twelfth would make it 544.
    uint64_t used = kBTNodeDescriptorSize + 2 * (records.size() + 1);
    for (const Bytes& record : records) used += record.size();
    return used <= nodeSize_;
}

// A written node stays in the cache and is marked dirty; its bytes reach
// the volume once, when the tree is flushed (or before anything reads or
// changes the node's bytes on the volume): an add changes the same last
// leaf many times over.
void HFSEditBTree::writeNode(const Node& node) {
    // The size is tested before the cache entry is touched by this call.
    if (!fits(node.records)) HFSEditFail("NODE_OVERFLOW");
    // The node's place is checked now, as its write would check it.
    (void)nodeOffset(node.number);
    Node& cached = cache_[node.number];
    // The caller may pass the cached node itself, edited in place, and then there is nothing to
    // copy.
    if (&cached != &node) cached = node;
    cached.descriptor.numRecords = static_cast<uint16_t>(node.records.size());
    // The records may have changed in number or size, so their offsets are worked out afresh.
    cached.offsets.clear();
    for (size_t i = 0, offset = kBTNodeDescriptorSize; i < cached.records.size(); offset += cached.records[i++].size())
        cached.offsets.push_back(static_cast<uint16_t>(offset));
    dirty_.insert(node.number);
    volume_.changed_ = true;
}

void HFSEditBTree::writeBack(uint32_t number) {
    // A node that is not dirty is left alone, so callers need not ask first. A dirty node is
    // always in the cache, because whatever drops a node from the cache clears its mark too; at()
    // relies on that.
    if (dirty_.erase(number) == 0) return;
    const Node& node = cache_.at(number);
    // Starting from zeros leaves no bytes of removed records in the free space.
    Bytes raw(nodeSize_, 0);
    BigEndianSpanWriter writer(raw);
    writer.u32(0, node.descriptor.fLink);
    writer.u32(4, node.descriptor.bLink);
    raw[8] = static_cast<uint8_t>(node.descriptor.kind);
    raw[9] = node.descriptor.height;
    writer.u16(10, static_cast<uint16_t>(node.records.size()));
    size_t at = kBTNodeDescriptorSize;
    for (size_t i = 0; i < node.records.size(); ++i) {
        writer.u16(nodeSize_ - 2 * (i + 1), static_cast<uint16_t>(at));
        std::copy(node.records[i].begin(), node.records[i].end(), raw.begin() + static_cast<std::ptrdiff_t>(at));
        at += node.records[i].size();
    }
    // Closes the table with the start of the free space. For two records of 42 bytes, bytes 510,
    // 508 and 506 hold the offsets 14, 56 and 98.
    writer.u16(nodeSize_ - 2 * (node.records.size() + 1), static_cast<uint16_t>(at));
    volume_.writeVolume(nodeOffset(number), raw);
}

void HFSEditBTree::writeBackAll() {
    // In node order, so that neighbouring nodes meet in the overlay's pieces in one go.
    std::vector<uint32_t> numbers(dirty_.begin(), dirty_.end());
    std::sort(numbers.begin(), numbers.end());
    // writeBack() erases from dirty_, so the loop walks a copy of the numbers.
    for (uint32_t number : numbers) writeBack(number);
}

// Changes the link in the volume's bytes, not in the cache. Pending changes go out first, or the
// read would miss them; the cached copy is dropped last, or a later writeNode() could bring the
// old link back. References to that node end here.
void HFSEditBTree::setForwardLink(uint32_t number, uint32_t link) {
    writeBack(number);
    Bytes raw(nodeSize_);
    volume_.readVolume(nodeOffset(number), raw);
    BigEndianSpanWriter(raw).u32(0, link);
    volume_.writeVolume(nodeOffset(number), raw);
    cache_.erase(number);
}

// ---- Header and map -------------------------------------------------------------

void HFSEditBTree::load() {
    Bytes raw(kEditedNodeSize);
    volume_.readVolume(nodeOffset(0), raw);
    if (!HFSSerialization::loadBTreeHeader(header_, std::span<const uint8_t>(raw).subspan(kBTNodeDescriptorSize)))
        HFSEditFail("EDIT_BAD_NODE %@ %@", treeName(kind_), 0);
    uint64_t fileBytes = 0;
    for (const HFSExtentDescriptor& extent : volume_.treeExtents(kind_))
        fileBytes += uint64_t{extent.blockCount} * volume_.blockSize();
    if (header_.nodeSize != kEditedNodeSize) HFSEditFail("EDIT_NODE_SIZE %@ %@", treeName(kind_), header_.nodeSize);
    // These checks let later code trust the header: every node below totalNodes lies inside the
    // file, and since node 0 is the header node, a root of 0 can only mean an empty tree of depth
    // 0.
    if (uint64_t{header_.totalNodes} * nodeSize_ > fileBytes || header_.treeDepth > kMostTreeDepth ||
        header_.rootNode >= header_.totalNodes || (header_.rootNode == 0) != (header_.treeDepth == 0) ||
        header_.freeNodes > header_.totalNodes)
        HFSEditFail("EDIT_BAD_HEADER %@", treeName(kind_));
    firstMaybeFree_ = 0;
    const Node& headerNode = readNode(0, kBTHeaderNode, -1);
    if (headerNode.records.size() < 3) HFSEditFail("EDIT_BAD_HEADER %@", treeName(kind_));
    // The header node's third record is the first piece of the map. Its place is kept so that
    // flush() can put the bits back where they came from.
    mapRecords_ = {{0, headerNode.offsets[2], static_cast<uint16_t>(headerNode.records[2].size())}};
    map_ = headerNode.records[2];
    // Node 0 counts as seen, so a chain that leads back to the header node or into itself fails
    // instead of looping.
    std::set<uint32_t> seen{0};
    for (uint32_t next = headerNode.descriptor.fLink; next != 0;) {
        if (!seen.insert(next).second) HFSEditFail("EDIT_BAD_HEADER %@", treeName(kind_));
        const Node& mapNode = readNode(next, kBTMapNode, -1);
        mapRecords_.push_back({next, mapNode.offsets[0], static_cast<uint16_t>(mapNode.records[0].size())});
        map_.insert(map_.end(), mapNode.records[0].begin(), mapNode.records[0].end());
        next = mapNode.descriptor.fLink;
    }
    // With a bit for every node, allocateNode() can index map_ for any number below totalNodes.
    if (map_.size() * 8 < header_.totalNodes) HFSEditFail("EDIT_BAD_HEADER %@", treeName(kind_));
}

// Nodes go first, because the header record and the map are then laid over the bytes on the
// volume. In the other order, a map node still dirty from addMapNode() would overwrite its bits
// with the zeros of its cached record.
void HFSEditBTree::flush() {
    writeBackAll();
    Bytes raw(nodeSize_);
    volume_.readVolume(nodeOffset(0), raw);
    const Bytes header = HFSSerialization::dataFromBTreeHeader(header_);
    std::copy(header.begin(), header.end(), raw.begin() + kBTNodeDescriptorSize);
    volume_.writeVolume(nodeOffset(0), raw);
    cache_.erase(0);
    // `at` walks the joined map in chain order: if the header node's piece is 256 bytes long, the
    // next map node gets its bits from byte 256 on. Reading each node again keeps everything
    // around its map record, including the header record just written to node 0.
    size_t at = 0;
    for (const MapRecord& record : mapRecords_) {
        volume_.readVolume(nodeOffset(record.node), raw);
        std::copy_n(map_.begin() + static_cast<std::ptrdiff_t>(at), record.length, raw.begin() + record.offset);
        volume_.writeVolume(nodeOffset(record.node), raw);
        cache_.erase(record.node);
        at += record.length;
    }
}

uint32_t HFSEditBTree::allocateNode() {
    // The lowest free node, as a scan from node 0 finds it.
    for (uint32_t number = firstMaybeFree_; number < header_.totalNodes; ++number) {
        uint8_t& byte = map_[number / 8];
        // The highest bit stands for the lowest node: node 10 is bit 0x20 of byte 1.
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (number % 8));
        if ((byte & bit) != 0) continue;
        byte |= bit;
        --header_.freeNodes;
        // Every lower bit has been seen set, so the next search can start after this node.
        firstMaybeFree_ = number + 1;
        return number;
    }
    firstMaybeFree_ = header_.totalNodes;
    HFSEditFail("EDIT_TREE_FULL %@", treeName(kind_));
}

// To be called once for a node in use, as the free count goes up without a look at the old bit.
// Clearing the dirty mark keeps a later flush from writing the old records over the zeros.
// Pointers to the node, such as a path's, no longer hold.
void HFSEditBTree::freeNode(uint32_t number) {
    map_[number / 8] &= static_cast<uint8_t>(~(0x80 >> (number % 8)));
    ++header_.freeNodes;
    firstMaybeFree_ = std::min(firstMaybeFree_, number);
    dirty_.erase(number);
    const Bytes zeros(nodeSize_, 0);
    volume_.writeVolume(nodeOffset(number), zeros);
    cache_.erase(number);
}

void HFSEditBTree::reserve(uint32_t nodes) {
    // Only the shortfall is asked for: with 2 nodes free and 4 wanted, grow(2) requests (2 + 1) *
    // 512 = 1536 bytes.
    if (header_.freeNodes < nodes) grow(nodes - header_.freeNodes);
}

void HFSEditBTree::grow(uint32_t nodes) {
    // A map node may be needed on top of the nodes asked for.
    const uint64_t added = volume_.growTreeFile(kind_, (uint64_t{nodes} + 1) * nodeSize_) / nodeSize_;
    // The counts follow what the file really gained, which may differ from the request. A search
    // that found the tree full left firstMaybeFree_ at the old totalNodes, so the new nodes are
    // within its reach.
    header_.totalNodes = static_cast<uint32_t>(header_.totalNodes + added);
    header_.freeNodes = static_cast<uint32_t>(header_.freeNodes + added);
    while (map_.size() * 8 < header_.totalNodes) addMapNode();
}

// A map node takes the first free node, which its own record may cover, and
// ends the chain: the map then reaches just past totalNodes, as checkers require.
void HFSEditBTree::addMapNode() {
    const uint32_t previous = mapRecords_.back().node;
    // The map is lengthened before the node is allocated, because the only free nodes may lie
    // beyond the old map's end, where allocateNode() would otherwise index past map_.
    map_.resize(map_.size() + kMapNodeRecordSize, 0);
    const uint32_t number = allocateNode();
    Node node;
    node.number = number;
    node.descriptor.kind = kBTMapNode;
    // The record is only a placeholder of the right size; its bits live in map_ until flush()
    // copies them in.
    node.records = {Bytes(kMapNodeRecordSize, 0)};
    writeNode(node);
    mapRecords_.push_back({number, static_cast<uint16_t>(kBTNodeDescriptorSize), kMapNodeRecordSize});
    // The previous map node may itself be new and still dirty, which setForwardLink() handles by
    // writing it back first.
    setForwardLink(previous, number);
}

// ---- Searching --------------------------------------------------------------------

size_t HFSEditBTree::lowerBound(const Node& node, std::span<const uint8_t> key) const {
    // Returns records.size() when every key is lower, so callers test the index before using it.
    size_t index = 0;
    while (index < node.records.size() && compare(node.records[index], key) < 0) ++index;
    return index;
}

size_t HFSEditBTree::childFor(const Node& node, std::span<const uint8_t> key) const {
    // The last index record whose key is not above `key`, else the first.
    size_t child = 0;
    while (child + 1 < node.records.size() && compare(node.records[child + 1], key) <= 0) ++child;
    // With child keys B, F and K, a search for G follows F. A search for A follows B although A is
    // lower, since no child further left exists.
    return child;
}

// The path runs from the root at index 0 to the leaf at the back, one step per level, and is empty
// for an empty tree. Unlike leafFor(), it gives nodes that may be changed and remembers which
// child was followed.
std::vector<HFSEditBTree::Step> HFSEditBTree::descend(std::span<const uint8_t> key) const {
    std::vector<Step> path;
    path.reserve(header_.treeDepth);
    uint32_t number = header_.rootNode;
    for (int height = header_.treeDepth; height >= 1 && number != 0; --height) {
        Step step;
        // The cache's own node, changed in place: no node is erased from the
        // cache while a path is in use but the ones it frees.
        step.node = const_cast<Node*>(&readNode(number, height == 1 ? kBTLeafNode : kBTIndexNode, height));
        if (height > 1) {
            step.child = childFor(*step.node, key);
            number = childOf(step.node->records[step.child]);
        }
        path.push_back(std::move(step));
    }
    return path;
}

// Gives a null pointer for an empty tree. Nodes read on the way down do not disturb earlier
// references, as the cache keeps its elements in place when it grows.
const HFSEditBTree::Node* HFSEditBTree::leafFor(std::span<const uint8_t> key) const {
    const Node* node = nullptr;
    uint32_t number = header_.rootNode;
    for (int height = header_.treeDepth; height >= 1 && number != 0; --height) {
        node = &readNode(number, height == 1 ? kBTLeafNode : kBTIndexNode, height);
        if (height > 1) number = childOf(node->records[childFor(*node, key)]);
    }
    return node;
}

std::optional<Bytes> HFSEditBTree::find(std::span<const uint8_t> key) {
    const Node* leaf = leafFor(key);
    if (leaf == nullptr) return std::nullopt;
    const size_t index = lowerBound(*leaf, key);
    // The record is returned as a copy, so it outlives later changes to the cache.
    if (index < leaf->records.size() && compare(leaf->records[index], key) == 0) return leaf->records[index];
    return std::nullopt;
}

std::optional<Bytes> HFSEditBTree::lastRecord() {
    // Goes straight to the leaf named in the header, without a descent, so it relies on
    // lastLeafNode being current.
    if (header_.rootNode == 0 || header_.lastLeafNode == 0) return std::nullopt;
    const Node& leaf = readNode(header_.lastLeafNode, kBTLeafNode, 1);
    if (leaf.records.empty()) return std::nullopt;
    return leaf.records.back();
}

void HFSEditBTree::visitFrom(std::span<const uint8_t> key, const std::function<bool(std::span<const uint8_t>)>& visit) {
    const Node* found = leafFor(key);
    if (found == nullptr) return;
    // A copy: `visit` may read the tree, which may change what the cache holds.
    Node leaf = *found;
    // When every key in this leaf is lower, the index is past its end and the visit begins with
    // the next leaf.
    size_t index = lowerBound(leaf, key);
    // No sound chain has more leaves than the tree has nodes, so a chain that loops runs out of
    // turns and fails below.
    for (uint64_t visited = 0; visited <= header_.totalNodes; ++visited) {
        for (; index < leaf.records.size(); ++index)
            if (!visit(leaf.records[index])) return;
        if (leaf.descriptor.fLink == 0) return;
        // The link is followed from the copy, so a change `visit` makes to the current leaf does
        // not alter the walk through it. The next leaf is copied only when it is reached.
        leaf = readNode(leaf.descriptor.fLink, kBTLeafNode, 1);
        index = 0;
    }
    HFSEditFail("EDIT_BAD_NODE %@ %@", treeName(kind_), leaf.number);
}

}  // namespace hfs
