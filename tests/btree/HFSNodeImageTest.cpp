// Nodes read from an image that hfsutils wrote: the allocation map guards the
// load, and a folder spread over many leaves under an index root lists in
// catalog order.
#include <gtest/gtest.h>

#include <algorithm>

#include "btree/HFSCatalogIndexNode.h"
#include "btree/HFSCatalogLeafNode.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr int kFolders = 60;

// Starting at 100 keeps every number at three digits, so text order equals creation order.
// Unpadded, "Folder 10" would sort before "Folder 2" and the expected list would not match the
// catalog.
std::string folderName(int i) { return "Folder " + std::to_string(100 + i); }

class HFSNodeImageTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::commandExists("hformat") || !test::commandExists("hmkdir")) {
            GTEST_SKIP() << "hfsutils is not installed";
        }
        image_ = dir_ / "volume.img";
        test::writeFile(image_, Bytes(800 * 1024, 0));
        // hfsutils keeps its current volume in a file under HOME. A private HOME lets the hmkdir
        // calls find this image without naming it, and keeps parallel tests apart.
        const std::vector<std::string> env = {"HOME=" + dir_.path().string()};
        ASSERT_EQ(test::runCommand({"hformat", "-l", "Nodes", image_.string()}, env).status, 0);
        for (int i = 0; i < kFolders; ++i) {
            ASSERT_EQ(test::runCommand({"hmkdir", ":" + folderName(i)}, env).status, 0);
        }
        test::runCommand({"humount"}, env);
        Error error;
        disk_ = HFSDiskImage::diskImageWithURL(image_, &error);
        ASSERT_TRUE(disk_) << error.description;
        ASSERT_EQ(disk_->partitions().size(), 1u);
        partition_ = disk_->partitions().front();
    }

    test::TempDir dir_;
    std::filesystem::path image_;
    std::shared_ptr<HFSDiskImage> disk_;
    std::shared_ptr<HFSPartition> partition_;
};

TEST_F(HFSNodeImageTest, NodesNotMarkedInTheMapAreRefused) {
    const BTHeaderRec header = partition_->catalogHeader();
    // The first number is the tree's last node, in range but not yet used. The second lies far
    // outside a catalog that must fit in 800 KiB.
    for (uint32_t number : {header.totalNodes - 1, 0x00FFFFFFu}) {
        Error error;
        EXPECT_FALSE(HFSBTreeNode::nodeWithPartition(partition_, number, kHFSCatalogTreeID, &error));
        EXPECT_EQ(error.description, QWLocalizedText("NODE_NOT_IN_USE", "catalog", number)) << number;
    }
}

TEST_F(HFSNodeImageTest, ListsAFolderSpreadOverManyLeaves) {
    // Sixty folder records of 70 bytes, keys not counted, take 4200 bytes, and a node holds 512.
    // So the root cannot be a leaf, and the cast yields null if it is.
    auto root = std::dynamic_pointer_cast<HFSCatalogIndexNode>(partition_->rootCatalogNode());
    ASSERT_TRUE(root) << "the root should be an index node over several leaves";
    EXPECT_NE(root->offsetInFile(), HFSBTreeNode::kNoOffset);
    auto children = root->children();
    ASSERT_TRUE(children);
    EXPECT_GT(children->size(), 1u);
    EXPECT_EQ(root->children()->front(), children->front());

    Error error;
    auto items = root->childrenOfDirectoryWithID(kHFSRootFolderID, &error);
    ASSERT_TRUE(items) << error.description;
    std::vector<std::string> names;
    for (const auto& item : *items) {
        EXPECT_TRUE(item->isDirectory());
        names.push_back(item->name());
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kFolders; ++i) {
        expected.push_back(folderName(i));
    }
    // Neither list is sorted here, so this compares the order across leaves as well as the names.
    EXPECT_EQ(names, expected);
    // The root folder is itself filed under the root parent ID, so this lookup gives one item,
    // named after the volume label.
    auto top = root->childrenOfDirectoryWithID(kHFSRootParentID, &error);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ(top->front()->name(), "Nodes");
    EXPECT_EQ(top->front()->children()->size(), static_cast<size_t>(kFolders));
}

}  // namespace
}  // namespace hfs
