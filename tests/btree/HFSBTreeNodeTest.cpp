// Node layout: the offset table, the fit rule at its boundary, free space and
// the node-full refusal, and the class a node's tree and kind byte choose.
#include <gtest/gtest.h>

#include "btree/BTreeTestSupport.h"
#include "btree/HFSExtentsNode.h"
#include "codec/HFSSerialization.h"
#include "support/QWDiagnosticLog.h"

namespace hfs {
namespace {

using test::FixedRecord;
using test::get16;

// An extents node uses the base's addRecord, which does not apply the fit
// rule, so serialization is what refuses an overfull node.
std::shared_ptr<HFSBTreeNode> plainNode(std::initializer_list<uint64_t> lengths) {
    // The null partition means these nodes have no volume behind them; their contents are just the
    // records added below.
    std::shared_ptr<HFSBTreeNode> node = HFSExtentsNode::nodeWithPartitionKind(nullptr, kBTLeafNode);
    for (uint64_t length : lengths) {
        // EXPECT is needed here because the ASSERT macros return void and do not compile in a
        // function that returns a value.
        EXPECT_TRUE(node->addRecord(FixedRecord::make(length)));
    }
    return node;
}

// With no records the offset table has a single entry, the start of free space. It sits in the
// last two bytes and reads 14, the size of the node descriptor, so bytes 14 to 509 must be zero.
TEST(HFSBTreeNodeTest, EmptyNodeIsDescriptorZerosAndOneOffset) {
    auto node = plainNode({});
    node->setForwardLink(5);
    const Bytes data = *node->dataRepresentationWithError();
    ASSERT_EQ(data.size(), 512u);
    // The forward link fills bytes 0 to 3 with the high byte first, so a link of 5 shows in byte
    // 3. Byte 8 is the node kind, where a leaf's -1 is stored as 0xFF.
    EXPECT_EQ(data[3], 5);
    EXPECT_EQ(data[8], 0xFF);
    EXPECT_EQ(get16(data, 510), 14);
    EXPECT_TRUE(std::all_of(data.begin() + 14, data.begin() + 510, [](uint8_t b) { return b == 0; }));
}

// Each entry is the start of a record, and one more marks the free space: 14, then 14 + 100 = 114,
// then 114 + 38 = 152. Byte 151 is therefore the last byte of the second record and byte 152 the
// first free one.
TEST(HFSBTreeNodeTest, OffsetTableRunsBackwardsFromTheEnd) {
    const Bytes data = *plainNode({100, 38})->dataRepresentationWithError();
    EXPECT_EQ(get16(data, 510), 14);
    EXPECT_EQ(get16(data, 508), 114);
    EXPECT_EQ(get16(data, 506), 152);
    EXPECT_EQ(get16(data, 10), 2);  // numRecords
    EXPECT_EQ(data[14], 0xAB);
    EXPECT_EQ(data[151], 0xAB);
    EXPECT_EQ(data[152], 0x00);
}

// The labels become part of the test names, so they must be unique and free of spaces.
struct FitCase {
    const char* label;
    std::vector<uint64_t> lengths;
    bool fits;
};

class FitRuleTest : public testing::TestWithParam<FitCase> {};

// Records fit exactly when 14 + their lengths + 2 (n + 1) <= 512.
TEST_P(FitRuleTest, SerializationEnforcesTheBoundary) {
    auto node = HFSExtentsNode::nodeWithPartitionKind(nullptr, kBTLeafNode);
    for (uint64_t length : GetParam().lengths) {
        ASSERT_TRUE(node->addRecord(FixedRecord::make(length)));
    }
    Error error;
    const std::optional<Bytes> data = node->dataRepresentationWithError(&error);
    EXPECT_EQ(data.has_value(), GetParam().fits);
    if (!GetParam().fits) {
        EXPECT_EQ(error.description, QWLocalizedText("NODE_OVERFLOW"));
    }
}

// The exact rows fill the node: 14 + 494 + 4 = 512, 14 + 492 + 6 = 512, and for ten records 14 +
// 476 + 22 = 512. Each has a partner one byte longer that must fail.
INSTANTIATE_TEST_SUITE_P(Boundary, FitRuleTest,
                         testing::Values(FitCase{"OneRecordExact", {494}, true},
                                         FitCase{"OneRecordOneByteMore", {495}, false},
                                         FitCase{"TwoRecordsExact", {246, 246}, true},
                                         FitCase{"TwoRecordsOneByteMore", {246, 247}, false},
                                         FitCase{"TenRecordsExact", {48, 48, 48, 48, 48, 48, 48, 48, 48, 44}, true},
                                         FitCase{"TenRecordsOneByteMore", {48, 48, 48, 48, 48, 48, 48, 48, 48, 45},
                                                 false}),
                         [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.label); });

// The `held` records go in first and must all fit; `offered` is the one on trial.
struct LeafFitCase {
    const char* label;
    std::vector<uint64_t> held;
    uint64_t offered;
    bool accepted;
};

class LeafFitTest : public testing::TestWithParam<LeafFitCase> {};

// A leaf accepts a record of length L exactly when 496 - S - 2n >= L + 2.
TEST_P(LeafFitTest, AcceptsUntilTheNodeIsFull) {
    const LeafFitCase& c = GetParam();
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    for (uint64_t length : c.held) {
        ASSERT_TRUE(leaf->addRecord(FixedRecord::make(length)));
    }
    Error error;
    EXPECT_EQ(leaf->addRecord(FixedRecord::make(c.offered), &error), c.accepted);
    // A refused record must leave the node unchanged, so the count grows only on acceptance.
    EXPECT_EQ(leaf->numberOfRecords(), c.held.size() + (c.accepted ? 1 : 0));
    if (!c.accepted) {
        // A full node is signalled by domain and code alone. The description stays empty, so a
        // caller must test the code and cannot rely on a text.
        EXPECT_EQ(error.domain, QWErrorDomain);
        EXPECT_EQ(error.code, QWNodeFullErrorCode);
        EXPECT_TRUE(error.description.empty());
    } else {
        EXPECT_TRUE(leaf->dataRepresentationWithError().has_value());
    }
}

// With 100 and 200 bytes held, 496 - 300 - 4 leaves 192. A record of 190 needs 192 with its offset
// entry and fits; one of 191 needs 193 and does not.
INSTANTIATE_TEST_SUITE_P(
    Boundary, LeafFitTest,
    testing::Values(LeafFitCase{"EmptyExact", {}, 494, true}, LeafFitCase{"EmptyOneMore", {}, 495, false},
                    LeafFitCase{"TwoHeldExact", {100, 200}, 190, true},
                    LeafFitCase{"TwoHeldOneMore", {100, 200}, 191, false}),
    [](const testing::TestParamInfo<LeafFitCase>& info) { return std::string(info.param.label); });

// An empty node offers 512 - 14 - 2 = 496 bytes, the 2 being the free-space entry. This record
// costs 90: a length byte and 16-byte key padded to 18, a 70-byte body and a 2-byte offset entry.
TEST(HFSCatalogLeafNodeTest, FreeSpaceCountsRecordsAndOffsets) {
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    EXPECT_EQ(leaf->freeSpace(), 496u);
    ASSERT_TRUE(leaf->addRecord(HFSCatalogFolderRecord::recordWithNode(leaf, "Ten Letter", 16, 2)));
    EXPECT_EQ(leaf->freeSpace(), 406u);
    EXPECT_EQ(leaf->height(), 1);
    // Setting a height on a leaf has no effect: the descriptor must still say 1.
    leaf->setHeight(7);
    EXPECT_EQ(leaf->nodeDescriptor().height, 1);
    EXPECT_EQ(leaf->numberOfChildren(), 0u);
    EXPECT_FALSE(leaf->children());
}

// A child costs 44 bytes, a 42-byte index record and its offset entry, whatever the length of its
// name. Eleven take 484 of the 496 bytes, and the 12 left cannot hold another.
TEST(HFSCatalogIndexNodeTest, TakesElevenChildrenAndRefusesTheTwelfth) {
    auto index = test::sampleIndex(11);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->numberOfRecords(), 11u);
    EXPECT_EQ(index->freeSpace(), 12u);
    auto twelfth = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    twelfth->setNodeNumber(12);
    ASSERT_TRUE(twelfth->addRecord(HFSCatalogFolderRecord::recordWithNode(twelfth, "Z", 99, 2)));
    Error error;
    EXPECT_FALSE(index->addChild(twelfth, &error));
    EXPECT_EQ(error.code, QWNodeFullErrorCode);
    EXPECT_EQ(index->numberOfRecords(), 11u);
    const Bytes data = *index->dataRepresentationWithError();
    EXPECT_EQ(get16(data, 512 - 24), 14 + 11 * 42);  // the free-space offset
    // children() is built once and kept.
    auto children = index->children();
    ASSERT_TRUE(children);
    EXPECT_EQ(children->size(), 11u);
    EXPECT_EQ(index->children()->front(), children->front());
}

