// The volume reader on small volumes written here: the bitmap's length, empty
// trees, an unusual node size, and the allocation map across map nodes (on a
// copy of an hfsutils volume whose catalog header is patched).
#include <gtest/gtest.h>

#include "codec/HFSSerialization.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/VolumeTestSupport.h"

namespace hfs {
namespace {

using test::TempDir;

// An empty header node (leafRecords 0) of `nodeSize` bytes.
Bytes emptyHeaderNode(uint16_t nodeSize, uint16_t maxKeyLength) {
    // The offset table at the end of the node grows backwards: the last two bytes give record 0 at
    // 14, then come 120 and 248, and the fourth entry gives the start of free space at nodeSize -
    // 8. The map record therefore runs from 248 to the table, which is 256 bytes in a 512-byte
    // node and 768 in a 1024-byte one.
    Bytes node(nodeSize, 0);
    BTNodeDescriptor descriptor{};
    descriptor.kind = kBTHeaderNode;
    descriptor.numRecords = 3;
    const Bytes d = HFSSerialization::dataFromNodeDescriptor(descriptor);
    std::copy(d.begin(), d.end(), node.begin());
    BTHeaderRec header{};
    header.nodeSize = nodeSize;
    header.maxKeyLength = maxKeyLength;
    header.totalNodes = 1;
    const Bytes h = HFSSerialization::dataFromBTreeHeader(header);
    std::copy(h.begin(), h.end(), node.begin() + 14);
    // Map bits run from the high bit down, so 0x80 marks node 0, the header node itself, as in
    // use.
    node[248] = 0x80;
    test::writeBE(node, nodeSize - 2, 2, 14);
    test::writeBE(node, nodeSize - 4, 2, 120);
    test::writeBE(node, nodeSize - 6, 2, 248);
    test::writeBE(node, nodeSize - 8, 2, nodeSize - 8u);
    return node;
}

// A volume of `blocks` 512-byte allocation blocks whose two trees are empty:
// the extents header node in block 0, the catalog header node from block 1.
Bytes emptyVolume(uint16_t blocks, uint16_t catalogNodeSize) {
    // The catalog node size has to be a multiple of 512, or the extent would come out too short
    // for the node: 1024 gives 2 blocks.
    const uint16_t catalogBlocks = static_cast<uint16_t>(catalogNodeSize / 512);
    HFSMasterDirectoryBlock mdb{};
    mdb.drSigWord = kHFSSigWord;
    mdb.drVBMSt = 3;
    mdb.drNmAlBlks = blocks;
    mdb.drAlBlkSiz = 512;
    mdb.drAlBlSt = 4;
    mdb.drXTFlSize = 512;
    mdb.drXTExtRec = HFSExtentRecord{{{0, 1}, {0, 0}, {0, 0}}};
    mdb.drCTFlSize = catalogNodeSize;
    mdb.drCTExtRec = HFSExtentRecord{{{1, catalogBlocks}, {0, 0}, {0, 0}}};
    // Four sectors precede the allocation blocks: two of boot blocks, the MDB at 1024 and the
    // bitmap at 1536. Block 0 is therefore at 2048 and block 1 at 2560. With 8 blocks and the 1024
    // bytes at the end, the image is 7168 bytes long.
    Bytes image(4 * 512 + uint64_t{blocks} * 512 + 1024, 0);
    const Bytes m = HFSSerialization::dataFromMDB(mdb);
    std::copy(m.begin(), m.end(), image.begin() + 1024);
    // The loop includes catalogBlocks because block 0 belongs to the extents tree. A one-block
    // catalog sets bits 0 and 1, giving the 0xC0 that the bitmap test expects.
    for (uint16_t b = 0; b <= catalogBlocks; ++b) image[1536 + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    const Bytes extents = emptyHeaderNode(512, 7);
    const Bytes catalog = emptyHeaderNode(catalogNodeSize, 37);
    std::copy(extents.begin(), extents.end(), image.begin() + 2048);
    std::copy(catalog.begin(), catalog.end(), image.begin() + 2560);
    return image;
}

// The reader opens a path, so the bytes go through a file. The name is the same for each call, so
// a test that opens two volumes in one directory reuses it. A null result means failure, with the
// reason in `error`.
std::shared_ptr<HFSDiskImage> openBytes(const TempDir& dir, const Bytes& bytes, Error* error) {
    const auto path = dir / "volume.img";
    test::writeFile(path, bytes);
    return HFSDiskImage::diskImageWithURL(path, error);
}

// The length in bytes rounds up: 8 blocks fit in one byte, while 9 need a second and 17 a third.
TEST(HFSPartitionReaderTest, BitmapHoldsOneBitPerBlock) {
    TempDir dir;
    for (auto [blocks, length] : {std::pair<uint16_t, uint64_t>{8, 1}, {9, 2}, {16, 2}, {17, 3}}) {
        Error error;
        auto image = openBytes(dir, emptyVolume(blocks, 512), &error);
        ASSERT_NE(image, nullptr) << error.description;
        auto partition = image->partitions().at(0);
        EXPECT_EQ(partition->volumeBitMapLength(), length) << blocks;
        EXPECT_EQ(partition->volumeBitMap()[0], 0xC0) << blocks;
    }
}

// A header node without leaf records is a valid tree: the volume opens and the header fields are
// readable, while root nodes and map are reported as absent rather than as errors.
TEST(HFSPartitionReaderTest, EmptyTreesHaveNoMapAndNoRoot) {
    TempDir dir;
    Error error;
    auto image = openBytes(dir, emptyVolume(16, 512), &error);
    ASSERT_NE(image, nullptr) << error.description;
    auto partition = image->partitions().at(0);
    EXPECT_EQ(partition->rootCatalogNode(), nullptr);
    EXPECT_EQ(partition->rootExtentsNode(), nullptr);
    EXPECT_EQ(partition->catalogBitMap(), nullptr);
    EXPECT_EQ(partition->extentsBitMapLength(), 0u);
    EXPECT_EQ(partition->catalogHeader().maxKeyLength, 37);
    EXPECT_EQ(partition->extentsHeader().maxKeyLength, 7);
    EXPECT_TRUE(image->rootItems().empty());
}

// 1024-byte nodes are a power of two other readers take: nothing to tell the user.
TEST(HFSPartitionReaderTest, LargerNodeSizeIsReadWithoutAWord) {
    TempDir dir;
    std::vector<std::string> lines;
    auto previous = QWSetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    Error error;
    auto image = openBytes(dir, emptyVolume(16, 1024), &error);
    QWSetLogSink(previous);
    ASSERT_NE(image, nullptr) << error.description;
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(image->partitions().at(0)->catalogNodeSize(), 1024);
}

TEST(HFSPartitionReaderTest, ShortFilesAndOtherSignaturesFail) {
    TempDir dir;
    Bytes bytes = emptyVolume(16, 512);
    bytes.resize(1500);
    Error error;
    EXPECT_EQ(openBytes(dir, bytes, &error), nullptr);
    EXPECT_EQ(error.description, QWLocalizedText("VOLUME_PAST_IMAGE_END %@ %@", "1.5 KiB", "1.0 KiB"));
    bytes = emptyVolume(16, 512);
    test::writeBE(bytes, 1024, 2, 0x482B);
    EXPECT_EQ(openBytes(dir, bytes, &error), nullptr);
    EXPECT_EQ(error.description, QWLocalizedText("NOT_HFS"));
}

// ---- The allocation map across map nodes, on an hfsutils catalog ------------------

class AllocationMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::hfsutilsAvailable()) GTEST_SKIP() << "hfsutils is not installed";
        test::HFSUtilsImage image(dir_ / "map.img", 2048, "Map");
        ASSERT_TRUE(image.ok());
        ASSERT_TRUE(image.mkdir(":Folder"));
        image.unmount();
        bytes_ = test::readFile(image.path());
        layout_ = test::volumeLayout(bytes_);
    }

