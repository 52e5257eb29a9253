// Catalog nodes read back from bytes, and the folder listing that walks index
// records by parent ID.
#include <gtest/gtest.h>

#include "btree/BTreeTestSupport.h"
#include "codec/HFSSerialization.h"
#include "records/HFSCatalogIndexRecord.h"
#include "support/QWDiagnosticLog.h"

namespace hfs {
namespace {

using test::get16;
using test::put16;

// Keeps the order of the list, so comparing the result checks the order of a listing as well as
// its contents.
std::vector<std::string> names(const HFSCatalogLeafRecordList& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->name());
    }
    return out;
}

// Loading goes through the base class, which picks the leaf class from the tree ID and the kind
// byte. Of the four records only the folder and the file count as file system items; the two
// threads do not.
TEST(HFSCatalogNodeTest, LeafRoundTripsToTheSameBytes) {
    const Bytes data = test::sampleLeafBytes();
    Error error;
    auto node = HFSBTreeNode::nodeWithPartition(nullptr, 7, kHFSCatalogTreeID, data, &error);
    ASSERT_TRUE(node) << error.description;
    auto leaf = std::dynamic_pointer_cast<HFSCatalogLeafNode>(node);
    ASSERT_TRUE(leaf);
    ASSERT_EQ(leaf->numberOfRecords(), 4u);
    EXPECT_EQ(leaf->numberOfFileSystemItems(), 2u);
    // Loaded records must point back at the node that was returned, not at some temporary one.
    EXPECT_EQ(leaf->records()[0]->node(), node);
    auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(leaf->records()[3]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->typeCode(), 0x54455854u);
    EXPECT_EQ(*leaf->dataRepresentationWithError(), data);
}

TEST(HFSCatalogNodeTest, IndexRoundTripsToTheSameBytes) {
    const Bytes data = *test::sampleIndex(3)->dataRepresentationWithError();
    auto node = HFSBTreeNode::nodeWithPartition(nullptr, 9, kHFSCatalogTreeID, data);
    auto index = std::dynamic_pointer_cast<HFSCatalogIndexNode>(node);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->numberOfRecords(), 3u);
    // The children were numbered from 1, so the record at index 2 points to node 3.
    EXPECT_EQ(index->records()[2]->pointer(), 3u);
    EXPECT_EQ(*index->dataRepresentationWithError(), data);
}

// The offset entry of record 1 is at 512 - 4 = 508, and that record is the folder "Docs". Dropping
// it leaves three records and one item, so positions in records() no longer match those in the
// offset table.
TEST(HFSCatalogNodeTest, RecordWithAnEmptyKeyIsSkipped) {
    Bytes data = test::sampleLeafBytes();
    data[get16(data, 508)] = 0;  // record 1's key length byte
    auto leaf = std::dynamic_pointer_cast<HFSCatalogLeafNode>(
        HFSBTreeNode::nodeWithPartition(nullptr, 7, kHFSCatalogTreeID, data));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->numberOfRecords(), 3u);
    EXPECT_EQ(leaf->numberOfFileSystemItems(), 1u);
    EXPECT_EQ(leaf->fileSystemItems()[0]->name(), "ReadMe");
}

// The key length does not count its own byte: 1 + 7 = 8 is already even, while 1 + 6 = 7 needs one
// pad byte. Leaving out the pad would put the second body at an odd offset.
TEST(HFSCatalogNodeTest, BodyFollowsTheKeyAtAnEvenDistance) {
    // One folder record whose key length is odd (7: a one-byte name) and one
    // whose key length is 6 (the empty name): both bodies start 8 bytes in.
    for (const char* name : {"A", ""}) {
        auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
        ASSERT_TRUE(leaf->addRecord(HFSCatalogFolderRecord::recordWithNode(leaf, name, 30, 2)));
        const Bytes data = *leaf->dataRepresentationWithError();
        EXPECT_EQ(get16(data, 14 + 8), kHFSFolderRecord);
        auto loaded = std::dynamic_pointer_cast<HFSCatalogLeafNode>(
            HFSBTreeNode::nodeWithPartition(nullptr, 1, kHFSCatalogTreeID, data));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fileSystemItems()[0]->cnid(), 30u);
    }
}

