// The sizing arithmetic of a new volume at its boundaries: the estimate's
// terms, the catalog's node count with index levels and map nodes, the first
// allocation block a checker accepts, and the block size near 65535 blocks.
#include <gtest/gtest.h>

#include "generator/HFSVolumeGeometry.h"

namespace hfs {
namespace {

TEST(HFSVolumeGeometry, EstimateSlackForItemCounts) {
    const std::pair<uint64_t, uint64_t> cases[] = {{1, 66760}, {2, 67984}, {3, 68184}, {128, 222208}, {129, 157896}};
    for (auto [items, slack] : cases) EXPECT_EQ(HFSEstimateSlack(items), slack) << items;
}

struct CatalogCase {
    uint64_t leaves;
    uint32_t blockSize;
    uint32_t indexNodes, usedNodes, mapNodes, totalNodes;
    uint16_t depth;
};

TEST(HFSVolumeGeometry, CatalogLayoutCountsIndexLevelsAndMapNodes) {
    const CatalogCase cases[] = {
        {1, 512, 0, 2, 0, 36, 1},          // a single leaf is the root
        {11, 512, 1, 13, 0, 36, 2},        // one index node is the root
        {12, 512, 3, 16, 0, 36, 3},        // two index nodes and a root
        {25, 512, 4, 30, 0, 36, 3},        // 26, 27, 28 under root 29
        {25, 4096, 4, 30, 0, 40, 3},       // rounded up to whole 4096-byte blocks
        {1858, 512, 188, 2047, 0, 2047, 5},  // the header's map covers them
        {1859, 512, 188, 2048, 0, 2048, 5},  // exactly the header map's 2048 bits
        {1860, 512, 189, 2050, 1, 2051, 5},  // beyond: a map node, itself counted
        {5450, 512, 548, 5999, 2, 6001, 5},  // past 2048 + 3936 bits: a second map node
    };
    for (const auto& c : cases) {
        auto layout = HFSCatalogLayoutForLeafNodes(c.leaves, c.blockSize);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->indexNodes, c.indexNodes) << c.leaves;
        EXPECT_EQ(layout->usedNodes, c.usedNodes) << c.leaves;
        EXPECT_EQ(layout->mapNodes, c.mapNodes) << c.leaves;
        EXPECT_EQ(layout->totalNodes, c.totalNodes) << c.leaves;
        EXPECT_EQ(layout->treeDepth, c.depth) << c.leaves;
    }
}

TEST(HFSVolumeGeometry, MapNodesAlwaysCoverTotalNodes) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        const uint32_t b = HFSBlockSizeAtIndex(i);
        for (uint64_t leaves = 1; leaves < 20000; leaves += 7) {
            auto layout = HFSCatalogLayoutForLeafNodes(leaves, b);
            ASSERT_TRUE(layout);
            const uint64_t mapBits = 2048 + uint64_t{layout->mapNodes} * 3936;
            EXPECT_GE(mapBits, layout->totalNodes) << leaves << " at " << b;
            // No map node beyond the one that completes the coverage.
            if (layout->mapNodes > 0) {
                EXPECT_LT(mapBits - 3936, layout->totalNodes) << leaves << " at " << b;
            }
            EXPECT_LE(layout->usedNodes + layout->mapNodes, layout->totalNodes);
            EXPECT_EQ(layout->totalNodes % (b / 512), 0u);
        }
    }
    EXPECT_EQ(HFSMapNodesForTotalNodes(2048, 512), 0u);
    EXPECT_EQ(HFSMapNodesForTotalNodes(2049, 512), 1u);
    EXPECT_EQ(HFSMapNodesForTotalNodes(5984, 512), 1u);
    EXPECT_EQ(HFSMapNodesForTotalNodes(5985, 512), 2u);
}

// For every block count and block size: the bitmap a checker sizes from the
// whole image fits between sector 3 and the first allocation block, and the
// first block is the smallest that does.
TEST(HFSVolumeGeometry, FirstAllocationBlockLeavesRoomForTheDeviceBitmap) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        const uint32_t b = HFSBlockSizeAtIndex(i);
        const uint64_t k = b / 512;
        for (uint64_t n = 1; n <= 65535; ++n) {
            const uint64_t first = HFSFirstAllocationBlockForVolume(n, b);
            const uint64_t sectors = first + n * k + 2;
            const uint64_t deviceBitmapSectors = HFSDivideRoundingUp(sectors / k, 4096);
            ASSERT_GE(first, 3 + deviceBitmapSectors) << n << " blocks of " << b;
            ASSERT_GE(first, 3 + HFSDivideRoundingUp(HFSDivideRoundingUp(n, 8), 512));
            ASSERT_LE(n, (sectors - 3 - deviceBitmapSectors) / k);
            const uint64_t smaller = first - 1;
            const bool smallerFits =
                smaller >= 3 + HFSDivideRoundingUp(HFSDivideRoundingUp(n, 8), 512) &&
                smaller >= 3 + HFSDivideRoundingUp((smaller + n * k + 2) / k, 4096);
            ASSERT_FALSE(smallerFits) << n << " blocks of " << b;
        }
    }
    EXPECT_EQ(HFSFirstAllocationBlockForVolume(8, 512), 4u);
    EXPECT_EQ(HFSFirstAllocationBlockForVolume(4091, 512), 5u);  // the device holds 4096 + blocks
    EXPECT_EQ(HFSFirstAllocationBlockForVolume(4097, 512), 5u);
    EXPECT_EQ(HFSFirstAllocationBlockForVolume(65514, 512), 19u);
}

