/*
 * Checks a finished HFS image against the volume's structure rules and returns the violations as
 * text, with an empty list when no check failed. Checker::run goes from the outside in: the layout
 * sets the block size, block count and area start that later steps compute with. The catalog walk
 * then rebuilds the two B-trees' bytes from their extents and collects items, threads and used
 * extents. The record check compares items with threads and with the MDB's counts, and the bitmap
 * check comes last because it needs the extents of both trees and of the forks. Most failures are
 * noted and the walk goes on, so one run can report several.
 */
#include "HFSImageStructureCheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "codec/BigEndian.h"
#include "codec/HFSCatalogNameOrder.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kNode = 512;

// A run of allocation blocks. A count of 0 marks an unused slot of an extent record, and the
// checks skip it.
struct Extent {
    uint32_t start = 0, count = 0;
};

// A catalog key: parent ID, then name bytes as stored on disk. For a thread record the parent
// field holds the item's own ID and the name is empty.
struct Key {
    uint32_t parent = 0;
    std::vector<uint8_t> name;
};

// What the later checks need from a folder or file record. The parent and name come from the
// record's key, not its body, and valence stays 0 for a file.
struct Item {
    bool isFolder = false;
    uint32_t parent = 0;
    std::vector<uint8_t> name;
    uint32_t valence = 0;
    uint16_t finderFlags = 0;
};

class Checker {
public:
    explicit Checker(std::vector<uint8_t> image) : image_(std::move(image)), r_(image_) {}

    // The facts are written only when the layout was sound enough to go on; after either early
    // return the caller's struct is untouched. The size test comes first because checkLayout reads
    // the whole MDB sector, bytes 1024 to 1535.
    std::vector<std::string> run(HFSImageFacts* facts) {
        if (image_.size() < 3 * kSector) return {"image shorter than three sectors"};
        if (!checkLayout()) return problems_;
        checkCatalog();
        checkRecords();
        checkBitmap();
        if (facts != nullptr) *facts = facts_;
        return problems_;
    }

private:
    // Notes a problem without stopping. Void methods write "return fail(...)" where going on would
    // make no sense.
    template <typename... Args>
    void fail(fmt::format_string<Args...> format, Args&&... args) {
        problems_.push_back(fmt::format(format, std::forward<Args>(args)...));
    }
    // Offsets count from the start of the MDB, at byte 1024 of the image. The result is widened to
    // 32 bits to ease arithmetic with block numbers.
    uint32_t mdb16(uint64_t at) { return r_.u16(1024 + at); }
    uint32_t mdb32(uint64_t at) { return r_.u32(1024 + at); }
    // Takes an offset from the start of the image, unlike mdb16 and mdb32, so callers add 1024 for
    // an extent record in the MDB.
    std::vector<Extent> extents(uint64_t at) {
        std::vector<Extent> out;
        for (int i = 0; i < 3; ++i) out.push_back({r_.u16(at + 4 * i), r_.u16(at + 4 * i + 2)});
        return out;
    }
    // The caller must know that the range lies inside the image; it is not checked here.
    bool allZero(uint64_t from, uint64_t length) {
        return std::all_of(image_.begin() + from, image_.begin() + from + length, [](uint8_t b) { return b == 0; });
    }

