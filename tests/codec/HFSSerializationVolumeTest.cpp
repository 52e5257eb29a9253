// Partition map entries, the MDB, node descriptors and B-tree header records.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec/CodecTestSupport.h"
#include "codec/HFSSerialization.h"

namespace hfs {
namespace {

using test::hexBytes;
using test::offsetPattern;
using test::patternValue;

// One field of a decoded structure: where it lies on disk and how to read it.
template <typename T>
struct FieldCase {
    const char* name;
    size_t offset;
    size_t width;
    // Widens fields of different sizes to one type, so a single table can hold them all.
    std::function<uint64_t(const T&)> value;
};

// Decodes the offset pattern and checks that every field came from its offset.
template <typename T>
void expectFieldsAtTheirOffsets(const T& decoded, const std::vector<FieldCase<T>>& fields) {
    for (const auto& f : fields) {
        // The expected number is computed from offset and width, so a table row needs no literal
        // value. The field name in the message tells which row failed.
        EXPECT_EQ(f.value(decoded), patternValue(f.offset, f.width)) << f.name;
    }
}

// --- Partition map entry ------------------------------------------------------

Bytes mapPattern() {
    // The loader refuses any other signature, so the first two pattern bytes give way to 'P' and
    // 'M'. That is why the signature is checked by itself and is missing from the field table.
    Bytes b = offsetPattern(512);
    b[0] = 'P';
    b[1] = 'M';
    return b;
}

TEST(HFSSerializationPartitionMap, DecodesEveryFieldFromItsOffsetAndEncodesTheSameBytes) {
    const Bytes source = mapPattern();
    dpme map{};
    ASSERT_TRUE(HFSSerialization::loadPartitionMap(map, source));
    EXPECT_EQ(map.signature, 0x504D);
    const std::vector<FieldCase<dpme>> fields = {
        {"signaturePad", 2, 2, [](const dpme& m) { return m.signaturePad; }},
        {"mapBlockCount", 4, 4, [](const dpme& m) { return m.mapBlockCount; }},
        {"physicalStartBlock", 8, 4, [](const dpme& m) { return m.physicalStartBlock; }},
        {"partitionBlockCount", 12, 4, [](const dpme& m) { return m.partitionBlockCount; }},
        {"partitionName[0]", 16, 1, [](const dpme& m) { return uint8_t(m.partitionName[0]); }},
        {"partitionType[31]", 79, 1, [](const dpme& m) { return uint8_t(m.partitionType[31]); }},
        {"logicalDataStart", 80, 4, [](const dpme& m) { return m.logicalDataStart; }},
        {"bootLoadAddress2", 104, 4, [](const dpme& m) { return m.bootLoadAddress2; }},
        {"bootChecksum", 116, 4, [](const dpme& m) { return m.bootChecksum; }},
        {"processorType[15]", 135, 1, [](const dpme& m) { return m.processorType[15]; }},
    };
    expectFieldsAtTheirOffsets(map, fields);
    // The padding words keep the disk byte order: their memory bytes are the disk bytes.
    EXPECT_EQ(0, std::memcmp(map.padding1, source.data() + 136, 128));
    // The two paddings run from 136 to 264 and from 264 to 512, so together they cover the rest of
    // the sector after processorType.
    EXPECT_EQ(0, std::memcmp(map.padding2, source.data() + 264, 248));
    // The table samples only some fields. Equality of all 512 bytes covers the others, including
    // the inner characters of the names.
    EXPECT_EQ(HFSSerialization::dataFromPartitionMap(map), source);
}

TEST(HFSSerializationPartitionMap, KeepsAllTypeBytesAfterTheTerminator) {
    Bytes source = mapPattern();
    // The literal has 31 characters counting the inner zero, and its terminator makes 32, the
    // exact size of the type field at offset 48.
    const char type[] = "Apple_HFS\0junk after the zero!!";
    std::memcpy(source.data() + 48, type, 32);
    dpme map{};
    ASSERT_TRUE(HFSSerialization::loadPartitionMap(map, source));
    // A copy that stopped at the first zero, as string functions do, would lose the bytes after
    // "Apple_HFS" and change the entry when it is written back.
    EXPECT_EQ(0, std::memcmp(map.partitionType, type, 32));
    EXPECT_EQ(HFSSerialization::dataFromPartitionMap(map), source);
}

TEST(HFSSerializationPartitionMap, RefusesShortDataAndAWrongSignature) {
    Error error;
    // Starts from a non-zero fill so that a partial load would show against the copy kept in
    // before.
    dpme map = test::filledWith<dpme>(0xAB);
    const dpme before = map;
    Bytes source = mapPattern();
    EXPECT_FALSE(HFSSerialization::loadPartitionMap(map, source.data(), 511, &error));
    EXPECT_EQ(error.description, QWLocalizedText("UNEXPECTED_EOF"));
    // Length is checked before anything is stored, so short data leaves the whole target as it
    // was.
    EXPECT_TRUE(test::sameBytes(map, before));

    // The right letters in the wrong order, 0x4D50, which a comparison in the wrong byte order
    // would accept.
    source[0] = 'M';
    source[1] = 'P';
    EXPECT_FALSE(HFSSerialization::loadPartitionMap(map, source, &error));
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.description, QWLocalizedText("NOT_HFS"));
    // A wrong signature gives a weaker promise than short data: callers may not assume that the
    // whole target is unchanged. The check looks at the field right after the signature.
    EXPECT_EQ(map.signaturePad, before.signaturePad);  // only the signature was touched
    // A null pointer must fail even though the stated length is sufficient, and with no Error
    // given.
    EXPECT_FALSE(HFSSerialization::loadPartitionMap(map, nullptr, 512));
}

// --- Master directory block ---------------------------------------------------

const std::vector<FieldCase<HFSMasterDirectoryBlock>>& mdbFields() {
    using M = HFSMasterDirectoryBlock;
    // The static table is built on the first call and lives until the program ends, so the
    // returned reference stays valid.
    static const std::vector<FieldCase<M>> fields = {
        {"drSigWord", 0, 2, [](const M& m) { return m.drSigWord; }},
        {"drCrDate", 2, 4, [](const M& m) { return m.drCrDate; }},
        {"drLsMod", 6, 4, [](const M& m) { return m.drLsMod; }},
        {"drAtrb", 10, 2, [](const M& m) { return m.drAtrb; }},
        {"drNmFls", 12, 2, [](const M& m) { return m.drNmFls; }},
        {"drVBMSt", 14, 2, [](const M& m) { return m.drVBMSt; }},
        {"drAllocPtr", 16, 2, [](const M& m) { return m.drAllocPtr; }},
        {"drNmAlBlks", 18, 2, [](const M& m) { return m.drNmAlBlks; }},
        {"drAlBlkSiz", 20, 4, [](const M& m) { return m.drAlBlkSiz; }},
        {"drClpSiz", 24, 4, [](const M& m) { return m.drClpSiz; }},
        {"drAlBlSt", 28, 2, [](const M& m) { return m.drAlBlSt; }},
        {"drNxtCNID", 30, 4, [](const M& m) { return m.drNxtCNID; }},
        {"drFreeBks", 34, 2, [](const M& m) { return m.drFreeBks; }},
        {"drVN[0]", 36, 1, [](const M& m) { return m.drVN[0]; }},
        {"drVN[27]", 63, 1, [](const M& m) { return m.drVN[27]; }},
        {"drVolBkUp", 64, 4, [](const M& m) { return m.drVolBkUp; }},
        {"drVSeqNum", 68, 2, [](const M& m) { return m.drVSeqNum; }},
        {"drWrCnt", 70, 4, [](const M& m) { return m.drWrCnt; }},
        {"drXTClpSiz", 74, 4, [](const M& m) { return m.drXTClpSiz; }},
        {"drCTClpSiz", 78, 4, [](const M& m) { return m.drCTClpSiz; }},
        {"drNmRtDirs", 82, 2, [](const M& m) { return m.drNmRtDirs; }},
        {"drFilCnt", 84, 4, [](const M& m) { return m.drFilCnt; }},
        {"drDirCnt", 88, 4, [](const M& m) { return m.drDirCnt; }},
        {"drFndrInfo[0]", 92, 4, [](const M& m) { return m.drFndrInfo[0]; }},
        {"drFndrInfo[7]", 120, 4, [](const M& m) { return m.drFndrInfo[7]; }},
        {"drEmbedSigWord", 124, 2, [](const M& m) { return m.drEmbedSigWord; }},
        {"drEmbedExtent.startBlock", 126, 2, [](const M& m) { return m.drEmbedExtent.startBlock; }},
        {"drEmbedExtent.blockCount", 128, 2, [](const M& m) { return m.drEmbedExtent.blockCount; }},
        {"drXTFlSize", 130, 4, [](const M& m) { return m.drXTFlSize; }},
        {"drXTExtRec[0].startBlock", 134, 2, [](const M& m) { return m.drXTExtRec[0].startBlock; }},
        {"drXTExtRec[2].blockCount", 144, 2, [](const M& m) { return m.drXTExtRec[2].blockCount; }},
        {"drCTFlSize", 146, 4, [](const M& m) { return m.drCTFlSize; }},
        {"drCTExtRec[0].startBlock", 150, 2, [](const M& m) { return m.drCTExtRec[0].startBlock; }},
        {"drCTExtRec[1].blockCount", 156, 2, [](const M& m) { return m.drCTExtRec[1].blockCount; }},
        {"drCTExtRec[2].blockCount", 160, 2, [](const M& m) { return m.drCTExtRec[2].blockCount; }},
    };
    return fields;
}

TEST(HFSSerializationMDB, DecodesEveryFieldFromItsOffset) {
    const Bytes source = offsetPattern(512);
    HFSMasterDirectoryBlock mdb{};
    ASSERT_TRUE(HFSSerialization::loadMDB(mdb, source));
    // Many MDB fields follow a 2-byte field at an offset that is not a multiple of 4, such as
    // drCrDate at 2 and drNxtCNID at 30. Reading the sector straight into a naturally aligned
    // struct would misplace them.
    expectFieldsAtTheirOffsets(mdb, mdbFields());
}

TEST(HFSSerializationMDB, EncodesOneSectorThatDecodesToTheSameBlock) {
    // Uses exactly the 162 bytes that the fields occupy, so the encoded sector can be compared
    // with the source without a tail to account for.
    Bytes source = offsetPattern(162);
    HFSMasterDirectoryBlock mdb{};
    ASSERT_TRUE(HFSSerialization::loadMDB(mdb, source));
    const Bytes sector = HFSSerialization::dataFromMDB(mdb);
    ASSERT_EQ(sector.size(), 512u);
    EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 162), source);
    // The encoder fills the sector up to 512 bytes, and the 512 - 162 = 350 bytes after the fields
    // must be zero.
    EXPECT_EQ(Bytes(sector.begin() + 162, sector.end()), Bytes(350, 0));
    HFSMasterDirectoryBlock again{};
    ASSERT_TRUE(HFSSerialization::loadMDB(again, sector));
    EXPECT_TRUE(test::sameBytes(mdb, again));
}

