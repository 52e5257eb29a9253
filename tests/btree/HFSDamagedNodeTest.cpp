// Damaged nodes: each row breaks one thing in a valid node and expects a clear
// error; a mutation sweep over every byte expects no crash and no false success
// signal without an error description.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>

#include "btree/BTreeTestSupport.h"
#include "btree/HFSExtentsNode.h"
#include "support/QWDiagnosticLog.h"

namespace hfs {
namespace {

using test::get16;
using test::put16;

// An extents leaf with one record (key 7, extents (100, 5), (200, 0), (0, 0))
// and an extents index with three child pointers, built by hand.
Bytes extentsNodeBytes(int8_t kind, unsigned records) {
    Bytes data(512, 0);
    data[8] = static_cast<uint8_t>(kind);
    data[9] = kind == kBTLeafNode ? 1 : 2;
    put16(data, 10, static_cast<uint16_t>(records));
    // A leaf record is 8 key bytes, counting the length byte, and three 4-byte extents. An index
    // record is the same key and a 4-byte child pointer.
    const uint16_t recordSize = kind == kBTLeafNode ? 20 : 12;
    // Runs one step past the last record to write the free-space entry. Two leaf records give 14,
    // 34 and 54.
    for (unsigned i = 0; i <= records; ++i) {
        put16(data, 512 - 2 * (i + 1), static_cast<uint16_t>(14 + recordSize * i));
    }
    for (unsigned i = 0; i < records; ++i) {
        const size_t r = 14 + recordSize * i;
        data[r] = 7;
        data[r + 5] = static_cast<uint8_t>(20 + i);  // file ID
        if (kind == kBTLeafNode) {
            // Start blocks differ by record, 100, 101 and so on, so a test can tell whose extents
            // it got. The second extent has start 200 but keeps a count of 0.
            put16(data, r + 8, static_cast<uint16_t>(100 + i));
            put16(data, r + 10, 5);
            put16(data, r + 12, 200);
        } else {
            // Low byte of the big-endian child pointer, giving children 30, 31, 32.
            data[r + 11] = static_cast<uint8_t>(30 + i);
        }
    }
    return data;
}

// Two views of the same bytes are compared. numberOfExtents() and extentAtIndex() serve the last
// record and leave out extents with a count of 0, so index 1 reads 0 although the bytes hold 200.
// extentRecordAtIndex() gives a record's three extents as stored, and there the 200 is visible.
TEST(HFSExtentsNodeTest, LeafKeepsTheLastRecordsExtents) {
    auto one = HFSExtentsNode::nodeWithPartition(nullptr, 1, extentsNodeBytes(kBTLeafNode, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->numberOfExtents(), 1u);
    EXPECT_EQ(one->extentAtIndex(0).startBlock, 100);
    EXPECT_EQ(one->extentAtIndex(0).blockCount, 5);
    EXPECT_EQ(one->extentAtIndex(1).startBlock, 0);
    auto two = HFSExtentsNode::nodeWithPartition(nullptr, 1, extentsNodeBytes(kBTLeafNode, 2));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->extentAtIndex(0).startBlock, 101);
    EXPECT_EQ(two->keys()[1].fileID, 21u);
    // Each record's extents stay readable, not only the last one's.
    EXPECT_EQ(two->extentRecordAtIndex(0)[0].startBlock, 100);
    EXPECT_EQ(two->extentRecordAtIndex(1)[0].startBlock, 101);
    EXPECT_EQ(two->extentRecordAtIndex(1)[1].startBlock, 200);
    // Only records 0 and 1 exist; an index past the end gives zeroed extents instead of failing.
    EXPECT_EQ(two->extentRecordAtIndex(2)[0].blockCount, 0);
    auto empty = HFSExtentsNode::nodeWithPartition(nullptr, 1, extentsNodeBytes(kBTLeafNode, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->numberOfExtents(), 0u);
}

TEST(HFSExtentsNodeTest, IndexHoldsChildPointersInOrder) {
    auto index = HFSExtentsNode::nodeWithPartition(nullptr, 1, extentsNodeBytes(kBTIndexNode, 3));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->records().size(), 3u);
    EXPECT_EQ(index->records()[2]->pointer(), 32u);
    // An index node loads without extents, and asking for them gives zeros.
    EXPECT_EQ(index->numberOfExtents(), 0u);
    EXPECT_EQ(index->extentRecordAtIndex(0)[0].blockCount, 0);
}

// A key length of 0 moves the extents to byte 15, with no padding to an even offset; normally they
// start at 14 + 8 = 22. The record is still read, whereas a catalog record with an empty key is
// skipped.
TEST(HFSExtentsNodeTest, EmptyKeyPutsTheExtentsRightAfterItsLengthByte) {
    Bytes data = extentsNodeBytes(kBTLeafNode, 1);
    data[14] = 0;
    put16(data, 15, 77);
    put16(data, 17, 2);
    auto node = HFSExtentsNode::nodeWithPartition(nullptr, 1, data);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->extentAtIndex(0).startBlock, 77);
}

// The label does more than name the test: a label that begins with "Extents" makes the test load
// the bytes as an extents node, so catalog rows must not begin that way.
struct DamageCase {
    const char* label;
    // A function instead of ready bytes, so the node is built when the test runs and not while the
    // tests are being registered.
    std::function<Bytes()> make;  // a valid node with one thing broken
    const char* key;
};

// Record i's offset entry.
size_t entry(size_t i) { return 512 - 2 * (i + 1); }

Bytes leafWith(const std::function<void(Bytes&)>& patch) {
    Bytes data = test::sampleLeafBytes();
    patch(data);
    return data;
}
// Three index records of 42 bytes, so the valid offsets are 14, 56, 98 and, for free space, 140.
Bytes indexWith(const std::function<void(Bytes&)>& patch) {
    Bytes data = *test::sampleIndex(3)->dataRepresentationWithError();
    patch(data);
    return data;
}
// Two leaf records of 20 bytes, so the valid offsets are 14, 34 and 54.
Bytes extentsWith(const std::function<void(Bytes&)>& patch) {
    Bytes data = extentsNodeBytes(kBTLeafNode, 2);
    patch(data);
    return data;
}

// Matches the text of `key` whatever its arguments.
bool matchesKey(const std::string& description, const char* key) {
    // Builds a regular expression from the message text. A "{}" becomes ".*" and other special
    // characters are escaped. The placeholder has to be tested first, or its braces would be
    // escaped like any others.
    std::string pattern;
    const std::string text(QWTextForKey(key));
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{}") == 0) {
            pattern += ".*";
            // Together with the loop's own step this passes both characters of the placeholder.
            ++i;
        } else if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos) {
            pattern += std::string("\\") + text[i];
        } else {
            pattern += text[i];
        }
    }
    // The whole description must match, so extra text before or after the message fails the check.
    return std::regex_match(description, std::regex(pattern));
}