    // Returns false only where later arithmetic would have no footing: a block size that is zero
    // or no multiple of 512, or an image that is not whole sectors. Other faults are noted and the
    // checks continue.
    bool checkLayout() {
        n_ = mdb16(18);
        abs_ = mdb32(20);
        first_ = mdb16(28);
        facts_.blocks = n_;
        facts_.blockSize = abs_;
        facts_.firstAllocationBlock = first_;
        if (mdb16(0) != 0x4244) fail("bad signature");
        if (abs_ == 0 || abs_ % 512 != 0) {
            fail("block size {}", abs_);
            return false;
        }
        // Sectors before the first block, the blocks, then two closing sectors: the alternate MDB
        // and a zero one. With first_ 6, 1000 blocks of 512 bytes: 3072 + 512000 + 1024 = 516096
        // bytes.
        const uint64_t expectedSize = uint64_t{first_} * kSector + uint64_t{abs_} * n_ + 2 * kSector;
        if (image_.size() != expectedSize) fail("image is {} bytes, layout says {}", image_.size(), expectedSize);
        if (image_.size() % kSector != 0) return false;
        // The device size in sectors and the sectors per block. The test of abs_ above keeps k
        // from being zero in the divisions below.
        const uint64_t S = image_.size() / kSector, k = abs_ / kSector;
        if (!std::equal(image_.begin() + 1024, image_.begin() + 1536, image_.end() - 1024)) fail("alternate MDB differs");
        if (!allZero(0, 1024)) fail("boot blocks not zero");
        if (!allZero(image_.size() - 512, 512)) fail("last sector not zero");
        if (!allZero(1024 + 162, 350)) fail("MDB tail not zero");
        if (S / k > 65535) fail("floor(S / k) = {} exceeds 65535", S / k);
        // Bitmap sectors, rounded up, at 4096 bits to a sector. The size comes from the whole
        // device, not from drNmAlBlks: S / k = 5000 gives (5000 + 4095) / 4096 = 2.
        const uint64_t bms = (S / k + 4095) / 4096;
        if (n_ > (S - 3 - bms) / k) fail("drNmAlBlks {} too large for the device", n_);
        if (mdb16(14) != 3 || first_ < 3 + bms) fail("drAlBlSt {} leaves no room for {} bitmap sectors", first_, bms);
        if ((mdb16(10) & 0x7F) != 0) fail("drAtrb low bits set");
        if ((mdb16(10) & 0x0100) == 0) fail("volume not marked unmounted");
        const uint32_t clump = mdb32(24);
        // The clump must be a whole number of blocks and at most a quarter of the volume: with
        // 1000 blocks of 512 bytes, no more than 250 * 512 = 128000.
        if (clump == 0 || clump % abs_ != 0 || clump > (n_ / 4) * abs_) fail("drClpSiz {}", clump);
        area_ = uint64_t{first_} * kSector;
        return true;
    }

    // The file of an MDB extent record, checked by the extent rules.
    std::vector<uint8_t> fileOf(const char* what, uint64_t extentsAt, uint32_t size) {
        auto ext = extents(extentsAt);
        uint64_t total = 0;
        std::vector<uint8_t> bytes;
        for (const auto& e : ext) {
            if (e.count == 0) continue;
            // The volume's last block must stay free, hence >= and not >. With n_ = 100, an extent
            // 90+9 ends at block 98 and passes, while 90+10 would take block 99 and fails.
            if (e.start >= n_ || e.count >= n_ - e.start) fail("{} extent {}+{} reaches the last block", what, e.start, e.count);
            // Recorded even after a failure, so that checkBitmap still compares this extent's
            // blocks with the bitmap.
            used_.push_back(e);
            const uint64_t from = area_ + uint64_t{e.start} * abs_, length = uint64_t{e.count} * abs_;
            // An extent running past the image adds neither bytes nor length, so the size
            // comparison below can report it too.
            if (from + length > image_.size()) continue;
            bytes.insert(bytes.end(), image_.begin() + from, image_.begin() + from + length);
            total += length;
        }
        // A tree file must fill its blocks exactly, whereas readRecord lets a fork's logical size
        // be smaller than its allocation.
        if (total != size) fail("{} size {} but extents hold {}", what, size, total);
        return bytes;
    }