TEST(HFSSerializationMDB, LengthBoundaryIs162AndLaterBytesAreIgnored) {
    Bytes source = offsetPattern(512);
    HFSMasterDirectoryBlock mdb = test::filledWith<HFSMasterDirectoryBlock>(0xAB);
    const HFSMasterDirectoryBlock before = mdb;
    Error error;
    EXPECT_FALSE(HFSSerialization::loadMDB(mdb, source.data(), 161, &error));
    // The MDB loader reports short data as INVALID_DATA, while the other fixed-size loaders use
    // UNEXPECTED_EOF. Code that tells errors apart by description depends on this.
    EXPECT_EQ(error.description, QWLocalizedText("INVALID_DATA"));
    EXPECT_TRUE(test::sameBytes(mdb, before));

    HFSMasterDirectoryBlock exact{};
    HFSMasterDirectoryBlock full{};
    ASSERT_TRUE(HFSSerialization::loadMDB(exact, source.data(), 162));
    ASSERT_TRUE(HFSSerialization::loadMDB(full, source.data(), 512));
    // Both loads read the same source, one ending at the last field and one with 350 bytes more,
    // so a difference could only come from those later bytes.
    EXPECT_TRUE(test::sameBytes(exact, full));
}

TEST(HFSSerializationMDB, VolumeNameAndExtentRecordGoldenBytes) {
    // All other bytes are zero, drSigWord included, and the load still succeeds. The loader does
    // not check the signature, so that is left to its caller.
    Bytes source(162, 0);
    const Bytes name = hexBytes("04 44 69 73 6B");  // length 4, "Disk"
    std::copy(name.begin(), name.end(), source.begin() + 36);
    // Each extent is a 16-bit start and a 16-bit count, three of them in 12 bytes. Read as 32-bit
    // numbers, the first four bytes would give a start of 3 instead of a count of 3.
    const Bytes extents = hexBytes("00 00 00 03 00 00 00 00 00 00 00 00");  // start 0, count 3
    std::copy(extents.begin(), extents.end(), source.begin() + 134);
    HFSMasterDirectoryBlock mdb{};
    ASSERT_TRUE(HFSSerialization::loadMDB(mdb, source));
    EXPECT_EQ(Bytes(mdb.drVN, mdb.drVN + 5), name);
    EXPECT_EQ(mdb.drXTExtRec[0].startBlock, 0);
    EXPECT_EQ(mdb.drXTExtRec[0].blockCount, 3);
    // The other two extents must come out as zero, which shows that the count of 3 was not stored
    // in a neighbouring entry.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(mdb.drXTExtRec[i].startBlock, 0);
        EXPECT_EQ(mdb.drXTExtRec[i].blockCount, 0);
    }
}