struct ClassCase {
    const char* label;
    uint64_t treeID;
    uint8_t kindByte;
    std::string className;  // empty when the load fails with `key`
    const char* key;
};

class ClassForBTreeIDTest : public testing::TestWithParam<ClassCase> {};

// Only the kind and height bytes of a valid catalog leaf are changed. Its four catalog records
// stay in the body even for the extents map row, which must load all the same.
TEST_P(ClassForBTreeIDTest, KindByteChoosesTheClass) {
    const ClassCase& c = GetParam();
    Bytes data = test::sampleLeafBytes();
    data[8] = c.kindByte;
    data[9] = c.kindByte == 0 ? 2 : 1;  // the height the kind calls for
    Error error;
    // Asked of the index class, the load still answers with the class the bytes call for.
    auto node = HFSCatalogIndexNode::nodeWithPartition(nullptr, 3, c.treeID, data, &error);
    if (c.className.empty()) {
        EXPECT_FALSE(node);
        // The text for an unknown tree takes no arguments, while the damaged-kind text carries the
        // tree name, the node number and the kind.
        if (c.treeID == 5) {
            EXPECT_EQ(error.description, QWLocalizedText(c.key));
        } else {
            EXPECT_EQ(error.description, QWLocalizedText(c.key, HFSTreeName(c.treeID), 3, int{c.kindByte}));
        }
    } else {
        ASSERT_TRUE(node) << error.description;
        EXPECT_EQ(node->className(), c.className);
        EXPECT_EQ(node->nodeNumber(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClassForBTreeIDTest,
    testing::Values(ClassCase{"CatalogLeaf", 4, 0xFF, "HFSCatalogLeafNode", ""},
                    ClassCase{"CatalogHeader", 4, 0x01, "", "NODE_KIND_DAMAGED"},
                    ClassCase{"CatalogMap", 4, 0x02, "", "NODE_KIND_DAMAGED"},
                    ClassCase{"ExtentsHeader", 3, 0x01, "", "NODE_KIND_DAMAGED"},
                    ClassCase{"ExtentsMapLoadsEmpty", 3, 0x02, "HFSExtentsNode", ""},
                    ClassCase{"OtherTree", 5, 0xFF, "", "INVALID_TREE_ID"}),
    [](const testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.label); });

// Thirteen bytes include the kind at byte 8 but are one short of a whole descriptor, so no class
// may be chosen from them. The trailing 8 is the node number the message reports.
TEST(HFSBTreeNodeTest, ShortBytesAndTheAbstractBaseAreRefused) {
    Error error;
    EXPECT_FALSE(HFSBTreeNode::classForBTreeID(4, Bytes(13, 0xFF), &error, 8));
    EXPECT_EQ(error.description, QWLocalizedText("NODE_SHORT", "catalog", 8, 13));
    EXPECT_FALSE(HFSBTreeNode::nodeWithPartitionKind(nullptr, kBTLeafNode, &error));
    EXPECT_EQ(error.description, QWLocalizedText("Abstract Superclass"));
    EXPECT_FALSE(HFSBTreeNode::nodeWithPartition(nullptr, 1, &error));
    EXPECT_EQ(error.description, QWLocalizedText("Abstract Superclass"));
    // For an index kind the catalog class makes its index subclass; for a map kind it makes a
    // plain HFSCatalogNode, which answers a folder listing with an error.
    EXPECT_EQ(HFSCatalogNode::nodeWithPartitionKind(nullptr, kBTIndexNode)->className(), "HFSCatalogIndexNode");
    auto plain = HFSCatalogNode::nodeWithPartitionKind(nullptr, kBTMapNode);
    EXPECT_EQ(plain->className(), "HFSCatalogNode");
    EXPECT_FALSE(plain->childrenOfDirectoryWithID(2, &error));
    EXPECT_EQ(error.domain, NSOSStatusErrorDomain);
    EXPECT_EQ(error.code, -4);
}

TEST(HFSBTreeNodeTest, OffsetInFileWithoutAVolumeIsReported) {
    // Declared before the scope whose callback fills it, so that it is destroyed after the scope.
    std::vector<Error> reported;
    QWErrorReportScope scope([&](const Error& e) { reported.push_back(e); });
    QWLogSink previous = QWSetLogSink([](std::string_view) {});
    // UINT64_MAX is the failure value. EXPECT carries on after a mismatch, so the previous log
    // sink is restored either way.
    EXPECT_EQ(test::sampleLeaf()->offsetInFile(), UINT64_MAX);
    QWSetLogSink(previous);
    EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace hfs