    // Nodes are numbered from the start of the rebuilt catalog file, so catalog_ must be filled
    // first. Callers take an empty span to mean that there is no such node.
    std::span<const uint8_t> node(uint32_t number) {
        if (uint64_t{number + 1} * kNode > catalog_.size()) return {};
        return std::span<const uint8_t>(catalog_).subspan(uint64_t{number} * kNode, kNode);
    }
    // The offset table grows backwards from the node's end: record 0 at byte 510, record 1 at 508.
    // One entry more than the record count is read, the start of free space, so entries i and i +
    // 1 bound record i; a result of size 1 means no records.
    std::vector<uint16_t> offsets(std::span<const uint8_t> n) {
        BigEndianReader r(n);
        std::vector<uint16_t> out;
        const uint16_t count = r.u16(10);
        for (uint16_t i = 0; i <= count; ++i) out.push_back(r.u16(kNode - 2 - 2 * i));
        return out;
    }
    // The key starts with its length byte and one more byte, so the parent is at +2, the name
    // length at +6 and the name at +7. The length is capped at 31, the longest catalog name.
    Key keyAt(std::span<const uint8_t> n, uint16_t at) {
        BigEndianReader r(n);
        Key key;
        key.parent = r.u32(at + 2);
        const uint8_t length = std::min<uint8_t>(r.u8(at + 6), 31);
        auto name = r.slice(at + 7, length);
        key.name.assign(name.begin(), name.end());
        return key;
    }
    static int compare(const Key& a, const Key& b) { return HFSCompareCatalogKeys(a.parent, a.name, b.parent, b.name); }

    void checkCatalog() {
        // Must come first: node() and the node count read catalog_. Both fileOf calls also add the
        // trees' extents to used_.
        catalog_ = fileOf("catalog", 1024 + 150, mdb32(146));
        checkEmptyExtentsTree(fileOf("extents", 1024 + 134, mdb32(130)));
        auto header = node(0);
        if (header.empty()) return fail("catalog has no header node");
        BigEndianReader h(header);
        const uint32_t total = static_cast<uint32_t>(catalog_.size() / kNode);
        const uint16_t depth = h.u16(14);
        const uint32_t root = h.u32(16), leafRecords = h.u32(20), firstLeaf = h.u32(24), lastLeaf = h.u32(28);
        facts_.catalogTotalNodes = total;
        facts_.catalogDepth = depth;
        if (h.s8(8) != 1 || h.u16(10) != 3) fail("header node kind/records");
        if (h.u32(36) != total) fail("totalNodes {} but file holds {}", h.u32(36), total);
        if (h.u16(34) != 37) fail("maxKeyLength");
        // Nodes accounted for, starting with header node 0. Map nodes and tree nodes are added as
        // they are found; a second insertion exposes a loop or a shared node, and the final set is
        // compared with the map.
        std::set<uint32_t> reached{0};
        // The map: header record, then map nodes until ceil(total / 8) bytes.
        std::vector<uint8_t> map(header.begin() + 248, header.begin() + 504);
        // One bit per node, rounded up to bytes. The header holds 256 bytes, enough for 2048
        // nodes, and a map node adds 492. A catalog of 3000 nodes needs 375 bytes, so it has
        // exactly one map node.
        const uint64_t mapBytes = (total + 7) / 8;
        for (uint32_t next = h.u32(0); next != 0;) {
            if (map.size() >= mapBytes) return fail("map node {} after the map covers totalNodes", next);
            auto m = node(next);
            if (m.empty() || BigEndianReader(m).s8(8) != 2 || !reached.insert(next).second) return fail("bad map node {}", next);
            map.insert(map.end(), m.begin() + 14, m.begin() + 506);
            ++facts_.catalogMapNodes;
            next = BigEndianReader(m).u32(0);
        }
        if (map.size() < mapBytes) return fail("map covers {} bytes of {}", map.size(), mapBytes);
        // walkIndex completes the reached set that the map check below relies on; walkLeaves
        // follows the sibling links instead and reads the records.
        walkIndex(root, depth, reached);
        walkLeaves(firstLeaf, lastLeaf, leafRecords);
        for (uint32_t i = 0; i < map.size() * 8; ++i) {
            const bool bit = (map[i / 8] & (0x80 >> (i % 8))) != 0;
            // A bit must be set exactly for a reached node. Bits past totalNodes, up to the end of
            // the last map node, must be clear.
            if (bit != (i < total && reached.contains(i))) fail("map bit {} is {}", i, bit);
            if (i < total && !reached.contains(i) && !std::all_of(node(i).begin(), node(i).end(), [](uint8_t b) { return b == 0; }))
                fail("unused node {} not zero", i);
        }
        if (h.u32(40) != total - reached.size()) fail("freeNodes {} but {} free", h.u32(40), total - reached.size());
    }

    // The extents tree of a new volume: a header node and zeros.
    void checkEmptyExtentsTree(const std::vector<uint8_t>& tree) {
        if (tree.size() < kNode) return fail("extents file too short");
        BigEndianReader h(tree);
        if (h.s8(8) != 1 || h.u16(10) != 3 || h.u16(14) != 0 || h.u32(16) != 0 || h.u16(34) != 7 ||
            h.u32(36) != tree.size() / kNode || h.u32(40) != tree.size() / kNode - 1)
            fail("extents header record");
        const uint8_t offsets[] = {0x01, 0xF8, 0x00, 0xF8, 0x00, 0x78, 0x00, 0x0E};
        if (!std::equal(std::begin(offsets), std::end(offsets), tree.begin() + 504)) fail("extents offset table");
        // Only the first map bit is set, for the header node itself, which is why the free count
        // above is one less than the node count.
        if (tree[248] != 0x80 || !std::all_of(tree.begin() + 249, tree.begin() + 504, [](uint8_t b) { return b == 0; }))
            fail("extents map bits");
        if (!std::all_of(tree.begin() + kNode, tree.end(), [](uint8_t b) { return b == 0; })) fail("extents nodes not zero");
    }

    // Depth-first from the root: heights, index keys equal to their child's first key, links per level.
    void walkIndex(uint32_t root, uint16_t depth, std::set<uint32_t>& reached) {
        std::map<int, std::vector<uint32_t>> levels;
        // Visits a node and then its children from left to right. The height falls by one per step
        // and ends at leaves of height 1, so recursion is no deeper than the header's depth, and
        // the reached set stops a node from being visited twice.
        std::function<void(uint32_t, int, const Key*)> visit = [&](uint32_t number, int height, const Key* expected) {
            auto n = node(number);
            if (n.empty() || !reached.insert(number).second) return fail("node {} out of range or reached twice", number);
            BigEndianReader r(n);
            if (r.u8(9) != height || r.s8(8) != (height == 1 ? -1 : 0)) fail("node {} kind/height", number);
            levels[height].push_back(number);
            auto offs = offsets(n);
            if (offs.size() < 2) return fail("node {} empty", number);
            // The parent's copy of the key must equal the node's first key; the root has no parent
            // and passes null.
            if (expected != nullptr && compare(keyAt(n, offs[0]), *expected) != 0) fail("index key of node {} differs", number);
            if (height == 1) return;
            for (size_t i = 0; i + 1 < offs.size(); ++i) {
                if (r.u8(offs[i]) != 37) fail("index key length in node {}", number);
                Key key = keyAt(n, offs[i]);
                // An index key has a fixed length of 37, so with its length byte it takes 38 bytes
                // and the child's node number follows at +38.
                visit(r.u32(offs[i] + 38), height - 1, &key);
            }
        };
        if (depth == 0 || root == 0) return fail("empty catalog");
        visit(root, depth, nullptr);
        // Depth-first order lists the nodes of a level from left to right, so their neighbours in
        // the list must be their backward and forward links, with 0 at either end.
        for (auto& [height, numbers] : levels) {
            for (size_t i = 0; i < numbers.size(); ++i) {
                BigEndianReader r(node(numbers[i]));
                if (r.u32(4) != (i == 0 ? 0 : numbers[i - 1]) || r.u32(0) != (i + 1 < numbers.size() ? numbers[i + 1] : 0))
                    fail("links of node {}", numbers[i]);
            }
        }
    }

    // The leaf chain: keys strictly increasing across all leaves; the records.
    void walkLeaves(uint32_t first, uint32_t last, uint32_t leafRecords) {
        // Kept across leaves, so the first key of a leaf is also compared with the last key of the
        // leaf before it.
        std::optional<Key> previous;
        uint32_t records = 0, current = first, visited = 0;
        // The visit count ends the walk if the links form a loop, since a chain cannot hold more
        // leaves than the file has nodes.
        while (current != 0 && visited++ < catalog_.size() / kNode) {
            auto n = node(current);
            if (n.empty()) return fail("leaf {} out of range", current);
            auto offs = offsets(n);
            for (size_t i = 0; i + 1 < offs.size(); ++i, ++records) {
                Key key = keyAt(n, offs[i]);
                if (previous && compare(*previous, key) >= 0) fail("keys out of order in leaf {}", current);
                previous = key;
                // The body follows the length byte and key, padded to an even offset. Key length
                // 11 gives (11 + 2) & ~1 = 12, with no padding; length 12 gives 14, with one pad
                // byte.
                const uint64_t body = offs[i] + ((n[offs[i]] + 2) & ~1u);
                // The reader covers just this record's body, so readRecord's offsets count from
                // the type field.
                readRecord(BigEndianReader(n.subspan(body, offs[i + 1] - body)), key);
            }
            ++facts_.leafNodes;
            if (BigEndianReader(n).u32(0) == 0 && current != last) fail("last leaf {} but header says {}", current, last);
            current = BigEndianReader(n).u32(0);
        }
        if (records != leafRecords) fail("leafRecords {} but {} records", leafRecords, records);
    }

    // Files the record under its ID in items_ or threads_ for checkRecords and adds fork extents
    // to used_ for checkBitmap. Thread and item may come in any order, so they are matched only
    // after the walk.
    void readRecord(BigEndianReader r, const Key& key) {
        const int16_t type = r.s16(0);
        if (type == 0x0100) {
            Item item{true, key.parent, key.name, r.u16(4), r.u16(30)};
            if ((r.u16(2) & 3) != 0) fail("folder flags");
            items_[r.u32(6)] = item;
        } else if (type == 0x0200) {
            const uint32_t id = r.u32(20);
            items_[id] = Item{false, key.parent, key.name, 0, r.u16(12)};
            if ((r.u8(2) & 2) == 0) fail("file {} without thread flag", id);
            if (r.u16(24) != 0 || r.u16(34) != 0 || r.u32(98) != 0) fail("file {} reserved fields", id);
            // The offsets of logical size, physical size and extent record, for the data fork and
            // then the resource fork.
            for (auto [logical, physical, at] : {std::tuple{26, 30, 74}, std::tuple{36, 40, 86}}) {
                uint64_t blocks = 0;
                for (int i = 0; i < 3; ++i) {
                    Extent e{r.u16(at + 4 * i), r.u16(at + 4 * i + 2)};
                    if (e.count == 0) continue;
                    if (e.start >= n_ || e.count >= n_ - e.start) fail("file {} extent reaches the last block", id);
                    used_.push_back(e);
                    blocks += e.count;
                }
                // The physical size must match the three extents in the record itself, so a fork
                // that continued in the extents tree would fail. An empty fork has no blocks and
                // both sizes 0.
                if (r.u32(physical) != blocks * abs_ || r.u32(logical) > r.u32(physical))
                    fail("file {} sizes {} / {} for {} blocks", id, r.u32(logical), r.u32(physical), blocks);
            }
        } else if (type == 0x0300 || type == 0x0400) {
            if (!key.name.empty()) fail("thread key with a name");
            const uint8_t length = r.u8(14);
            if (length == 0 || length > 31) fail("thread name length {}", length);
            auto name = r.slice(15, std::min<uint8_t>(length, 31));
            // The key's parent field is the item's own ID here; the real parent is in the body, at
            // offset 10.
            threads_[key.parent] = {type == 0x0300, r.u32(10), std::vector<uint8_t>(name.begin(), name.end())};
        } else {
            fail("record type {:#x}", type);
        }
        if (!r.ok()) fail("record body too short");
    }

    void checkRecords() {
        std::map<uint32_t, uint32_t> children;
        // Starting at 16 means that a volume with nothing but its root folder must still have
        // drNxtCNID at 17 or above.
        uint32_t files = 0, folders = 0, highest = 16;
        for (const auto& [id, item] : items_) {
            ++children[item.parent];
            item.isFolder ? ++folders : ++files;
            highest = std::max(highest, id);
            auto thread = threads_.find(id);
            if (thread == threads_.end() || thread->second.isFolder != item.isFolder ||
                thread->second.parent != item.parent || thread->second.name != item.name)
                fail("item {} has no matching thread", id);
        }
        // The loop above finds items without a thread; comparing the counts finds threads without
        // an item.
        if (threads_.size() != items_.size()) fail("{} threads for {} items", threads_.size(), items_.size());
        // An empty folder has no entry in children, and indexing the map supplies the 0 it is
        // compared with.
        for (const auto& [id, item] : items_)
            if (item.isFolder && item.valence != children[id]) fail("folder {} valence {} but {} children", id, item.valence, children[id]);
        auto root = items_.find(2);
        if (root == items_.end() || !root->second.isFolder || root->second.parent != 1) return fail("no root folder");
        if ((root->second.finderFlags & 0x1000) != 0) fail("root folder name locked");
        // The volume name is a length byte at 36 and at most 27 characters from 37; it must match
        // the name in the root folder's key.
        std::vector<uint8_t> vn(image_.begin() + 1024 + 37, image_.begin() + 1024 + 37 + std::min<uint8_t>(image_[1024 + 36], 27));
        if (vn != root->second.name) fail("drVN differs from the root folder's name");
        uint32_t rootFiles = 0, rootFolders = 0;
        for (const auto& [id, item] : items_)
            if (item.parent == 2) item.isFolder ? ++rootFolders : ++rootFiles;
        // The root folder is not counted in drDirCnt, hence folders - 1; the check for a root
        // above ensures that there is one to subtract.
        if (mdb32(84) != files || mdb32(88) != folders - 1) fail("drFilCnt/drDirCnt {} {} for {} {}", mdb32(84), mdb32(88), files, folders);
        if (mdb16(12) != rootFiles || mdb16(82) != rootFolders) fail("root counts");
        // The next ID must lie above those in use, but may skip ahead by up to 4096.
        if (mdb32(30) < highest + 1 || mdb32(30) > highest + 1 + 4096) fail("drNxtCNID {}", mdb32(30));
        facts_.files = files;
        facts_.folders = folders;
    }

    void checkBitmap() {
        std::vector<bool> expected(n_, false);
        for (const auto& e : used_)
            for (uint32_t b = e.start; b < e.start + e.count && b < n_; ++b) {
                if (expected[b]) fail("block {} used twice", b);
                expected[b] = true;
            }
        // Rounded up to a multiple of 1024 bits so that the padding is checked as well: for n_ =
        // 1500 this is 2048, and bits 1500 to 2047 must be clear.
        const uint64_t bitmapBits = ((n_ + 1023) / 1024) * 1024;
        for (uint64_t b = 0; b < bitmapBits; ++b) {
            const uint64_t at = 1536 + b / 8;
            const bool bit = at < image_.size() && (image_[at] & (0x80 >> (b % 8))) != 0;
            if (bit != (b < n_ && expected[b])) {
                fail("bitmap bit {} is {}", b, bit);
                // Stops at the first wrong bit, since one misplaced extent would otherwise give a
                // message for each of its blocks.
                return;
            }
        }
    }

    struct Thread {
        bool isFolder = false;
        uint32_t parent = 0;
        std::vector<uint8_t> name;
    };

    // Must stay declared before r_: members are initialized in declaration order, and r_ is built
    // from the filled image_.
    std::vector<uint8_t> image_;
    BigEndianReader r_;
    std::vector<std::string> problems_;
    HFSImageFacts facts_;
    uint32_t n_ = 0, abs_ = 0, first_ = 0;
    uint64_t area_ = 0;
    std::vector<uint8_t> catalog_;
    // Extents of both trees and of the file forks; checkBitmap derives the expected bitmap from
    // them.
    std::vector<Extent> used_;
    std::map<uint32_t, Item> items_;
    // Keyed by the ID of the item that the thread describes, the same key as in items_.
    std::map<uint32_t, Thread> threads_;
};

}  // namespace

// An empty result means that no check failed. facts may be null when the caller wants just the
// problems.
std::vector<std::string> checkImageStructure(const std::filesystem::path& image, HFSImageFacts* facts) {
    return Checker(readFile(image)).run(facts);
}

}  // namespace hfs::test
