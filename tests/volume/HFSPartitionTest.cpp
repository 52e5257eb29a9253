// HFSPartition in memory: the volume properties over the MDB, the attribute
// flags, the node sizes, the getters and node location through the three
// extents of a B-tree file.
#include <gtest/gtest.h>

#include <functional>

#include "codec/HFSSerialization.h"
#include "support/TestSupport.h"
#include "volume/HFSPartition.h"
#include "volume/VolumeTestSupport.h"

namespace hfs {
namespace {

using test::TestPartition;

// Folds `width` bytes (at most 8) most significant first, so bytes 00 0A 00 04 read as 0x000A0004.
// `at` throws when an offset runs past the buffer, which fails the test instead of reading stray
// memory.
uint64_t bigEndianAt(const Bytes& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes.at(offset + i);
    }
    return value;
}

// ---- Each integer property moves its value to one MDB field -------------------

struct FieldCase {
    const char* name;
    size_t offset;  // of the field in the on-disk MDB
    size_t width;
    // Both widths share one signature with a 32-bit value, so a single table and a single test
    // body serve them; FIELD16 narrows the value before it reaches the setter.
    std::function<void(HFSPartition&, uint32_t)> set;
    std::function<uint32_t(const HFSPartition&)> get;
};
// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

// `#prop` turns the getter's name into the case name, which the suite then uses as a test name, so
// each property may stand in the table once. The braces in `uint32_t{...}` reject a getter whose
// type could lose bits on the way.
#define FIELD16(prop, setter, offset) \
    FieldCase{#prop, offset, 2, [](HFSPartition& p, uint32_t v) { p.setter(static_cast<uint16_t>(v)); }, \
              [](const HFSPartition& p) { return uint32_t{p.prop()}; }}
#define FIELD32(prop, setter, offset) \
    FieldCase{#prop, offset, 4, [](HFSPartition& p, uint32_t v) { p.setter(v); }, \
              [](const HFSPartition& p) { return uint32_t{p.prop()}; }}

// Offsets count from the start of the MDB, not of the volume. The allocation block size, dates,
// name and extent records are missing here because they have tests of their own below.
const FieldCase kFieldCases[] = {
    FIELD16(mdbSig, setMdbSig, 0),
    FIELD16(mdbAttributes, setMdbAttributes, 10),
    FIELD16(numberOfFilesInRootFolder, setNumberOfFilesInRootFolder, 12),
    FIELD16(firstVBMBlock, setFirstVBMBlock, 14),
    FIELD16(numberOfAllocationBlocks, setNumberOfAllocationBlocks, 18),
    FIELD32(clumpSize, setClumpSize, 24),
    FIELD16(firstAllocationBlock, setFirstAllocationBlock, 28),
    FIELD32(nextUnusedCNID, setNextUnusedCNID, 30),
    FIELD16(numberOfUnusedAllocationBlocks, setNumberOfUnusedAllocationBlocks, 34),
    FIELD32(writeCount, setWriteCount, 70),
    FIELD32(clumpSizeForExtentsFile, setClumpSizeForExtentsFile, 74),
    FIELD32(clumpSizeForCatalogFile, setClumpSizeForCatalogFile, 78),
    FIELD16(numberOfFoldersInRootFolder, setNumberOfFoldersInRootFolder, 82),
    FIELD32(numberOfFilesInVolume, setNumberOfFilesInVolume, 84),
    FIELD32(numberOfFoldersInVolume, setNumberOfFoldersInVolume, 88),
    FIELD32(sizeOfExtentsFile, setSizeOfExtentsFile, 130),
    FIELD32(sizeOfCatalogFile, setSizeOfCatalogFile, 146),
};

class MDBFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(MDBFieldTest, WritesExactlyItsOwnField) {
    const FieldCase& c = GetParam();
    auto partition = TestPartition::make();
    // All bytes of the value differ and none is zero, so a swapped byte order, a lost half or a
    // write that never happened shows up in the comparison.
    const uint32_t value = c.width == 2 ? 0xA1B2 : 0xA1B2C3D4;
    c.set(*partition, value);
    EXPECT_EQ(c.get(*partition), value);