// The "Docs" key is a length byte and 10 key bytes, padded from 11 to 12. Patching the high byte
// of the type that follows turns it into 0x0500, and one such record fails the whole node, unlike
// an empty key, which is skipped.
TEST(HFSCatalogNodeTest, UnknownRecordTypeFailsTheNode) {
    Bytes data = test::sampleLeafBytes();
    data[get16(data, 508) + 12] = 0x05;  // record 1: "Docs" key (12 bytes), then the type
    Error error;
    EXPECT_FALSE(HFSBTreeNode::nodeWithPartition(nullptr, 7, kHFSCatalogTreeID, data, &error));
    EXPECT_EQ(error.description, QWLocalizedText("NODE_RECORD_TYPE_DAMAGED", "catalog", 7, 1, 0x0500));
}

// Leaves hold records of folders 2 and 17, spread over three leaves.
struct SpreadTree {
    std::shared_ptr<HFSCatalogIndexNode> root = HFSCatalogIndexNode::nodeWithPartition(nullptr);

    // A failed ASSERT in here leaves only this helper, not the test that called it.
    void addLeaf(uint32_t number, std::initializer_list<std::pair<uint32_t, const char*>> items) {
        auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
        leaf->setNodeNumber(number);
        // IDs start at 100 times the leaf number, so leaf 2 hands out 201, 202 and so on. They
        // stay distinct across leaves while a leaf has fewer than 100 items.
        uint32_t cnid = number * 100;
        for (const auto& [parent, name] : items) {
            auto record = HFSCatalogFileRecord::recordWithNode(leaf, name, ++cnid, parent);
            ASSERT_TRUE(leaf->addRecord(record));
            // Every file gets a thread record beside it. The tests expect each name once, so a
            // listing that let threads through would fail.
            ASSERT_TRUE(leaf->addRecord(HFSCatalogThreadRecord::threadRecordForRecord(record)));
        }
        // The child is added after its records because the index entry is keyed by the leaf's
        // first record.
        ASSERT_TRUE(root->addChild(leaf));
    }
};

// The first keys have parent IDs 2, 2, 17 and 40. Item "d" of folder 17 sits in leaf 2, whose
// first key belongs to folder 2, so a search must begin one child before the first key that
// reaches 17.
TEST(HFSCatalogIndexNodeTest, ListsAFolderSpreadOverSeveralLeaves) {
    SpreadTree tree;
    tree.root->setHeight(2);
    tree.addLeaf(1, {{2, "a"}, {2, "b"}});
    tree.addLeaf(2, {{2, "c"}, {17, "d"}});
    tree.addLeaf(3, {{17, "e"}, {17, "f"}});
    tree.addLeaf(4, {{40, "g"}});
    Error error;
    auto folder2 = tree.root->childrenOfDirectoryWithID(2, &error);
    ASSERT_TRUE(folder2) << error.description;
    EXPECT_EQ(names(*folder2), (std::vector<std::string>{"a", "b", "c"}));
    auto folder17 = tree.root->childrenOfDirectoryWithID(17, &error);
    ASSERT_TRUE(folder17) << error.description;
    EXPECT_EQ(names(*folder17), (std::vector<std::string>{"d", "e", "f"}));
    // A folder with no items gives an empty list, not a failure. Leaf 3 starts at 17 and could
    // hold folder 30, but leaf 4 starts at 40 and is already past it.
    EXPECT_TRUE(tree.root->childrenOfDirectoryWithID(30, &error)->empty());
}

// For folder 16 the walk starts at leaf 3, the last one whose first parent ID is below 16, and
// takes leaf 4, which starts at 16. Leaves 1 and 2 are followed by a first key still below 16, and
// leaf 5 starts beyond it. The names "in1", "in2" and "in5" would appear only if too many leaves
// were visited.
TEST(HFSCatalogIndexNodeTest, VisitsOnlyChildrenWhoseRangeCanHoldTheFolder) {
    // First keys with parent IDs 1, 2, 2, 16, 40; each leaf also holds an item
    // of folder 16 so that the visited leaves show in the listing.
    SpreadTree tree;
    tree.root->setHeight(2);
    tree.addLeaf(1, {{1, "root"}, {16, "in1"}});
    tree.addLeaf(2, {{2, "x"}, {16, "in2"}});
    tree.addLeaf(3, {{2, "y"}, {16, "in3"}});
    tree.addLeaf(4, {{16, "in4"}});
    tree.addLeaf(5, {{40, "z"}, {16, "in5"}});
    auto items = tree.root->childrenOfDirectoryWithID(16);
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), (std::vector<std::string>{"in3", "in4"}));
}

TEST(HFSCatalogIndexNodeTest, ChildAtTheWrongHeightEndsTheWalk) {
    // An index child at the same height as its parent: a loop in a damaged tree
    // would look like this, and would otherwise never reach a leaf.
    SpreadTree inner;
    inner.root->setHeight(2);
    inner.root->setNodeNumber(5);
    inner.addLeaf(1, {{2, "a"}});
    auto outer = HFSCatalogIndexNode::nodeWithPartition(nullptr);
    outer->setHeight(2);
    // Adding the child succeeds despite its height; the mismatch is found only when the walk goes
    // down. Under a node of height 2 the child should have height 1.
    ASSERT_TRUE(outer->addChild(inner.root));
    Error error;
    EXPECT_FALSE(outer->childrenOfDirectoryWithID(2, &error));
    EXPECT_EQ(error.description, QWLocalizedText("NODE_CHILD_HEIGHT_DAMAGED", "catalog", 5, 2, 0, 2));
}

TEST(HFSCatalogIndexNodeTest, NodeReachedTwiceEndsTheWalk) {
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(nullptr);
    leaf->setNodeNumber(4);
    ASSERT_TRUE(leaf->addRecord(HFSCatalogFolderRecord::recordWithNode(leaf, "a", 20, 2)));
    auto root = HFSCatalogIndexNode::nodeWithPartition(nullptr);
    root->setHeight(2);
    ASSERT_TRUE(root->addChild(leaf));
    // The second entry for the same leaf is accepted here. Both entries are in range for folder 2,
    // so the walk comes to node 4 a second time and must stop with an error instead of listing "a"
    // twice.
    ASSERT_TRUE(root->addChild(leaf));
    Error error;
    EXPECT_FALSE(root->childrenOfDirectoryWithID(2, &error));
    EXPECT_EQ(error.description, QWLocalizedText("NODE_LOOP", "catalog", 4));
}

TEST(HFSCatalogIndexNodeTest, UnloadableChildFailsTheListingWithAnError) {
    // Read from bytes without a volume, the index records cannot load their children.
    const Bytes data = *test::sampleIndex(2)->dataRepresentationWithError();
    auto root = HFSCatalogNode::nodeWithPartition(nullptr, 9, kHFSCatalogTreeID, data);
    auto index = std::dynamic_pointer_cast<HFSCatalogIndexNode>(root);
    ASSERT_TRUE(index);
    std::vector<Error> reported;
    QWErrorReportScope scope([&](const Error& e) { reported.push_back(e); });
    QWLogSink previous = QWSetLogSink([](std::string_view) {});
    Error error;
    // Both children start with folder 2 and so are in range, yet one report is expected, because
    // the listing ends at the first child that fails to load.
    EXPECT_FALSE(index->childrenOfDirectoryWithID(2, &error));
    QWSetLogSink(previous);
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(reported.size(), 1u);
}

TEST(HFSCatalogNodeTest, DebugListingGoesToTheDiagnosticLog) {
    std::vector<std::string> lines;
    // Each line is copied into a string, since a string_view does not own its text. The sink also
    // refers to `lines`, so it is taken out again before the checks, where a failed ASSERT could
    // leave the test early.
    QWLogSink previous = QWSetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto leaf = test::sampleLeaf();
    leaf->setNodeNumber(3);
    leaf->setForwardLink(4);
    leaf->printDebugInfo();
    test::sampleIndex(1)->printDebugInfo();
    QWSetLogSink(previous);
    ASSERT_EQ(lines.size(), 2u);
    // Each entry shows the parent ID in hex and the name. "Docs" comes twice, once for the folder
    // and once for its thread, and 0x10 is folder 16, the parent of "ReadMe".
    EXPECT_EQ(lines[0],
              "HFSCatalogLeafNode 0x3: bLink=0x0 fLink=0x4 leaves=(0x1 Vol, 0x2 Docs, 0x2 Docs, 0x10 ReadMe)");
    // This index node was never given a number, so it prints as 0x0. After the arrow comes the
    // child's node number.
    EXPECT_EQ(lines[1], "HFSCatalogIndexNode 0x0: bLink=0x0 fLink=0x0 leaves=(0x2 F0 -> 0x1)");
    EXPECT_NE(leaf->description().find("class: HFSCatalogLeafNode tree ID: 0x4 node number: 0x3 fLink: 0x4"),
              std::string::npos);
}

}  // namespace
}  // namespace hfs