class DamagedNodeTest : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedNodeTest, FailsWithAClearError) {
    const Bytes data = GetParam().make();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    const uint64_t tree = std::string(GetParam().label).rfind("Extents", 0) == 0 ? kHFSExtentsTreeID
                                                                                  : kHFSCatalogTreeID;
    Error error;
    EXPECT_FALSE(HFSBTreeNode::nodeWithPartition(nullptr, 6, tree, data, &error));
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_TRUE(matchesKey(error.description, GetParam().key)) << error.description;
    // The message says which tree and which node.
    const std::string where = (tree == kHFSExtentsTreeID ? "The extents overflow " : "The catalog ");
    EXPECT_EQ(error.description.rfind(where + "node 6 ", 0), 0u) << error.description;
}

// Apart from OddOffset, the patched offsets stay even, so oddness is not what fails those rows.
// FreeSpaceInsideTheTable uses 504 because five entries start at 512 - 10 = 502.
// KeyLongerThanItsRecord leaves 36 bytes for a key that takes 38 with its length byte.
// IndexPointerCut leaves 40, so only 2 of the 4 pointer bytes remain. ExtentsRecordCut leaves 16,
// which is 8 for the key and 8 of the 12 extent bytes.
INSTANTIATE_TEST_SUITE_P(
    Patches, DamagedNodeTest,
    testing::Values(
        DamageCase{"ShortData", [] { Bytes d = test::sampleLeafBytes(); d.resize(511); return d; },
                   "NODE_SHORT"},
        DamageCase{"FirstOffsetNot14", [] { return leafWith([](Bytes& d) { put16(d, entry(0), 16); }); },
                   "NODE_RECORD_OFFSET_DAMAGED"},
        DamageCase{"OffsetBeyondTheNode",
                   [] { return leafWith([](Bytes& d) { put16(d, entry(2), 0xFFF0); }); }, "NODE_RECORD_OFFSET_DAMAGED"},
        DamageCase{"OddOffset", [] { return leafWith([](Bytes& d) { put16(d, entry(1), get16(d, entry(1)) + 1); }); },
                   "NODE_RECORD_OFFSET_DAMAGED"},
        DamageCase{"OffsetsOutOfOrder",
                   [] { return leafWith([](Bytes& d) { put16(d, entry(2), get16(d, entry(1)) - 2); }); },
                   "NODE_RECORD_OFFSET_DAMAGED"},
        DamageCase{"FreeSpaceInsideTheTable",
                   [] { return leafWith([](Bytes& d) { put16(d, entry(4), 504); }); }, "NODE_RECORD_OFFSET_DAMAGED"},
        DamageCase{"MoreRecordsThanTheNodeHolds", [] { return leafWith([](Bytes& d) { put16(d, 10, 300); }); },
                   "NODE_RECORD_COUNT_DAMAGED"},
        DamageCase{"KeyTooLong", [] { return leafWith([](Bytes& d) { d[get16(d, entry(1))] = 200; }); },
                   "NODE_KEY_DAMAGED"},
        DamageCase{"KeyLongerThanItsRecord",
                   [] { return indexWith([](Bytes& d) { put16(d, entry(3), get16(d, entry(2)) + 36); }); },
                   "NODE_KEY_DAMAGED"},
        DamageCase{"KeyTooShortForAParentID",
                   [] { return leafWith([](Bytes& d) { d[get16(d, entry(1))] = 3; }); }, "NODE_KEY_DAMAGED"},
        DamageCase{"FolderBodyCut",
                   [] { return leafWith([](Bytes& d) { put16(d, entry(2), get16(d, entry(2)) - 20); }); },
                   "NODE_RECORD_SHORT"},
        DamageCase{"LeafHeightZero", [] { return leafWith([](Bytes& d) { d[9] = 0; }); }, "NODE_HEIGHT_DAMAGED"},
        DamageCase{"IndexHeightOne", [] { return indexWith([](Bytes& d) { d[9] = 1; }); }, "NODE_HEIGHT_DAMAGED"},
        DamageCase{"IndexPointerCut",
                   [] { return indexWith([](Bytes& d) { put16(d, entry(3), get16(d, entry(3)) - 2); }); },
                   "NODE_RECORD_SHORT"},
        DamageCase{"ExtentsKeyTooLong", [] { return extentsWith([](Bytes& d) { d[14] = 9; }); }, "NODE_KEY_DAMAGED"},
        DamageCase{"ExtentsRecordCut",
                   [] { return extentsWith([](Bytes& d) { put16(d, entry(1), 14 + 16); }); }, "NODE_RECORD_SHORT"},
        DamageCase{"ExtentsOffsetBeyondTheNode",
                   [] { return extentsWith([](Bytes& d) { put16(d, entry(1), 600); }); }, "NODE_RECORD_OFFSET_DAMAGED"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

// Every byte of a leaf, an index node and an extents leaf set to a few values
// (seeded): loading either succeeds or fails with an error that has a
// description, and never reads outside the node (the sanitizer build checks).
TEST(DamagedNodeSweepTest, EveryByteMutatedLoadsOrFailsCleanly) {
    const std::vector<std::pair<uint64_t, Bytes>> originals = {
        {kHFSCatalogTreeID, test::sampleLeafBytes()},
        {kHFSCatalogTreeID, *test::sampleIndex(4)->dataRepresentationWithError()},
        {kHFSExtentsTreeID, extentsNodeBytes(kBTLeafNode, 3)},
    };
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937 random(20261218);
    unsigned failures = 0;
    // Listing an index node without a volume reports each unloadable child.
    QWLogSink previous = QWSetLogSink([](std::string_view) {});
    for (const auto& [tree, original] : originals) {
        for (size_t at = 0; at < original.size(); ++at) {
            // A value can equal the byte already there; the node is then undamaged and simply
            // loads, which the checks below allow.
            for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(random())}) {
                // A fresh copy each time keeps the damage to one byte.
                Bytes mutated = original;
                mutated[at] = value;
                Error error;
                auto node = HFSBTreeNode::nodeWithPartition(nullptr, 1, tree, mutated, &error);
                if (!node) {
                    ++failures;
                    // The cast prints the value as a number; a uint8_t would be streamed as a
                    // character.
                    ASSERT_FALSE(error.description.empty()) << "byte " << at << " = " << int{value};
                } else if (auto catalog = std::dynamic_pointer_cast<HFSCatalogNode>(node)) {
                    // A node that loads also lists and encodes without harm.
                    (void)catalog->childrenOfDirectoryWithID(2);
                    (void)catalog->dataRepresentationWithError();
                }
            }
        }
    }
    QWSetLogSink(previous);
    // Guards against a sweep that proves nothing: at least one mutation has to be rejected.
    EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace hfs
