// The sizing arithmetic of a new volume at its boundaries: the catalog's node
// count with index levels, map nodes and spare nodes, the frame of a volume of
// a given length that a checker accepts, fitted and requested sizes, and the
// block size near 65535 blocks.
#include <gtest/gtest.h>

#include "generator/HFSVolumeGeometry.h"

namespace hfs {
namespace {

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

TEST(HFSVolumeGeometry, SpareNodesAreFreeNodesOfTheCatalog) {
    auto plain = HFSCatalogLayoutForLeafNodes(100, 512);
    auto spare = HFSCatalogLayoutForLeafNodes(100, 512, 500);
    ASSERT_TRUE(plain && spare);
    EXPECT_EQ(spare->usedNodes, plain->usedNodes);
    EXPECT_EQ(spare->totalNodes, plain->usedNodes + 500);
    // Spare nodes past 2048 need a map node, which is not spare.
    auto mapped = HFSCatalogLayoutForLeafNodes(100, 512, 3000);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->mapNodes, 1u);
    EXPECT_EQ(mapped->totalNodes, mapped->usedNodes + 1 + 3000);
}

// A volume of a given length: the bitmap a checker sizes from the whole
// volume fits between sector 3 and the first allocation block, and the blocks
// are as many as fit before the alternate MDB.
TEST(HFSVolumeGeometry, FrameOfAVolumeOfAGivenLength) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        const uint32_t b = HFSBlockSizeAtIndex(i);
        const uint64_t k = b / 512;
        for (uint64_t sectors = 8; sectors <= 65536 * k; sectors += 61 * k + 1) {
            auto frame = HFSFrameForVolumeBytes(sectors * 512, b);
            if (sectors / k > 65535) {
                ASSERT_FALSE(frame) << sectors << " sectors at " << b;
                continue;
            }
            if (!frame) {
                ASSERT_LT(sectors, 3 + 2 + 2 + k) << sectors << " sectors at " << b;
                continue;
            }
            const uint64_t bitmapEnd = 3 + HFSDivideRoundingUp(sectors / k, 4096);
            ASSERT_EQ(frame->firstAllocationBlock, k > 1 && bitmapEnd % 2 == 0 ? bitmapEnd + 1 : bitmapEnd);
            ASSERT_LE(frame->firstAllocationBlock + frame->blocks * k + 2, sectors);
            ASSERT_GT(frame->firstAllocationBlock + (frame->blocks + 1) * k + 2, sectors);
        }
    }
    struct Case { uint64_t bytes; uint32_t b; uint32_t first; uint64_t blocks; };
    const Case cases[] = {
        {819200, 512, 4, 1594},                    // 800K
        {1474560, 512, 4, 2874},                   // 1440K
        {65535ull * 512, 512, 19, 65514},          // the last length 512-byte blocks can frame
        {kHFSLargestDoubledVolumeBytes, 32768, 19, 65535},
    };
    for (const auto& c : cases) {
        auto frame = HFSFrameForVolumeBytes(c.bytes, c.b);
        ASSERT_TRUE(frame) << c.bytes;
        EXPECT_EQ(frame->firstAllocationBlock, c.first) << c.bytes;
        EXPECT_EQ(frame->blocks, c.blocks) << c.bytes;
    }
    EXPECT_FALSE(HFSFrameForVolumeBytes(65536ull * 512, 512));
    EXPECT_FALSE(HFSFrameForVolumeBytes(kHFSLargestDoubledVolumeBytes + 512, 32768));
    EXPECT_FALSE(HFSFrameForVolumeBytes(819200 + 100, 512));  // not whole sectors
}

TEST(HFSVolumeGeometry, SmallestVolumeForABlockCountIsAMultipleOf4096) {
    for (int i = 0; i < kHFSBlockSizeCount; ++i) {
        const uint32_t b = HFSBlockSizeAtIndex(i);
        for (uint64_t n = 1; n <= 65535; n += (n < 100 ? 1 : 97)) {
            auto bytes = HFSSmallestVolumeBytesForBlocks(n, b);
            if (!bytes) {
                // Only counts whose volume a checker would count as more than 65535 blocks.
                ASSERT_GT(n, 65500u) << n << " at " << b;
                continue;
            }
            ASSERT_EQ(*bytes % 4096, 0u);
            auto frame = HFSFrameForVolumeBytes(*bytes, b);
            ASSERT_TRUE(frame);
            ASSERT_GE(frame->blocks, n) << n << " at " << b;
            auto smaller = HFSFrameForVolumeBytes(*bytes - 4096, b);
            ASSERT_TRUE(!smaller || smaller->blocks < n) << n << " at " << b;
        }
    }
}