TEST(HFSVolumeGeometry, DeviceBlockCountsNear65535) {
    // The first block count at which the whole image holds more than 65535 blocks.
    const std::pair<uint32_t, uint64_t> limits[] = {{512, 65515}, {1024, 65526}, {2048, 65531}, {4096, 65534}};
    for (auto [b, n] : limits) {
        EXPECT_LE(HFSDeviceBlocksForVolume(n - 1, b), 65535u) << b;
        EXPECT_GT(HFSDeviceBlocksForVolume(n, b), 65535u) << b;
    }
}

HFSForkTotals forksOf(std::initializer_list<uint64_t> lengths) {
    HFSForkTotals totals;
    for (uint64_t length : lengths) totals.addFork(length);
    return totals;
}

TEST(HFSVolumeGeometry, ChoosesTheSmallestBlockSizeThatFits) {
    // One folder holding a 1000-byte file: an estimate of 210 blocks of 512
    // bytes, in a volume of the smallest size, 800 KiB.
    auto small = HFSChooseVolumeGeometry(1, 2, forksOf({1000, 0}));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->allocationBlockSize, 512u);
    EXPECT_EQ(small->estimateBytes, 210u * 512);
    EXPECT_EQ(small->numberOfAllocationBlocks, 1594u);
    EXPECT_EQ(small->firstAllocationBlock, 4u);
    EXPECT_EQ(small->imageBytes(), 819200u);
    EXPECT_EQ(small->catalog.fileSize(), 18432u);
    // 100 MiB: too many blocks at 512 and 1024 bytes.
    auto large = HFSChooseVolumeGeometry(1, 2, forksOf({104857600, 0}));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->allocationBlockSize, 2048u);
    EXPECT_EQ(large->numberOfAllocationBlocks, 51255u);
}

TEST(HFSVolumeGeometry, BlockSizeGrowsWhenTheImageWouldExceed65535Blocks) {
    // At 512 bytes the fixed terms take 18944 + 68096 + 19456 bytes (208 blocks);
    // a fork fills the rest up to the block count wanted.
    const uint64_t fixedBlocks = 208;
    for (uint64_t wanted : {65514ull, 65515ull, 65535ull}) {
        auto geometry = HFSChooseVolumeGeometry(1, 2, forksOf({(wanted - fixedBlocks - 1) * 512 + 1, 0}));
        ASSERT_TRUE(geometry);
        const bool fitsAt512 = wanted < 65515;
        EXPECT_EQ(geometry->allocationBlockSize, fitsAt512 ? 512u : 1024u) << wanted;
        if (fitsAt512) {
            EXPECT_EQ(geometry->numberOfAllocationBlocks, wanted);
        }
        EXPECT_LE(HFSDeviceBlocksForVolume(geometry->numberOfAllocationBlocks, geometry->allocationBlockSize),
                  65535u);
    }
}

// Many files with empty forks: their forks take no block, so the volume
// needs only room for the catalog and the slack.
TEST(HFSVolumeGeometry, EmptyForksOfManyFilesTakeNoBlocks) {
    HFSForkTotals totals;
    for (int i = 0; i < 2 * 65535; ++i) totals.addFork(0);
    auto geometry = HFSChooseVolumeGeometry(26000, 65536, totals);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->allocationBlockSize, 2048u);
}

TEST(HFSVolumeGeometry, RefusesSourcesBeyond65535BlocksOf32KiB) {
    uint64_t needed = 0;
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, 2, forksOf({65535ull * 32768, 0}), &needed));
    EXPECT_GT(needed, kHFSLargestAllocationArea);
    EXPECT_TRUE(HFSChooseVolumeGeometry(1, 2, forksOf({65000ull * 32768, 0})));
}

TEST(HFSVolumeGeometry, ForkTotalsAtEveryBlockSizeInOnePass) {
    HFSForkTotals totals = forksOf({0, 1, 512, 1000, 32768});
    EXPECT_EQ(totals.atBlockSize(512), 0u + 512 + 1024 + 1024 + 33280);  // an empty fork takes no block
    EXPECT_EQ(totals.atBlockSize(32768), 5u * 32768);
    EXPECT_EQ(totals.logicalBytes(), 34281u);
    EXPECT_EQ(totals.atBlockSize(1000), 0u);
}

}  // namespace
}  // namespace hfs