    const Bytes mdb = HFSSerialization::dataFromMDB(partition->masterDirectoryBlock());
    EXPECT_EQ(bigEndianAt(mdb, c.offset, c.width), value);
    // The partition started out all zero, so a nonzero byte outside the field means that the
    // setter or the serializer touched a neighbour. For mdbAttributes (offset 10, width 2) bytes
    // 10 and 11 are skipped and the other 510 must be 0.
    for (size_t i = 0; i < mdb.size(); ++i) {
        if (i < c.offset || i >= c.offset + c.width) {
            ASSERT_EQ(mdb[i], 0) << "byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Properties, MDBFieldTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Volumes of 2 TiB have blocks of 32 MiB: the property holds all 32 bits.
TEST(HFSPartitionTest, AllocationBlockSizeHoldsAll32Bits) {
    auto partition = TestPartition::make();
    // Cut to 16 bits, 66048 (0x10200) would come back as 512 and 33555456 (0x2000400) as 1024;
    // 32768 would turn negative in a signed 16-bit type.
    for (uint32_t size : {32768u, 66048u, 33555456u}) {
        partition->setAllocationBlockSize(size);
        EXPECT_EQ(partition->allocationBlockSize(), size);
        EXPECT_EQ(partition->masterDirectoryBlock().drAlBlkSiz, size);
        const Bytes mdb = HFSSerialization::dataFromMDB(partition->masterDirectoryBlock());
        EXPECT_EQ(bigEndianAt(mdb, 20, 4), size);
    }
    // Writes the MDB field directly, past the setter, so that the getter is checked alone: a
    // setter and getter that agreed on a wrong place would pass the loop above.
    partition->masterDirectoryBlock_.drAlBlkSiz = 0x00010200;
    EXPECT_EQ(partition->allocationBlockSize(), 0x00010200u);
}

TEST(HFSPartitionTest, ExtentRecordsRoundTrip) {
    auto partition = TestPartition::make();
    // Every start and count differs, so descriptors stored in the wrong order, or a start swapped
    // with its count, cannot compare equal.
    const HFSExtentRecord catalog{{{10, 4}, {20, 2}, {30, 1}}};
    const HFSExtentRecord extents{{{0, 3}, {0, 0}, {0, 0}}};
    partition->setExtentsRecordForCatalogFile(catalog);
    partition->setExtentsRecordForExtentsFile(extents);
    const HFSExtentRecord readCatalog = partition->extentsRecordForCatalogFile();
    const HFSExtentRecord readExtents = partition->extentsRecordForExtentsFile();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(readCatalog[i].startBlock, catalog[i].startBlock);
        EXPECT_EQ(readCatalog[i].blockCount, catalog[i].blockCount);
        EXPECT_EQ(readExtents[i].startBlock, extents[i].startBlock);
        EXPECT_EQ(readExtents[i].blockCount, extents[i].blockCount);
    }
    const Bytes mdb = HFSSerialization::dataFromMDB(partition->masterDirectoryBlock());
    EXPECT_EQ(bigEndianAt(mdb, 134, 4), 0x00000003u);  // drXTExtRec: start 0, count 3
    EXPECT_EQ(bigEndianAt(mdb, 150, 4), 0x000A0004u);  // drCTExtRec: start 10, count 4
    // Each descriptor takes 4 bytes, a 16-bit start and then a 16-bit count, so the third one lies
    // at 150 + 2 * 4 = 158: start 30 (0x1E), count 1.
    EXPECT_EQ(bigEndianAt(mdb, 158, 4), 0x001E0001u);
}

TEST(HFSPartitionTest, VolumeNameIsCutAt27Bytes) {
    auto partition = TestPartition::make();
    // 26 letters and one digit fill the name field exactly; the 31-byte name set next must lose
    // its last four bytes and give the same result.
    const std::string name27 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0";
    partition->setVolumeName(name27);
    EXPECT_EQ(partition->volumeName(), name27);
    partition->setVolumeName(name27 + "1234");
    EXPECT_EQ(partition->volumeName(), name27);
    EXPECT_EQ(partition->masterDirectoryBlock().drVN[0], 27);
    partition->setVolumeName("a:b");
    EXPECT_EQ(partition->volumeName(), "a:b");
    // drVN[0] is the length byte, so index 2 is the second character. The colon is stored as a
    // slash, and volumeName() turns it back.
    EXPECT_EQ(partition->masterDirectoryBlock().drVN[2], '/');
}

TEST(HFSPartitionTest, DatesGoThroughHFSDates) {
    // The expected seconds hold for UTC, so the zone is fixed here rather than taken from the
    // machine that runs the test.
    test::ScopedTimeZone tz("UTC");
    auto partition = TestPartition::make();
    // 2001-01-01 00:00:00 UTC is 3061152000 seconds after 1904-01-01 UTC.
    partition->setCreationDate(0.0);
    partition->setModificationDate(60.0);
    // An absent date is stored as 0, while the date 0.0 is a real one, the start of 2001, and is
    // stored as 3061152000.
    partition->setBackupDate(std::nullopt);
    EXPECT_EQ(partition->masterDirectoryBlock().drCrDate, 3061152000u);
    EXPECT_EQ(partition->masterDirectoryBlock().drLsMod, 3061152060u);
    EXPECT_EQ(partition->masterDirectoryBlock().drVolBkUp, 0u);
    EXPECT_DOUBLE_EQ(partition->creationDate().value(), 0.0);
    EXPECT_DOUBLE_EQ(partition->modificationDate().value(), 60.0);
}

// ---- Attribute flags: one bit each, the others untouched ----------------------

struct FlagCase {
    const char* name;
    uint16_t mask;
    std::function<void(HFSPartition&, bool)> set;
    std::function<bool(const HFSPartition&)> get;
};
void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

#define FLAG(getter, setter, mask) \
    FlagCase{#getter, mask, [](HFSPartition& p, bool v) { p.setter(v); }, \
             [](const HFSPartition& p) { return p.getter(); }}

// Each mask must have a single bit set. Attribute bits that have no property here still take part
// as neighbours, through the two starting values in the test.
const FlagCase kFlagCases[] = {
    FLAG(isHardwareLocked, setHardwareLocked, 0x0080), FLAG(isUnmounted, setUnmounted, 0x0100),
    FLAG(badBlocksAreSpared, setBadBlocksAreSpared, 0x0200), FLAG(noCacheRequired, setNoCacheRequired, 0x0400),
    FLAG(hasReusedIDs, setHasReusedIDs, 0x1000), FLAG(isInconsistent, setInconsistent, 0x4000),
    FLAG(isSoftwareLocked, setSoftwareLocked, 0x8000),
};

class AttributeFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(AttributeFlagTest, SetsAndClearsOneBit) {
    const FlagCase& c = GetParam();
    // Starting from all clear catches a setter that sets extra bits, and starting from all set
    // catches one that clears them. For mask 0x0100 the second round goes from 0xFEFF to 0xFFFF
    // and back to 0xFEFF.
    for (uint16_t others : {uint16_t{0x0000}, uint16_t{0xFFFF}}) {
        auto partition = TestPartition::make();
        const uint16_t start = static_cast<uint16_t>(others & ~c.mask);
        partition->setMdbAttributes(start);
        EXPECT_FALSE(c.get(*partition));
        c.set(*partition, true);
        EXPECT_TRUE(c.get(*partition));
        EXPECT_EQ(partition->mdbAttributes(), start | c.mask);
        c.set(*partition, false);
        EXPECT_FALSE(c.get(*partition));
        EXPECT_EQ(partition->mdbAttributes(), start);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, AttributeFlagTest, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HFSPartitionTest, NodeSizesAreIndependent) {
    auto partition = TestPartition::make();
    partition->setCatalogNodeSize(512);
    partition->setExtentsNodeSize(1024);
    EXPECT_EQ(partition->catalogNodeSize(), 512);
    EXPECT_EQ(partition->extentsNodeSize(), 1024);
    // Changing the catalog's size after both are set shows that the extents size isn't overwritten
    // through shared storage.
    partition->setCatalogNodeSize(2048);
    EXPECT_EQ(partition->extentsNodeSize(), 1024);

    uint16_t size = 0;
    ASSERT_TRUE(partition->getNodeSize(size, kHFSExtentsTreeID));
    EXPECT_EQ(size, 1024);
    ASSERT_TRUE(partition->getNodeSize(size, kHFSCatalogTreeID));
    EXPECT_EQ(size, 2048);
    Error error;
    EXPECT_FALSE(partition->getNodeSize(size, 5, &error));
    EXPECT_EQ(error.description, QWLocalizedText("INVALID_TREE_ID"));
    BTHeaderRec header{};
    EXPECT_FALSE(partition->getBTreeHeader(header, 0, &error));
    const uint8_t* map = nullptr;
    // Starts at 1 so that the 0 expected below has to be written by the call. A tree without a
    // loaded map is no error: the call succeeds with a null map and length 0.
    uint64_t length = 1;
    ASSERT_TRUE(partition->getBTreeMap(map, length, kHFSCatalogTreeID));
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(HFSPartitionTest, NewPartitionIsAllZero) {
    auto partition = TestPartition::make();
    const Bytes mdb = HFSSerialization::dataFromMDB(partition->masterDirectoryBlock());
    // MDBFieldTest relies on this: it takes any nonzero byte outside the field under test for a
    // stray write.
    EXPECT_EQ(mdb, Bytes(512, 0));
    EXPECT_EQ(partition->volumeBitMap(), nullptr);
    EXPECT_EQ(partition->rootCatalogNode(), nullptr);
    EXPECT_EQ(partition->diskImage(), nullptr);
    EXPECT_TRUE(partition->shouldCreateThreadRecordsForFiles());
}

// ---- Node location through the three extents -----------------------------------

// A catalog in three extents: blocks 10-13, 20-21 and 30, with 1024-byte
// allocation blocks and 512-byte nodes (nodes 0-7, 8-11, 12-13).
std::shared_ptr<TestPartition> threeExtentPartition() {
    auto partition = TestPartition::make();
    partition->setAllocationBlockSize(1024);
    partition->setNumberOfAllocationBlocks(40);
    partition->setFirstAllocationBlock(5);
    partition->setCatalogNodeSize(512);
    partition->setExtentsRecordForCatalogFile(HFSExtentRecord{{{10, 4}, {20, 2}, {30, 1}}});
    // Five bytes hold one bit for each of the 40 blocks, all marked allocated. Cases that need a
    // free block clear its bit, so a change to the block count must change this length too.
    partition->volumeBitMap_.assign(5, 0xFF);
    return partition;
}

struct LocationCase {
    const char* name;
    uint32_t nodeNumber;
    uint64_t offset;   // expected when key is empty
    const char* key;   // expected failure
    // Runs on a partition built afresh for the case, so patches can't affect each other; null
    // leaves the fixture as it is.
    std::function<void(TestPartition&)> patch;
};
void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }

// An expected offset is the position inside the extent, plus this, plus the extent's start block
// times 1024. Node 5 lies 2560 bytes into the extent at block 10: 2560 + 2560 + 10240 = 15360.
constexpr uint64_t kArea = 5 * 512;  // firstAllocationBlock in bytes

// Replaces the partition's full extent list, whose first three entries repeat the MDB record. The
// two added extents hold nodes 14-17 (blocks 35-36) and 18-19 (block 38), so node 20 is the first
// one outside.
void withOverflowExtents(TestPartition& p) {
    p.catalogFileExtents_ = {{10, 4}, {20, 2}, {30, 1}, {35, 2}, {38, 1}};
}

// Node 11 starts at byte 5632 of the file; the first extent holds 4096, which leaves 1536 in the
// second, hence block 21, the bit that UnallocatedBlock clears. BitmapShorterThanTheVolume keeps 3
// bitmap bytes, blocks 0-23, so node 12 in block 30 has no bit to look up although the volume has
// 40 blocks.
const LocationCase kLocationCases[] = {
    {"FirstExtent", 5, 2560 + kArea + 10240, "", nullptr},
    {"HeaderNode", 0, kArea + 10240, "", nullptr},
    {"LastNodeOfFirstExtent", 7, 3584 + kArea + 10240, "", nullptr},
    {"StartOfSecondExtent", 8, kArea + 20480, "", nullptr},
    {"InsideSecondExtent", 11, 1536 + kArea + 20480, "", nullptr},
    {"ThirdExtent", 13, 512 + kArea + 30720, "", nullptr},
    {"PastTheThreeExtents", 14, 0, "NODE_OUTSIDE_FILE", nullptr},
    // 512 x 2^23 is 2^32: a 32-bit position would wrap onto the header node.
    {"NodeNumberThatWouldWrap", 1u << 23, 0, "NODE_OUTSIDE_FILE", nullptr},
    {"UnallocatedBlock", 11, 0, "UNALLOCATED_CATALOG_BLOCK",
     [](TestPartition& p) { p.volumeBitMap_[21 / 8] &= static_cast<uint8_t>(~(0x80 >> (21 % 8))); }},
    {"ExtentBeyondTheVolume", 0, 0, "BLOCK_BEYOND_VOLUME",
     [](TestPartition& p) { p.setExtentsRecordForCatalogFile(HFSExtentRecord{{{60000, 4}, {0, 0}, {0, 0}}}); }},
    {"BitmapShorterThanTheVolume", 12, 0, "BLOCK_BEYOND_VOLUME",
     [](TestPartition& p) { p.volumeBitMap_.resize(3); }},
    {"ZeroBlockSize", 0, 0, "UNUSABLE_BLOCK_SIZE", [](TestPartition& p) { p.setAllocationBlockSize(0); }},
    // A catalog that continues in the overflow tree: blocks 35-36 and 38 too.
    {"FourthExtent", 15, 512 + kArea + 35840, "", withOverflowExtents},
    {"FifthExtent", 19, 512 + kArea + 38912, "", withOverflowExtents},
    {"PastTheFiveExtents", 20, 0, "NODE_OUTSIDE_FILE", withOverflowExtents},
    {"OverflowBlockUnallocated", 18, 0, "UNALLOCATED_CATALOG_BLOCK",
     [](TestPartition& p) {
         // The extents have to be added as well: with only three, node 18 would fail with
         // NODE_OUTSIDE_FILE and the bitmap check would not be what is tested. Block 38 is bit
         // 0x02 of byte 4.
         withOverflowExtents(p);
         p.volumeBitMap_[38 / 8] &= static_cast<uint8_t>(~(0x80 >> (38 % 8)));
     }},
};

class NodeLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(NodeLocationTest, LocatesOrRefuses) {
    const LocationCase& c = GetParam();
    auto partition = threeExtentPartition();
    // Calling an empty std::function throws, so cases without a patch are skipped here.
    if (c.patch) c.patch(*partition);
    uint64_t offset = 0;
    Error error;
    const bool ok = partition->getOffsetForCatalogNodeNumber(offset, c.nodeNumber, &error);
    if (std::string(c.key).empty()) {
        ASSERT_TRUE(ok) << error.description;
        EXPECT_EQ(offset, c.offset);
    } else {
        ASSERT_FALSE(ok);
        EXPECT_EQ(error.domain, QWErrorDomain);
        EXPECT_EQ(error.code, -1);
        EXPECT_TRUE(test::descriptionMatchesKey(error, c.key)) << error.description;
    }
}

INSTANTIATE_TEST_SUITE_P(CatalogInThreeExtents, NodeLocationTest, ::testing::ValuesIn(kLocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HFSPartitionTest, ExtentsTreeUsesItsOwnExtentsAndNodeSize) {
    auto partition = threeExtentPartition();
    partition->setExtentsNodeSize(1024);
    partition->setExtentsRecordForExtentsFile(HFSExtentRecord{{{1, 2}, {0, 0}, {0, 0}}});
    uint64_t offset = 0;
    ASSERT_TRUE(partition->getOffsetForExtentsNodeNumber(offset, 1));
    // Node 1 starts 1024 bytes into block 1, giving 1024 + 2560 + 1024 = 4608. With the catalog's
    // extents and 512-byte nodes it would be 13312, so a mix-up of the trees can't pass.
    EXPECT_EQ(offset, 1024 + kArea + 1024);
    Error error;
    // 7 names neither tree, so the call is refused even for node 0, which both trees have.
    EXPECT_FALSE(partition->getOffset(offset, 7, 0, &error));
    EXPECT_EQ(error.description, QWLocalizedText("INVALID_TREE_ID"));
}

}  // namespace
}  // namespace hfs