TEST(HFSVolumeGeometry, ClumpSizesFollowTheVolume) {
    struct Case { uint64_t sectors; uint32_t b; uint32_t clump; };
    const Case cases[] = {
        {100, 512, 2048},           // tiny volumes: 4 blocks
        {1600, 512, 6144},          // 800K: 1/128
        {65536, 512, 262144},       // 32 MiB: 1/128
        {1600, 4096, 4096},         // whole blocks, at least one
        {4194303, 32768, 1048576},  // the largest: what the header's map covers
        {4194303, 512, 1048576},
    };
    for (const auto& c : cases) EXPECT_EQ(HFSBTreeClumpSize(c.sectors, c.b), c.clump) << c.sectors << " at " << c.b;
    EXPECT_EQ(HFSFileClumpSize(512), 2048u);
    EXPECT_EQ(HFSFileClumpSize(32768), 131072u);
}

HFSForkTotals forksOf(std::initializer_list<uint64_t> lengths) {
    HFSForkTotals totals;
    for (uint64_t length : lengths) totals.addFork(length);
    return totals;
}

// What every geometry must satisfy, whatever was asked.
void expectSound(const HFSVolumeGeometry& g, const std::string& what) {
    const uint64_t k = g.allocationBlockSize / 512;
    auto frame = HFSFrameForVolumeBytes(g.volumeBytes, g.allocationBlockSize);
    ASSERT_TRUE(frame) << what;
    EXPECT_EQ(g.numberOfAllocationBlocks, frame->blocks) << what;  // the volume takes all of it
    EXPECT_EQ(g.firstAllocationBlock, frame->firstAllocationBlock) << what;
    EXPECT_LE(g.volumeBytes / 512 / k, 65535u) << what;
    if (g.allocationBlockSize > kHFSLargestDoubledBlockSize) {
        EXPECT_GE(g.allocationBlockSize, HFSSmallestBlockSizeForVolumeBytes(g.volumeBytes)) << what;
    }
    // The Linux kernel's buffers stay at 512 bytes when blocks are larger.
    if (k > 1) {
        EXPECT_EQ(g.firstAllocationBlock % 2, 1u) << what;
    }
    EXPECT_LT(g.contentBlocks, g.numberOfAllocationBlocks) << what;  // the last block stays free
    EXPECT_EQ(g.catalog.totalNodes % k, 0u) << what;
    EXPECT_EQ(g.extentsNodes % k, 0u) << what;
    EXPECT_GE(g.catalog.totalNodes - g.catalog.usedNodes - g.catalog.mapNodes, kHFSMinimumSpareCatalogNodes)
        << what;
    for (uint32_t clump : {g.clumpSize, g.catalogClumpSize, g.extentsClumpSize}) {
        EXPECT_GT(clump, 0u) << what;
        EXPECT_EQ(clump % g.allocationBlockSize, 0u) << what;
        EXPECT_LE(clump, std::max<uint64_t>(g.numberOfAllocationBlocks / 4, 1) * g.allocationBlockSize) << what;
    }
}

TEST(HFSVolumeGeometry, FittedVolumesAreTheSmallestThatHoldTheContents) {
    // One folder holding a 1000-byte file: the smallest volume, 800 KiB.
    auto small = HFSChooseVolumeGeometry(1, forksOf({1000, 0}), {});
    ASSERT_TRUE(small);
    expectSound(*small, "1000 bytes");
    EXPECT_EQ(small->allocationBlockSize, 512u);
    EXPECT_EQ(small->volumeBytes, 819200u);
    EXPECT_EQ(small->catalog.fileSize(), 18432u);
    // 100 MiB: too many blocks at 512 and 1024 bytes.
    auto large = HFSChooseVolumeGeometry(1, forksOf({104857600, 0}), {});
    ASSERT_TRUE(large);
    expectSound(*large, "100 MiB");
    EXPECT_EQ(large->allocationBlockSize, 2048u);
    EXPECT_EQ(large->volumeBytes % 4096, 0u);
    // At least the minimum free, and not a 4096-byte step more than needed.
    const uint64_t leastFree = std::max(kHFSMinimumFreeBytes, kHFSMinimumFreeBlocks * 2048);
    EXPECT_GE(large->freeBlocks() * 2048, leastFree + 2048);
    EXPECT_LT(large->freeBlocks() * 2048, leastFree + 2048 + 4096 + 2048);
}

TEST(HFSVolumeGeometry, BlockSizeIsTheSmallestThatHoldsTheContents) {
    // A fork that leaves exactly `wanted` blocks in use at 512 bytes (the B-tree
    // files take 36 + 36 nodes, the minimum free space, the last block 1).
    const uint64_t fixedBlocks = 36 + 36 + kHFSMinimumSpareCatalogNodes - 34 + kHFSMinimumFreeBytes / 512 + 1;
    for (uint64_t wanted : {60000ull, 65400ull, 65535ull}) {
        auto geometry = HFSChooseVolumeGeometry(1, forksOf({(wanted - fixedBlocks) * 512, 0}), {});
        ASSERT_TRUE(geometry);
        expectSound(*geometry, std::to_string(wanted));
        // 65514 blocks is the most a 512-byte volume can frame.
        EXPECT_EQ(geometry->allocationBlockSize, wanted <= 65400 ? 512u : 1024u) << wanted;
    }
}

// Many small files: the blocks their forks take and an exactly sized catalog,
// at the smallest block size.
TEST(HFSVolumeGeometry, ManyTinyFilesFitAtTheSmallestBlockSize) {
    HFSForkTotals totals;
    for (int i = 0; i < 40000; ++i) {
        totals.addFork(1 + i % 300);
        totals.addFork(0);
    }
    // 40 000 file records with their threads pack into about 15 000 leaves.
    auto geometry = HFSChooseVolumeGeometry(15000, totals, {});
    ASSERT_TRUE(geometry);
    expectSound(*geometry, "40000 files");
    EXPECT_EQ(geometry->allocationBlockSize, 512u);
    EXPECT_LT(geometry->volumeBytes, 40ull << 20);
}

TEST(HFSVolumeGeometry, RequestedLengthsAndFreeSpace) {
    struct Case {
        uint64_t volumeBytes, freeBytes;
        uint32_t blockSize;  // expected
    };
    const Case cases[] = {
        {819200, 0, 512},          {1474560, 0, 512},         {5ull << 20, 0, 512},
        {65535ull * 512, 0, 512},  {65536ull * 512, 0, 1024}, {65535ull * 1024, 0, 1024},
        {65536ull * 1024, 0, 2048}, {20ull << 20, 1 << 20, 512},
        {kHFSLargestDoubledVolumeBytes, 0, 32768}, {1ull << 30, 0, 32768}, {(1ull << 30) - 4096, 0, 16384},
        {0, 1 << 20, 512},         {0, 10ull << 20, 512},
    };
    const HFSForkTotals forks = forksOf({300000, 5000, 0});
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.volumeBytes) + " free " + std::to_string(c.freeBytes);
        auto geometry = HFSChooseVolumeGeometry(3, forks, {c.volumeBytes, c.freeBytes});
        ASSERT_TRUE(geometry) << what;
        expectSound(*geometry, what);
        EXPECT_EQ(geometry->allocationBlockSize, c.blockSize) << what;
        if (c.volumeBytes != 0) EXPECT_EQ(geometry->volumeBytes, c.volumeBytes) << what;
        else EXPECT_EQ(geometry->volumeBytes % 4096, 0u) << what;
        EXPECT_GE(geometry->freeBlocks() * geometry->allocationBlockSize, c.freeBytes) << what;
        // Spare catalog nodes grow with the free space.
        if (c.freeBytes >= (10ull << 20)) {
            EXPECT_GE(geometry->catalog.totalNodes - geometry->catalog.usedNodes, c.freeBytes / 8192) << what;
        }
    }
}

TEST(HFSVolumeGeometry, RefusalsNameTheSizeNeeded) {
    HFSGeometryFailure failure;
    // Contents beyond a volume of 2 TiB.
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forksOf({kHFSLargestVolumeBytes, 0}), {}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::ContentTooBig);
    EXPECT_GT(failure.neededBytes, kHFSLargestVolumeBytes);
    EXPECT_TRUE(HFSChooseVolumeGeometry(1, forksOf({kHFSLargestVolumeBytes - (1ull << 32), 0}), {}));
    // A length too small names a size that fits (a fitted volume keeps some
    // free space on top), and no smaller 4096-byte step does.
    const HFSForkTotals forks = forksOf({2'000'000});
    auto fitted = HFSChooseVolumeGeometry(1, forks, {});
    ASSERT_TRUE(fitted);
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {819200, 0}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeTooSmall);
    EXPECT_LE(failure.neededBytes, fitted->volumeBytes);
    EXPECT_TRUE(HFSChooseVolumeGeometry(1, forks, {failure.neededBytes, 0}));
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {failure.neededBytes - 4096, 0}));
    // Below 800 KiB the size named is the real need, not the floor of a fitted volume.
    const HFSForkTotals smallForks = forksOf({300'000});
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, smallForks, {300 * 1024, 0}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeTooSmall);
    EXPECT_LT(failure.neededBytes, 500u * 1024);
    EXPECT_TRUE(HFSChooseVolumeGeometry(1, smallForks, {failure.neededBytes, 0}));
    // Free space that does not fit in the length asked for.
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {fitted->volumeBytes, 1 << 20}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeTooSmall);
    EXPECT_GE(failure.neededBytes, fitted->volumeBytes + (1 << 20) - kHFSMinimumFreeBytes - 4096);
    // Lengths no HFS volume can have.
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {kHFSLargestVolumeBytes + 512, 0}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeTooBig);
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {4ull << 40, 0}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeTooBig);
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {1000001, 0}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeNotWholeSectors);
    EXPECT_FALSE(HFSChooseVolumeGeometry(1, forks, {4096, 0}, &failure));
    EXPECT_EQ(failure.refusal, HFSGeometryRefusal::VolumeTooSmall);
}