// --- Node descriptor and header record ----------------------------------------

TEST(HFSSerializationBTree, NodeDescriptorGoldenBytes) {
    // The groups are the next link, the previous link, the kind, the height, the record count and
    // two reserved bytes: 4 + 4 + 1 + 1 + 2 + 2 = 14.
    const Bytes source = hexBytes("00 00 00 05  00 00 00 03  FF  01  00 0C  00 00");
    BTNodeDescriptor d{};
    ASSERT_TRUE(HFSSerialization::loadNodeDescriptor(d, source));
    EXPECT_EQ(d.fLink, 5u);
    EXPECT_EQ(d.bLink, 3u);
    // The byte 0xFF has to compare equal to the constant, so the signedness of the kind field
    // matters: as a signed byte it is -1, as an unsigned one 255.
    EXPECT_EQ(d.kind, kBTLeafNode);
    EXPECT_EQ(d.height, 1);
    EXPECT_EQ(d.numRecords, 12);
    EXPECT_EQ(HFSSerialization::dataFromNodeDescriptor(d), source);

    Bytes header = source;
    // Byte 8 is the kind. The descriptor from the first load is reused, so the second load must
    // overwrite the old leaf value.
    header[8] = 0x01;
    ASSERT_TRUE(HFSSerialization::loadNodeDescriptor(d, header));
    EXPECT_EQ(d.kind, kBTHeaderNode);
}

