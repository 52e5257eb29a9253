// The walk of one B-tree: header node, every node from the root down, the
// allocation map chain, the unused nodes, and the header record against what
// the walk found.
//
// The walk is depth-first from the root, so nodes of one level are met in key
// order: each must link back to the one met before it at its level and forward
// to the one met after it. Every node is entered at most once (a node reached a
// second time is a fault, not a path to follow), the depth is bounded by the
// header's treeDepth (at most 8), and the map chain stops at a repeat.
#include <optional>
#include <vector>

#include "check/HFSCheckBTreeNodes.h"
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"

namespace hfs::check {
namespace {

// treeDepth comes from the disk; this limit keeps both the size of levels_ and the recursion of
// visit small.
constexpr uint16_t kMaxTreeDepth = 8;

// Holds the state of a single walk. Findings pile up in the members and are not reset, so each
// object runs once. Faults reported through fatal mark the tree as damaged; those found after the
// descent go straight to the context and do not.
class TreeWalk {
public:
    // reached_ has one entry per node of the file, so a node number must be checked against
    // totalNodes before it is used as an index.
    TreeWalk(CheckContext& ctx, TreeFile& tree) : ctx_(ctx), tree_(tree), reached_(tree.totalNodes, 0) {}

    // The order matters: the header record gives root and depth, the descent marks the tree's
    // nodes, and walkMap adds the map nodes. Only then is it known which nodes are in use, which
    // the later checks build on. An unusable header node ends the walk at once.
    void run() {
        std::optional<NodeView> header = loadNode(ctx_, tree_, 0);
        if (!header || !checkHeaderNode(*header)) return;
        markReached(0);
        if (header_.treeDepth != 0) {
            // Levels count from 1 at the root, hence the extra entry; entry 0 stays unused.
            levels_.assign(header_.treeDepth + 1, LevelTrack{});
            visit(header_.rootNode, 1, nullptr);
            checkLastLinks();
        }
        // Settled before the map and header fields are checked, so faults in those leave the tree
        // sound.
        tree_.sound = !damaged_;
        if (damaged_) return;  // the rest would only echo the broken structure
        const bool mapComplete = walkMap(*header);
        // Skipped after a broken chain, because map_ may then be too short to hold a bit for every
        // node.
        if (mapComplete) checkMapBits();
        checkUnusedNodes();
        checkHeaderFields();
        keepWalkFacts(mapComplete);
    }

private:
    // The node met last at one level. A `last` of 0 means none yet, which is also the backward
    // link the first node of a level must have.
    struct LevelTrack {
        uint32_t last = 0;
        uint32_t lastFLink = 0;
        bool fLinkKnown = true;  // false after a node that could not be read
    };

    std::string where(uint32_t node) const { return nodeWhere(tree_, node); }

    // Reports a structural fault and sets damaged_, which makes run stop after the descent. The
    // arguments are taken by value, so make_format_args refers to named objects that live through
    // the formatting.
    template <typename... Args>
    void fatal(HFSCheckProblem problem, uint32_t node, fmt::format_string<Args...> text, Args... args) {
        damaged_ = true;
        ctx_.report(problem, true, where(node), fmt::vformat(fmt::string_view(text), fmt::make_format_args(args...)));
    }

    // Map records are found by where their nodes lie in the file's bytes.
    void keepMapRange(const NodeView& node, size_t record) {
        // The subtraction needs the node's bytes to be a view into tree_.bytes. With 512-byte
        // nodes, a record at offset 14 of node 3 is kept as 3 * 512 + 14 = 1550.
        const std::span<const uint8_t> bytes = node.record(record);
        mapRanges_.emplace_back(static_cast<size_t>(bytes.data() - tree_.bytes.data()), bytes.size());
    }