// Volumes of a given length beyond the doubling sizes: the block size is the
// checker's bound, ceil(S / 65535) sectors, a multiple of 512 that is no
// power of two (the platform's checker itself asks only floor(S / k) <=
// 65535, one sector less at 2 TiB); the B-tree clumps are 1/128 of the
// volume in whole blocks up to 1 MiB, then one block; files grow by 4 blocks
// up to 1 MiB, then by one.
TEST(HFSVolumeGeometry, VolumesBeyondTwoGiBTakeTheSmallestBlockTheCheckerAllows) {
    struct Case {
        const char* name;
        uint64_t bytes;
        uint32_t blockSize, blocks, treeClump, fileClump;
    };
    const Case cases[] = {
        {"2G", 2ull << 30, 33280, 64527, 1031680, 133120},
        {"2G+512", (2ull << 30) + 512, 33280, 64527, 1031680, 133120},
        {"3G", 3ull << 30, 49664, 64860, 1042944, 198656},  // 48.5 KiB, not 64
        {"4G", 4ull << 30, 66048, 65027, 990720, 264192},
        {"4G+512", (4ull << 30) + 512, 66048, 65027, 990720, 264192},
        {"100G", 100ull << 30, 1638912, 65515, 1638912, 1638912},
        {"2T", 2ull << 40, 33555456, 65533, 33555456, 33555456},
    };
    const HFSForkTotals forks = forksOf({300000, 5000, 0});
    for (const auto& c : cases) {
        const uint64_t sectors = c.bytes / 512;
        EXPECT_EQ(HFSSmallestBlockSizeForVolumeBytes(c.bytes), c.blockSize) << c.name;
        EXPECT_LE(sectors / (c.blockSize / 512), 65535u) << c.name;        // the platform checker's test
        EXPECT_GT(sectors, 65535ull * (c.blockSize / 512 - 1)) << c.name;  // no smaller multiple of 512 passes
        EXPECT_FALSE(HFSFrameForVolumeBytes(c.bytes, c.blockSize - 512)) << c.name;
        auto g = HFSChooseVolumeGeometry(3, forks, {c.bytes, 0});
        ASSERT_TRUE(g) << c.name;
        expectSound(*g, c.name);
        EXPECT_EQ(g->allocationBlockSize, c.blockSize) << c.name;
        EXPECT_EQ(g->numberOfAllocationBlocks, c.blocks) << c.name;
        EXPECT_EQ(g->firstAllocationBlock, 19u) << c.name;
        EXPECT_EQ(g->volumeBytes, c.bytes) << c.name;
        EXPECT_EQ(g->catalogClumpSize, c.treeClump) << c.name;
        EXPECT_EQ(g->extentsClumpSize, c.treeClump) << c.name;
        EXPECT_EQ(g->clumpSize, c.fileClump) << c.name;
        // The extents file takes one clump of the free space.
        EXPECT_EQ(g->extentsFileSize(), c.treeClump) << c.name;
    }
}

// Contents beyond 2 GiB fit the smallest multiple of 512 that holds them, in
// the smallest multiple of 4096 bytes that frames them.
TEST(HFSVolumeGeometry, FittedVolumesBeyondTwoGiB) {
    struct Case {
        const char* name;
        HFSForkTotals forks;
        uint32_t blockSize;
        uint64_t bytes;
        uint32_t blocks;
    };
    HFSForkTotals fifty;
    for (int i = 0; i < 50; ++i) fifty.addFork((2ull << 30) - 1);
    const Case cases[] = {
        {"2 x 1 GiB", forksOf({1ull << 30, 1ull << 30}), 33280, 2148134912, 64547},
        {"3 x 1 GiB", forksOf({1ull << 30, 1ull << 30, 1ull << 30}), 49664, 3222310912, 64882},
        {"50 x (2 GiB - 1)", fifty, 1639424, 107413434368, 65519},
    };
    for (const auto& c : cases) {
        auto g = HFSChooseVolumeGeometry(1, c.forks, {});
        ASSERT_TRUE(g) << c.name;
        expectSound(*g, c.name);
        EXPECT_EQ(g->allocationBlockSize, c.blockSize) << c.name;
        EXPECT_EQ(g->volumeBytes, c.bytes) << c.name;
        EXPECT_EQ(g->numberOfAllocationBlocks, c.blocks) << c.name;
        EXPECT_EQ(g->volumeBytes % 4096, 0u) << c.name;
        // Not one 4096-byte step longer than needed.
        auto shorter = HFSFrameForVolumeBytes(g->volumeBytes - 4096, g->allocationBlockSize);
        EXPECT_TRUE(!shorter || shorter->blocks <= g->contentBlocks + kHFSMinimumFreeBlocks) << c.name;
    }
}

TEST(HFSVolumeGeometry, MacOSNeededFollowsTheVolumeLength) {
    const std::pair<uint64_t, HFSMacOSNeeded> cases[] = {
        {kHFSLargestDoubledVolumeBytes, HFSMacOSNeeded::AnyVersion},
        {2ull << 30, HFSMacOSNeeded::System75},
        {4ull << 30, HFSMacOSNeeded::System75},
        {(4ull << 30) + 512, HFSMacOSNeeded::System752},
        {kHFSLargestVolumeBytes, HFSMacOSNeeded::System752},
    };
    for (const auto& [bytes, needed] : cases) EXPECT_EQ(HFSMacOSNeededForVolume(bytes), needed) << bytes;
}

// Above 32 KiB every non-empty fork takes a block, and the long ones their
// lengths rounded up; past 65535 long forks each counts one block more.
TEST(HFSVolumeGeometry, ForkTotalsAtBlockSizesBeyond32KiB) {
    HFSForkTotals totals = forksOf({0, 1, 32768, 32769, 100000});
    EXPECT_EQ(totals.atBlockSize(49664), 3u * 49664 + 3 * 49664);
    EXPECT_EQ(totals.atBlockSize(49664 + 100), 0u);  // not a multiple of 512
    HFSForkTotals many;
    for (int i = 0; i < 70000; ++i) many.addFork(40000);
    // 2 blocks each for the 65535 kept, at least 1 for the others: enough to refuse them.
    EXPECT_EQ(many.atBlockSize(33280), (65535u * 2 + (70000 - 65535)) * 33280ull);
    EXPECT_EQ(many.atBlockSize(49664), 70000u * 49664);
    HFSForkTotals merged = totals;
    merged.add(many);
    EXPECT_EQ(merged.atBlockSize(49664), totals.atBlockSize(49664) + many.atBlockSize(49664));
    EXPECT_EQ(merged.logicalBytes(), totals.logicalBytes() + many.logicalBytes());
    EXPECT_EQ(merged.longestFork(), 100000u);
}

// A fork's whole blocks must stay below 2 GiB: 2 GiB - 1 never does.
TEST(HFSVolumeGeometry, ForksFitTheirBlocksBelow2GiB) {
    EXPECT_FALSE(HFSForkFitsBlocks(2147483647, 512));
    EXPECT_TRUE(HFSForkFitsBlocks(2147483136, 512));
    EXPECT_TRUE(HFSForkFitsBlocks(64527ull * 33280, 33280));
    EXPECT_FALSE(HFSForkFitsBlocks(64527ull * 33280 + 1, 33280));
    EXPECT_TRUE(HFSForkFitsBlocks(63ull * 33555456, 33555456));
    EXPECT_FALSE(HFSForkFitsBlocks(63ull * 33555456 + 1, 33555456));
}

TEST(HFSVolumeGeometry, ForkTotalsAtEveryBlockSizeInOnePass) {
    HFSForkTotals totals = forksOf({0, 1, 512, 1000, 32768});
    EXPECT_EQ(totals.atBlockSize(512), 0u + 512 + 512 + 1024 + 32768);  // whole blocks; an empty fork none
    EXPECT_EQ(totals.atBlockSize(32768), 4u * 32768);
    EXPECT_EQ(totals.logicalBytes(), 34281u);
    EXPECT_EQ(totals.atBlockSize(1000), 0u);
}

}  // namespace
}  // namespace hfs