TEST(HFSSerializationBTree, NodeDescriptorDecodesFromTheFirst14BytesOfANode) {
    // A caller can pass a whole node without cutting it first. Encoding gives back just the 14
    // descriptor bytes, the reserved pair among them.
    Bytes node = offsetPattern(512);
    BTNodeDescriptor d{};
    ASSERT_TRUE(HFSSerialization::loadNodeDescriptor(d, node));
    EXPECT_EQ(HFSSerialization::dataFromNodeDescriptor(d), Bytes(node.begin(), node.begin() + 14));
}

TEST(HFSSerializationBTree, HeaderRecordFieldsRoundTrip) {
    // The size follows from the last field: sixteen 4-byte reserved words start at 42, and 42 + 64
    // = 106.
    const Bytes source = offsetPattern(106);
    BTHeaderRec h{};
    ASSERT_TRUE(HFSSerialization::loadBTreeHeader(h, source));
    const std::vector<FieldCase<BTHeaderRec>> fields = {
        {"treeDepth", 0, 2, [](const BTHeaderRec& r) { return r.treeDepth; }},
        {"rootNode", 2, 4, [](const BTHeaderRec& r) { return r.rootNode; }},
        {"leafRecords", 6, 4, [](const BTHeaderRec& r) { return r.leafRecords; }},
        {"firstLeafNode", 10, 4, [](const BTHeaderRec& r) { return r.firstLeafNode; }},
        {"lastLeafNode", 14, 4, [](const BTHeaderRec& r) { return r.lastLeafNode; }},
        {"nodeSize", 18, 2, [](const BTHeaderRec& r) { return r.nodeSize; }},
        {"maxKeyLength", 20, 2, [](const BTHeaderRec& r) { return r.maxKeyLength; }},
        {"totalNodes", 22, 4, [](const BTHeaderRec& r) { return r.totalNodes; }},
        {"freeNodes", 26, 4, [](const BTHeaderRec& r) { return r.freeNodes; }},
        {"reserved1", 30, 2, [](const BTHeaderRec& r) { return r.reserved1; }},
        {"clumpSize", 32, 4, [](const BTHeaderRec& r) { return r.clumpSize; }},
        {"btreeType", 36, 1, [](const BTHeaderRec& r) { return r.btreeType; }},
        {"keyCompareType", 37, 1, [](const BTHeaderRec& r) { return r.keyCompareType; }},
        {"attributes", 38, 4, [](const BTHeaderRec& r) { return r.attributes; }},
        {"reserved3[0]", 42, 4, [](const BTHeaderRec& r) { return r.reserved3[0]; }},
        {"reserved3[15]", 102, 4, [](const BTHeaderRec& r) { return r.reserved3[15]; }},
    };
    expectFieldsAtTheirOffsets(h, fields);
    // Reserved words have to survive decoding and encoding as well; an encoder that zeroed them
    // would fail here.
    EXPECT_EQ(HFSSerialization::dataFromBTreeHeader(h), source);
}