    // Called only for an undamaged tree. The map ranges are handed over only when the chain
    // covered the whole file, so a partial map is not passed on.
    void keepWalkFacts(bool mapComplete) {
        tree_.reached = reached_;
        tree_.walkLeafRecords = leafRecords_;
        tree_.walkFirstLeaf = firstLeaf_;
        tree_.walkLastLeaf = lastLeaf_;
        tree_.walkReachedNodes = reachedCount_;
        if (mapComplete) tree_.mapRanges = mapRanges_;
    }

    void markReached(uint32_t node) {
        // Counts a node only the first time, keeping reachedCount_ equal to the number of set
        // flags; the freeNodes check subtracts it.
        if (reached_[node] == 0) ++reachedCount_;
        reached_[node] = 1;
    }

    bool checkHeaderNode(const NodeView& node) {
        // Record 0 may be asked for only when there is one. The count of exactly 3 tested next
        // also guarantees record 2, from which walkMap starts.
        const size_t recordSize = node.numRecords == 0 ? 0 : node.record(0).size();
        if (node.kind != kBTHeaderNode || node.numRecords != 3 || node.height != 0 || recordSize != kBTHeaderRecSize) {
            fatal(HFSCheckProblem::badHeaderNode, 0,
                  "kind {}, height {}, {} records, header record of {} bytes: not a header node", node.kind,
                  node.height, node.numRecords, recordSize);
            return false;
        }
        // The record is kBTHeaderRecSize bytes long: it always loads.
        (void)HFSSerialization::loadBTreeHeader(header_, node.record(0));
        // Depth and root node must be both zero or both set: depth 2 with root 0 is refused. The
        // root must also lie inside the file, since visit uses it as an index; this refuses a file
        // of 0 nodes as well.
        const bool empty = header_.treeDepth == 0 && header_.rootNode == 0;
        const bool inUse = header_.treeDepth != 0 && header_.rootNode != 0;
        if (header_.treeDepth > kMaxTreeDepth || header_.rootNode >= tree_.totalNodes || (!empty && !inUse)) {
            fatal(HFSCheckProblem::badTreeDepth, 0, "tree depth {} with root node {} in a file of {} nodes",
                  header_.treeDepth, header_.rootNode, tree_.totalNodes);
            return false;
        }
        return true;
    }

    // If nodes 5 and 9 follow each other at a level, 9 must link back to 5 and 5 forward to 9. The
    // forward link can be judged only now, when the next node is known, and its fault is reported
    // at the earlier node. The track moves on even after a mismatch, so one bad link is not
    // charged to later nodes.
    void checkLinks(const NodeView& node, size_t level) {
        LevelTrack& track = levels_[level];
        if (node.bLink != track.last) {
            fatal(HFSCheckProblem::badLink, node.number, "backward link is {}, the previous node of its level is {}",
                  node.bLink, track.last);
        }
        if (track.last != 0 && track.fLinkKnown && track.lastFLink != node.number) {
            fatal(HFSCheckProblem::badLink, track.last, "forward link is {}, the next node of its level is {}",
                  track.lastFLink, node.number);
        }
        track.last = node.number;
        track.lastFLink = node.fLink;
        track.fLinkKnown = true;
    }

    // Runs after the whole descent, because only then is the last node of each level known; its
    // forward link must be 0. A node that could not be read is left out, as its link is unknown.
    void checkLastLinks() {
        for (const LevelTrack& track : levels_) {
            if (track.last != 0 && track.fLinkKnown && track.lastFLink != 0) {
                fatal(HFSCheckProblem::badLink, track.last, "forward link is {}, but it is the last node of its level",
                      track.lastFLink);
            }
        }
    }

    [[nodiscard]] bool checkKind(const NodeView& node, size_t level) {
        if (node.kind != kBTIndexNode && node.kind != kBTLeafNode) {
            fatal(HFSCheckProblem::badNodeKind, node.number, "kind {} is neither index nor leaf", node.kind);
            return false;
        }
        // Leaves belong at level treeDepth and index nodes above it. In a tree of depth 3, levels
        // 1, 2, 3 must have heights 3, 2, 1. A wrong kind rejects the node, as its records are
        // parsed by kind; a wrong height is only reported and the node is still used.
        const int8_t expected = level == header_.treeDepth ? kBTLeafNode : kBTIndexNode;
        if (node.kind != expected) {
            fatal(HFSCheckProblem::badNodeKind, node.number, "is {} node at level {} of a tree of depth {}",
                  node.kind == kBTLeafNode ? "a leaf" : "an index", level, header_.treeDepth);
            return false;
        }
        if (node.height != header_.treeDepth - level + 1) {
            fatal(HFSCheckProblem::badNodeHeight, node.number, "height {} should be {}", node.height,
                  header_.treeDepth - level + 1);
        }
        return true;
    }

    // On success `keys` holds at least one key, which lets callers use front and back. A malformed
    // record ends the reading, while keys out of order are reported and reading goes on.
    [[nodiscard]] bool readKeys(const NodeView& node, std::vector<TreeKey>& keys) {
        if (node.numRecords == 0) {
            fatal(HFSCheckProblem::badRecord, node.number, "holds no records");
            return false;
        }
        keys.resize(node.numRecords);
        for (size_t i = 0; i < node.numRecords; ++i) {
            std::string fault;
            if (!parseRecord(tree_, node.record(i), node.kind == kBTIndexNode, keys[i], fault)) {
                fatal(HFSCheckProblem::badRecord, node.number, "record {} {}", i, fault);
                return false;
            }
            // Equal keys are a fault too: each key must sort strictly after the one before it.
            if (i > 0 && compareKeys(tree_, keys[i - 1], keys[i]) >= 0) {
                fatal(HFSCheckProblem::keysOutOfOrder, node.number, "key {} of record {} does not sort after {}",
                      describeKey(tree_, keys[i]), i, describeKey(tree_, keys[i - 1]));
            }
        }
        return true;
    }

    // Leaves arrive from left to right because visit is depth-first, so the first one taken is
    // firstLeaf_ and the latest is lastLeaf_. Zero can stand for "none yet", since node 0 is the
    // header node.
    void takeLeaf(const NodeView& node, const std::vector<TreeKey>& keys) {
        leafRecords_ += node.numRecords;
        if (firstLeaf_ == 0) firstLeaf_ = node.number;
        lastLeaf_ = node.number;
        // Keys must also rise from one leaf to the next, not only within a leaf.
        if (lastLeafKey_ && compareKeys(tree_, *lastLeafKey_, keys.front()) >= 0) {
            fatal(HFSCheckProblem::keysOutOfOrder, node.number,
                  "first key {} does not sort after the last key {} of the previous leaf",
                  describeKey(tree_, keys.front()), describeKey(tree_, *lastLeafKey_));
        }
        lastLeafKey_ = keys.back();
        for (size_t i = 0; i < keys.size(); ++i) {
            const std::span<const uint8_t> record = node.record(i);
            // Keeps each record's node and index along with its key fields; the body starts behind
            // the padded key.
            tree_.leafRecords.push_back(LeafRecord{node.number, static_cast<uint16_t>(i), keys[i].id, keys[i].forkType,
                                                   keys[i].startBlock, keys[i].name,
                                                   record.subspan(keys[i].keyBytes)});
        }
    }

    // Expects a number from 1 to totalNodes - 1 and a level of at most treeDepth. `parentKey` is
    // the index key that led here, null for the root.
    void visit(uint32_t number, size_t level, const TreeKey* parentKey) {
        if (reached_[number] != 0) {
            fatal(HFSCheckProblem::nodeReachedTwice, number, "is reached a second time in the tree");
            return;
        }
        // Marked before loading, so that a node that fails to load is not tried again and a loop
        // in the tree ends at the test above.
        markReached(number);
        std::optional<NodeView> node = loadNode(ctx_, tree_, number);
        if (!node) {
            // Its neighbours are judged against it, not against the node before it.
            damaged_ = true;
            levels_[level] = LevelTrack{number, 0, false};
            return;
        }
        if (!checkKind(*node, level)) {
            // As for an unreadable node: the next node must still link back to this one, but this
            // one's forward link is not judged.
            levels_[level] = LevelTrack{number, 0, false};
            return;
        }
        checkLinks(*node, level);
        std::vector<TreeKey> keys;
        if (!readKeys(*node, keys)) return;
        // An index record repeats the first key of its child, so the two must compare equal.
        if (parentKey != nullptr && compareKeys(tree_, *parentKey, keys.front()) != 0) {
            fatal(HFSCheckProblem::indexKeyMismatch, number, "first key {} differs from its index key {}",
                  describeKey(tree_, keys.front()), describeKey(tree_, *parentKey));
        }
        if (node->kind == kBTLeafNode) {
            takeLeaf(*node, keys);
            return;
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            BigEndianReader r(node->record(i));
            // The child number follows the padded key: a catalog index key of 37 bytes plus its
            // length byte puts it at offset 38.
            const uint32_t child = r.u32(keys[i].keyBytes);
            if (child == 0 || child >= tree_.totalNodes) {
                fatal(HFSCheckProblem::nodeOutOfRange, number, "record {} points to node {}, outside 1 to {}", i, child,
                      tree_.totalNodes - 1);
                // Only this child is skipped; its siblings are still visited.
                continue;
            }
            // The level stays within levels_, because checkKind lets an index node through only
            // above level treeDepth.
            visit(child, level + 1, &keys[i]);
        }
    }

    // Follows the map from the header's map record along fLink. The chain must
    // end exactly when the map covers every node of the file.
    bool walkMap(const NodeView& header) {
        // Rounded up to whole bytes: 1000 nodes need 125, 1001 need 126.
        const size_t needed = (size_t{tree_.totalNodes} + 7) / 8;
        map_.assign(header.record(2).begin(), header.record(2).end());
        keepMapRange(header, 2);
        uint32_t next = header.fLink;
        // The node whose forward link is being judged, named in the reports.
        uint32_t from = 0;
        while (true) {
            if (map_.size() >= needed) {
                if (next == 0) return true;
                ctx_.report(HFSCheckProblem::badMapChain, true, where(from),
                            "the map goes on to node {} after covering all {} nodes", next, tree_.totalNodes);
                return false;
            }
            // The reached test catches a link into the tree as well as a loop in the chain, as map
            // nodes are marked when they are added.
            if (next == 0 || next >= tree_.totalNodes || reached_[next] != 0) {
                const std::string why = next == 0 ? std::string("ends")
                                        : next >= tree_.totalNodes
                                            ? fmt::format("links to node {} beyond the file", next)
                                            : fmt::format("links to node {}, which is already in use", next);
                ctx_.report(HFSCheckProblem::badMapChain, true, where(from), "the map {} after covering {} of {} nodes",
                            why, map_.size() * 8, tree_.totalNodes);
                return false;
            }
            std::optional<NodeView> node = loadNode(ctx_, tree_, next);
            // loadNode has already reported why the node cannot be used.
            if (!node) return false;
            if (node->kind != kBTMapNode || node->numRecords != 1) {
                ctx_.report(HFSCheckProblem::badMapChain, true, where(next),
                            "is in the map chain but has kind {} and {} records", node->kind, node->numRecords);
                return false;
            }
            markReached(next);
            keepMapRange(*node, 0);
            map_.insert(map_.end(), node->record(0).begin(), node->record(0).end());
            from = next;
            next = node->fLink;
        }
    }

    // Needs map_ to cover every node, which walkMap guarantees by returning true. Both directions
    // are reported: a marked node outside the tree, and a used node marked free.
    void checkMapBits() {
        const size_t needed = (size_t{tree_.totalNodes} + 7) / 8;
        for (uint32_t i = 0; i < tree_.totalNodes; ++i) {
            const bool marked = (map_[i / 8] & (0x80 >> (i % 8))) != 0;
            if (marked == (reached_[i] != 0)) continue;
            ctx_.report(HFSCheckProblem::mapBitsWrong, false, fmt::format("{} map", tree_.name), "node {} is {}", i,
                        marked ? "marked in use but is not part of the tree" : "in use but marked free");
        }
        // Selects the bits of the last needed byte that stand for no node: for 13 nodes, 0xFF >> 5
        // = 0x07, the low three bits of byte 1. With a multiple of 8 no bits are left over and
        // only the bytes after it are tested.
        const uint8_t tailMask = tree_.totalNodes % 8 == 0 ? 0 : static_cast<uint8_t>(0xFF >> (tree_.totalNodes % 8));
        bool tailClear = (map_[needed - 1] & tailMask) == 0;
        for (size_t i = needed; i < map_.size(); ++i) tailClear = tailClear && map_[i] == 0;
        if (!tailClear) {
            ctx_.report(HFSCheckProblem::mapTailNotZero, false, fmt::format("{} map", tree_.name),
                        "bits past the {} nodes of the file are set", tree_.totalNodes);
        }
    }

    // Relies on walkMap having marked the map nodes, which would otherwise count as unused. One
    // report per node is enough, so the search stops at its first non-zero byte.
    void checkUnusedNodes() {
        for (uint32_t i = 0; i < tree_.totalNodes; ++i) {
            if (reached_[i] != 0) continue;
            const auto bytes = std::span<const uint8_t>(tree_.bytes).subspan(size_t{i} * tree_.nodeSize, tree_.nodeSize);
            for (size_t b = 0; b < bytes.size(); ++b) {
                if (bytes[b] == 0) continue;
                ctx_.report(HFSCheckProblem::unusedNodeNotZero, false, where(i),
                            "is not in use but byte {} is not zero", b);
                break;
            }
        }
    }

    void compareField(const char* field, uint32_t stored, uint32_t found) {
        if (stored == found) return;
        ctx_.report(HFSCheckProblem::headerFieldMismatch, false, where(0), "header {} is {}, the tree has {}", field,
                    stored, found);
    }

    // Compares the stored fields with what the walk counted. An empty tree must show 0 for the
    // leaf fields; with 100 nodes of which 12 were reached, freeNodes must be 88.
    void checkHeaderFields() {
        compareField("leafRecords", header_.leafRecords, leafRecords_);
        compareField("firstLeafNode", header_.firstLeafNode, firstLeaf_);
        compareField("lastLeafNode", header_.lastLeafNode, lastLeaf_);
        compareField("nodeSize", header_.nodeSize, tree_.nodeSize);
        compareField("maxKeyLength", header_.maxKeyLength, tree_.maxKeyLength);
        compareField("totalNodes", header_.totalNodes, tree_.totalNodes);
        compareField("freeNodes", header_.freeNodes, tree_.totalNodes - reachedCount_);
    }

    CheckContext& ctx_;
    TreeFile& tree_;
    BTHeaderRec header_{};
    std::vector<uint8_t> reached_;
    uint32_t reachedCount_ = 0;
    std::vector<LevelTrack> levels_;
    uint32_t leafRecords_ = 0;
    uint32_t firstLeaf_ = 0;
    uint32_t lastLeaf_ = 0;
    // Last key of the leaf taken before, empty until the first leaf.
    std::optional<TreeKey> lastLeafKey_;
    // Once set it stays set, by fatal or by a node that did not load.
    bool damaged_ = false;
    Bytes map_;
    std::vector<std::pair<size_t, size_t>> mapRanges_;
};

}  // namespace

// A tree that was not loaded is left as it is, with nothing reported.
void walkTree(CheckContext& ctx, TreeFile& tree) {
    if (!tree.loaded) return;
    TreeWalk(ctx, tree).run();
}

}  // namespace hfs::check