    // Sets the catalog's totalNodes and the header node's forward link, opens
    // the volume and returns its catalog map.
    std::optional<Bytes> catalogMap(uint32_t totalNodes, uint32_t firstMapNode, Error* error) {
        // The patches go into a copy, so `bytes_` stays as read and can supply the expected map
        // bytes.
        Bytes patched = bytes_;
        // The header record follows the 14-byte node descriptor and holds totalNodes at offset 22.
        // The forward link is the descriptor's first field, hence no added offset on the next
        // patch.
        test::writeBE(patched, layout_.catalogHeaderNode + 14 + 22, 4, totalNodes);
        test::writeBE(patched, layout_.catalogHeaderNode, 4, firstMapNode);
        auto image = openBytes(dir_, patched, error);
        if (!image) return std::nullopt;
        auto partition = image->partitions().at(0);
        const uint8_t* map = partition->catalogBitMap();
        // The map is copied out because `image` and `partition` go out of scope on return.
        return Bytes(map, map + partition->catalogBitMapLength());
    }

    // Record 0 of catalog node `n`: where a map node's bits would come from.
    Bytes recordZero(uint32_t n) const {
        // With 512-byte nodes, the entry at 510 is the start of record 0 and the one at 508 the
        // start of the next record, which is where record 0 ends.
        const uint64_t node = layout_.catalogNode(n);
        const uint32_t start = test::readBE(bytes_, node + 510, 2);
        const uint32_t end = test::readBE(bytes_, node + 508, 2);
        return Bytes(bytes_.begin() + static_cast<ptrdiff_t>(node + start),
                     bytes_.begin() + static_cast<ptrdiff_t>(node + end));
    }

    Bytes headerMapRecord() const {
        const auto start = bytes_.begin() + static_cast<ptrdiff_t>(layout_.catalogHeaderNode + 248);
        return Bytes(start, start + 256);
    }

    TempDir dir_;
    Bytes bytes_;
    test::VolumeLayout layout_;
};

// The header's map record has 256 bytes, and 256 x 8 is 2048 bits, so this is the largest tree
// that needs no map node.
TEST_F(AllocationMapTest, HeaderRecordAloneCovers2048Nodes) {
    Error error;
    // The forward link would fail if it were followed: node 9999 lies nowhere.
    auto map = catalogMap(2048, 9999, &error);
    ASSERT_TRUE(map) << error.description;
    EXPECT_EQ(*map, headerMapRecord());
}

// One node more makes the map 257 bytes long: 256 from the header and the last from record 0 of
// node 1, the node that the forward link names.
TEST_F(AllocationMapTest, Node2049ComesFromTheFirstMapNode) {
    Error error;
    auto map = catalogMap(2049, 1, &error);
    ASSERT_TRUE(map) << error.description;
    ASSERT_EQ(map->size(), 257u);
    EXPECT_TRUE(std::equal(map->begin(), map->begin() + 256, headerMapRecord().begin()));
    EXPECT_EQ(map->back(), recordZero(1).at(0));
}

// 2056 nodes fill exactly 257 bytes, but a forward link of 0 ends the chain after the header. The
// volume still opens, and the byte without a source reads as zero.
TEST_F(AllocationMapTest, MissingMapNodesLeaveZeros) {
    Error error;
    auto map = catalogMap(2056, 0, &error);
    ASSERT_TRUE(map) << error.description;
    ASSERT_EQ(map->size(), 257u);
    EXPECT_EQ(map->back(), 0);
}

}  // namespace
}  // namespace hfs