TEST(HFSSerializationBTree, HeaderRecordNodeSizeAndMaxKeyLengthGoldenBytes) {
    Bytes source(106, 0);
    // Sets the high byte of the big-endian nodeSize, so 02 00 must be read as 512; in the opposite
    // byte order it would be 2.
    source[18] = 0x02;
    BTHeaderRec h{};
    ASSERT_TRUE(HFSSerialization::loadBTreeHeader(h, source));
    EXPECT_EQ(h.nodeSize, 512);
    // Changes a decoded field and encodes again, to show that the output comes from the struct and
    // not from the source. 37 is 0x25, stored after a zero high byte.
    h.maxKeyLength = 37;
    const Bytes encoded = HFSSerialization::dataFromBTreeHeader(h);
    ASSERT_EQ(encoded.size(), 106u);
    EXPECT_EQ(encoded[20], 0x00);
    EXPECT_EQ(encoded[21], 0x25);
}

// --- Length boundaries of every fixed-size loader -----------------------------

struct BoundaryCase {
    const char* name;
    // The smallest length that loads. The test tries one byte less, exactly this many and more.
    size_t needed;
    // The key of the localized text expected for short data. It is kept per case because the MDB
    // differs from the rest.
    const char* key;
    // Loads from `length` bytes; reports whether the target stayed untouched on failure.
    std::function<bool(const uint8_t*, uint64_t, Error*, bool* untouched)> load;
};

// Wraps a loader for one struct type in a signature that does not mention the type, so that
// loaders for different structs fit in one BoundaryCase table. The caller names T, and the
// loader's type is deduced.
template <typename T, typename Loader>
auto boundaryLoader(Loader loader) {
    // Captures the loader by value because the returned function outlives the parameter it was
    // made from.
    return [loader](const uint8_t* bytes, uint64_t length, Error* error, bool* untouched) {
        // Every call gets a new filled target, so an earlier successful load cannot affect the
        // untouched result of a later one.
        T target = test::filledWith<T>(0xAB);
        const T before = target;
        const bool ok = loader(target, bytes, length, error);
        *untouched = test::sameBytes(target, before);
        return ok;
    };
}

class HFSSerializationBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// Holds all loaders to one contract: short input fails with the same domain and code and changes
// nothing, while exact and longer input succeed.
TEST_P(HFSSerializationBoundary, OneByteShortFailsAndLeavesTheTargetAlone) {
    const BoundaryCase& c = GetParam();
    // The partition map loader also checks its signature, so the shared source must begin with 'P'
    // and 'M'. The other loaders accept those same bytes, so the catalog record loaders do not
    // refuse an unexpected record type.
    Bytes source = mapPattern();
    // Extends the source with zeros past the largest needed size, 512, so the last check gives
    // every loader more bytes than it uses.
    source.resize(600);
    bool untouched = false;
    Error error;
    // The source really holds more bytes than the length passed in, so the refusal must come from
    // the length argument.
    EXPECT_FALSE(c.load(source.data(), c.needed - 1, &error, &untouched));
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.description, QWLocalizedText(c.key));
    EXPECT_TRUE(untouched);
    // Covers two edges at once: a length of zero and a caller that passes no Error.
    EXPECT_FALSE(c.load(source.data(), 0, nullptr, &untouched));  // no slot, no crash
    EXPECT_TRUE(c.load(source.data(), c.needed, &error, &untouched));
    EXPECT_TRUE(c.load(source.data(), source.size(), &error, &untouched));
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, HFSSerializationBoundary,
    ::testing::Values(
        BoundaryCase{"PartitionMap", 512, "UNEXPECTED_EOF", boundaryLoader<dpme>([](auto& t, auto b, auto n, auto e) {
                         // The generic lambda selects the overload that takes a pointer and a
                         // length; a function name alone would be ambiguous among the overloads.
                         return HFSSerialization::loadPartitionMap(t, b, n, e);
                     })},
        BoundaryCase{"MDB", 162, "INVALID_DATA", boundaryLoader<HFSMasterDirectoryBlock>([](auto& t, auto b, auto n, auto e) {
                         // The last MDB field in the table above lies at 160 and is 2 bytes wide,
                         // which gives 162.
                         return HFSSerialization::loadMDB(t, b, n, e);
                     })},
        BoundaryCase{"BTreeHeader", 106, "UNEXPECTED_EOF", boundaryLoader<BTHeaderRec>([](auto& t, auto b, auto n, auto e) {
                         return HFSSerialization::loadBTreeHeader(t, b, n, e);
                     })},
        BoundaryCase{"NodeDescriptor", 14, "UNEXPECTED_EOF", boundaryLoader<BTNodeDescriptor>([](auto& t, auto b, auto n, auto e) {
                         return HFSSerialization::loadNodeDescriptor(t, b, n, e);
                     })},
        BoundaryCase{"FolderRecord", 70, "UNEXPECTED_EOF", boundaryLoader<HFSCatalogFolder>([](auto& t, auto b, auto n, auto e) {
                         return HFSSerialization::loadFolderRecord(t, b, n, e);
                     })},
        BoundaryCase{"FileRecord", 102, "UNEXPECTED_EOF", boundaryLoader<HFSCatalogFile>([](auto& t, auto b, auto n, auto e) {
                         return HFSSerialization::loadFileRecord(t, b, n, e);
                     })},
        BoundaryCase{"ThreadRecord", 46, "UNEXPECTED_EOF", boundaryLoader<HFSCatalogThread>([](auto& t, auto b, auto n, auto e) {
                         return HFSSerialization::loadThreadRecord(t, b, n, e);
                     })},
        BoundaryCase{"ExtentKey", 8, "UNEXPECTED_EOF", boundaryLoader<HFSExtentKey>([](auto& t, auto b, auto n, auto e) {
                         // Here the pointer and length are joined into a span for the loader. For
                         // the zero-length check, that is an empty span.
                         return HFSSerialization::loadExtentKey(t, std::span<const uint8_t>(b, n), e);
                     })},
        BoundaryCase{"ExtentRecord", 12, "UNEXPECTED_EOF", boundaryLoader<HFSExtentRecord>([](auto& t, auto b, auto n, auto e) {
                         // Three extents of 4 bytes each make 12, the same layout as the extent
                         // records inside the MDB at 134 and 150.
                         return HFSSerialization::loadExtentRecord(t, std::span<const uint8_t>(b, n), e);
                     })}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs
