// In-memory forms of the on-disk HFS structures.
//
// Each structure has the on-disk fields in their on-disk order and widths, with
// numbers in host byte order; HFSSerialization converts them from and to the
// big-endian disk form field by field. HFS puts 32-bit fields at 16-bit
// boundaries (the MDB, the catalog key, the record bodies), so every 32-bit
// field of a structure that holds one is marked HFS_UNALIGNED and the
// structures have 2-byte alignment: sizeof and every offsetof then equal the
// disk layout. The compiler knows these fields may be misaligned. Reading and
// assigning them is ordinary, and they bind to const references through a
// temporary (gtest's EXPECT_EQ works), but binding one to a non-const
// reference is a compile error instead of a misaligned access: hand such
// fields to forwarding functions (fmt::format) as copies, `uint32_t{x}`.
// (`#pragma pack(2)` would bind references to misaligned fields silently.)
//
// Nothing here performs I/O or validates anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Lowers one field's alignment to 1 without touching its neighbours.
#define HFS_UNALIGNED __attribute__((packed))

namespace hfs {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

inline constexpr uint64_t kHFSSectorSize = 512;
inline constexpr uint16_t kHFSSigWord = 0x4244;           // "BD"
inline constexpr uint16_t kHFSPartitionMapSignature = 0x504D;  // "PM"
inline constexpr uint64_t kHFSMDBOffset = 1024;           // byte offset of the MDB in a volume

// Catalog node IDs with a fixed meaning.
inline constexpr uint32_t kHFSRootParentID = 1;
inline constexpr uint32_t kHFSRootFolderID = 2;
inline constexpr uint32_t kHFSExtentsFileID = 3;
inline constexpr uint32_t kHFSCatalogFileID = 4;
inline constexpr uint32_t kHFSFirstGeneratedCNID = 17;

// Tree IDs: the CNID of the tree's file.
inline constexpr uint64_t kHFSExtentsTreeID = 3;
inline constexpr uint64_t kHFSCatalogTreeID = 4;

// Node kinds (BTNodeDescriptor::kind).
inline constexpr int8_t kBTLeafNode = -1;
inline constexpr int8_t kBTIndexNode = 0;
inline constexpr int8_t kBTHeaderNode = 1;
inline constexpr int8_t kBTMapNode = 2;

// Catalog record types: the classic one-byte type followed by a zero byte.
inline constexpr int16_t kHFSFolderRecord = 0x0100;
inline constexpr int16_t kHFSFileRecord = 0x0200;
inline constexpr int16_t kHFSFolderThreadRecord = 0x0300;
inline constexpr int16_t kHFSFileThreadRecord = 0x0400;

// HFSCatalogFile::flags bits.
inline constexpr uint8_t kHFSFileLockedMask = 0x01;
inline constexpr uint8_t kHFSThreadExistsMask = 0x02;

// Encoded sizes.
inline constexpr uint64_t kHFSPartitionMapEntrySize = 512;
inline constexpr uint64_t kHFSMDBSize = 162;
inline constexpr uint64_t kBTNodeDescriptorSize = 14;
inline constexpr uint64_t kBTHeaderRecSize = 106;
inline constexpr uint64_t kHFSCatalogFolderSize = 70;
inline constexpr uint64_t kHFSCatalogFileSize = 102;
inline constexpr uint64_t kHFSCatalogThreadSize = 46;
inline constexpr uint64_t kHFSExtentKeySize = 8;
inline constexpr uint64_t kHFSExtentRecordSize = 12;

// Every B-tree this system builds has 512-byte nodes; index keys are always
// 37 key bytes (38 with the length byte), whatever the name's length.
inline constexpr uint16_t kHFSNodeSize = 512;
inline constexpr uint8_t kHFSCatalogIndexKeyLength = 37;
inline constexpr uint8_t kHFSCatalogKeyMinimumLength = 6;  // leaf key: 6 + name length
inline constexpr uint8_t kHFSExtentKeyLength = 7;

// Name buffers: a length byte and up to 31 (catalog) or 27 (volume) bytes.
inline constexpr size_t kHFSNameBufferSize = 32;
inline constexpr size_t kHFSVolumeNameBufferSize = 28;
inline constexpr size_t kHFSMaxNameLength = 31;
inline constexpr size_t kHFSMaxVolumeNameLength = 27;

// ---------------------------------------------------------------------------
// Extents
// ---------------------------------------------------------------------------

// HFSExtentDescriptor, 4 bytes.
//   0  u16  startBlock   first allocation block of the extent
//   2  u16  blockCount   allocation blocks in the extent (0 = unused)
struct HFSExtentDescriptor {
    uint16_t startBlock;
    uint16_t blockCount;
};
static_assert(sizeof(HFSExtentDescriptor) == 4);

// An extent record: the first three extents of a fork, in file order (12 bytes).
using HFSExtentRecord = std::array<HFSExtentDescriptor, 3>;
static_assert(sizeof(HFSExtentRecord) == 12);

// HFSExtentKey, 8 bytes: the key of an extents-overflow record.
//   0  u8   keyLength    7 for a full key
//   1  u8   forkType     0x00 data fork, 0xFF resource fork
//   2  u32  fileID       CNID of the file
//   6  u16  startBlock   first file allocation block the record covers
struct HFSExtentKey {
    uint8_t keyLength;
    uint8_t forkType;
    uint32_t fileID HFS_UNALIGNED;
    uint16_t startBlock;
};
static_assert(sizeof(HFSExtentKey) == 8);
static_assert(offsetof(HFSExtentKey, fileID) == 2);

// ---------------------------------------------------------------------------
// Apple partition map entry
// ---------------------------------------------------------------------------

// dpme, 512 bytes. Entry 1 of a map lies at byte 512 of the image, entry 2 at
// 1024, and so on.
//     0  u16       signature            0x504D "PM"
//     2  u16       signaturePad
//     4  u32       mapBlockCount        entries in the map
//     8  u32       physicalStartBlock   first 512-byte block of the partition
//    12  u32       partitionBlockCount  partition size in 512-byte blocks
//    16  char[32]  partitionName        zero-terminated
//    48  char[32]  partitionType        zero-terminated; "Apple_HFS"
//    80  u32 x 10  logicalDataStart ... bootChecksum (not interpreted)
//   120  u8[16]    processorType        zero-terminated
//   136  u32[32]   padding1             kept in disk byte order
//   264  u32[62]   padding2             kept in disk byte order
struct dpme {
    uint16_t signature;
    uint16_t signaturePad;
    uint32_t mapBlockCount;
    uint32_t physicalStartBlock;
    uint32_t partitionBlockCount;
    char partitionName[32];
    char partitionType[32];
    uint32_t logicalDataStart;
    uint32_t dataBlockCount;
    uint32_t partitionStatus;
    uint32_t bootCodeStart;
    uint32_t bootCodeSize;
    uint32_t bootLoadAddress;
    uint32_t bootLoadAddress2;
    uint32_t bootEntryPoint;
    uint32_t bootEntryPoint2;
    uint32_t bootChecksum;
    uint8_t processorType[16];
    uint32_t padding1[32];
    uint32_t padding2[62];
};
static_assert(sizeof(dpme) == 512);  // naturally aligned: no field needs marking
static_assert(offsetof(dpme, partitionType) == 48);
static_assert(offsetof(dpme, logicalDataStart) == 80);
static_assert(offsetof(dpme, processorType) == 120);
static_assert(offsetof(dpme, padding1) == 136);
static_assert(offsetof(dpme, padding2) == 264);

// ---------------------------------------------------------------------------
// Master directory block
// ---------------------------------------------------------------------------

// HFSMasterDirectoryBlock, 162 bytes at byte 1024 of the volume; the alternate
// copy lies in the volume's second-to-last sector.
//     0  u16   drSigWord       0x4244
//     2  u32   drCrDate        creation date (HFS date)
//     6  u32   drLsMod         last modification date
//    10  u16   drAtrb          volume attributes
//    12  u16   drNmFls         files in the root folder
//    14  u16   drVBMSt         first sector of the volume bitmap
//    16  u16   drAllocPtr      allocation search start
//    18  u16   drNmAlBlks      allocation blocks
//    20  u32   drAlBlkSiz      allocation block size in bytes
//    24  u32   drClpSiz        default clump size
//    28  u16   drAlBlSt        sector of allocation block 0
//    30  u32   drNxtCNID       next unused CNID
//    34  u16   drFreeBks       unused allocation blocks
//    36  u8[28] drVN           volume name, length byte + up to 27 bytes
//    64  u32   drVolBkUp       last backup date
//    68  u16   drVSeqNum       backup sequence number
//    70  u32   drWrCnt         write count
//    74  u32   drXTClpSiz      extents file clump size
//    78  u32   drCTClpSiz      catalog file clump size
//    82  u16   drNmRtDirs      folders in the root folder
//    84  u32   drFilCnt        files on the volume
//    88  u32   drDirCnt        folders on the volume
//    92  u32[8] drFndrInfo     Finder information
//   124  u16   drEmbedSigWord  embedded volume signature
//   126  ext   drEmbedExtent   embedded volume location
//   130  u32   drXTFlSize      extents file size
//   134  rec   drXTExtRec      extents file's first extent record
//   146  u32   drCTFlSize      catalog file size
//   150  rec   drCTExtRec      catalog file's first extent record
struct HFSMasterDirectoryBlock {
    uint16_t drSigWord;
    uint32_t drCrDate HFS_UNALIGNED;
    uint32_t drLsMod HFS_UNALIGNED;
    uint16_t drAtrb;
    uint16_t drNmFls;
    uint16_t drVBMSt;
    uint16_t drAllocPtr;
    uint16_t drNmAlBlks;
    uint32_t drAlBlkSiz HFS_UNALIGNED;
    uint32_t drClpSiz HFS_UNALIGNED;
    uint16_t drAlBlSt;
    uint32_t drNxtCNID HFS_UNALIGNED;
    uint16_t drFreeBks;
    uint8_t drVN[28];
    uint32_t drVolBkUp HFS_UNALIGNED;
    uint16_t drVSeqNum;
    uint32_t drWrCnt HFS_UNALIGNED;
    uint32_t drXTClpSiz HFS_UNALIGNED;
    uint32_t drCTClpSiz HFS_UNALIGNED;
    uint16_t drNmRtDirs;
    uint32_t drFilCnt HFS_UNALIGNED;
    uint32_t drDirCnt HFS_UNALIGNED;
    uint32_t drFndrInfo[8] HFS_UNALIGNED;
    uint16_t drEmbedSigWord;
    HFSExtentDescriptor drEmbedExtent;
    uint32_t drXTFlSize HFS_UNALIGNED;
    HFSExtentRecord drXTExtRec;
    uint32_t drCTFlSize HFS_UNALIGNED;
    HFSExtentRecord drCTExtRec;
};
static_assert(sizeof(HFSMasterDirectoryBlock) == 162);
static_assert(offsetof(HFSMasterDirectoryBlock, drNxtCNID) == 30);
static_assert(offsetof(HFSMasterDirectoryBlock, drVN) == 36);
static_assert(offsetof(HFSMasterDirectoryBlock, drVolBkUp) == 64);
static_assert(offsetof(HFSMasterDirectoryBlock, drFndrInfo) == 92);
static_assert(offsetof(HFSMasterDirectoryBlock, drEmbedExtent) == 126);
static_assert(offsetof(HFSMasterDirectoryBlock, drXTExtRec) == 134);
static_assert(offsetof(HFSMasterDirectoryBlock, drCTFlSize) == 146);
static_assert(offsetof(HFSMasterDirectoryBlock, drCTExtRec) == 150);
static_assert(alignof(HFSMasterDirectoryBlock) == 2);

// ---------------------------------------------------------------------------
// B-tree node descriptor and header record
// ---------------------------------------------------------------------------

// BTNodeDescriptor, 14 bytes at the start of every node.
//    0  u32  fLink       next node of the same kind and level (0 = none)
//    4  u32  bLink       previous node (0 = none)
//    8  s8   kind        -1 leaf, 0 index, 1 header, 2 map
//    9  u8   height      1 for leaves, +1 per index level; 0 header and map
//   10  u16  numRecords
//   12  u16  reserved
struct BTNodeDescriptor {
    uint32_t fLink HFS_UNALIGNED;
    uint32_t bLink HFS_UNALIGNED;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};
static_assert(sizeof(BTNodeDescriptor) == 14);

// BTHeaderRec, 106 bytes: record 0 of the header node, at node byte 14.
//    0  u16     treeDepth       levels (0 for an empty tree)
//    2  u32     rootNode        root node number (0 for an empty tree)
//    6  u32     leafRecords     records in all leaves
//   10  u32     firstLeafNode
//   14  u32     lastLeafNode
//   18  u16     nodeSize        bytes per node
//   20  u16     maxKeyLength    largest key length byte allowed
//   22  u32     totalNodes
//   26  u32     freeNodes
//   30  u16     reserved1
//   32  u32     clumpSize
//   36  u8      btreeType
//   37  u8      keyCompareType
//   38  u32     attributes
//   42  u32[16] reserved3
struct BTHeaderRec {
    uint16_t treeDepth;
    uint32_t rootNode HFS_UNALIGNED;
    uint32_t leafRecords HFS_UNALIGNED;
    uint32_t firstLeafNode HFS_UNALIGNED;
    uint32_t lastLeafNode HFS_UNALIGNED;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes HFS_UNALIGNED;
    uint32_t freeNodes HFS_UNALIGNED;
    uint16_t reserved1;
    uint32_t clumpSize HFS_UNALIGNED;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes HFS_UNALIGNED;
    uint32_t reserved3[16] HFS_UNALIGNED;
};
static_assert(sizeof(BTHeaderRec) == 106);
static_assert(offsetof(BTHeaderRec, nodeSize) == 18);
static_assert(offsetof(BTHeaderRec, clumpSize) == 32);
static_assert(offsetof(BTHeaderRec, reserved3) == 42);

// Fixed layout of the header node: records at 14 (header), 120 (user data,
// 128 bytes) and 248 (map record, nodeSize - 256 bytes).
inline constexpr uint16_t kBTHeaderRecordOffset = 14;
inline constexpr uint16_t kBTUserDataRecordOffset = 120;
inline constexpr uint16_t kBTHeaderMapRecordOffset = 248;
inline constexpr uint16_t kBTUserDataRecordSize = 128;
// The allocation map's records: the header node's from byte 248 to its
// offset table of 4 entries (N - 256 bytes), a map node's from byte 14 to 6
// bytes before its end (N - 20 bytes: two offsets and 2 spare bytes), as
// every build and every edit writes them.
constexpr uint16_t HFSHeaderMapRecordSize(uint16_t nodeSize) { return static_cast<uint16_t>(nodeSize - 256); }
constexpr uint16_t HFSMapNodeRecordSize(uint16_t nodeSize) { return static_cast<uint16_t>(nodeSize - 20); }

// ---------------------------------------------------------------------------
// Catalog keys and records
// ---------------------------------------------------------------------------

// HFSCatalogKey, 38 bytes in memory. On disk it occupies keyLength + 1 bytes,
// rounded up to even: 38 for an index key, 7 + name length rounded up for a
// leaf key, 2 for an empty key.
//   0  u8      keyLength   key bytes after this one (0 = empty key)
//   1  u8      reserved
//   2  u32     parentID    CNID of the parent folder
//   6  u8[32]  nodeName    length byte (0..31) + Mac OS Roman bytes
struct HFSCatalogKey {
    uint8_t keyLength;
    uint8_t reserved;
    uint32_t parentID HFS_UNALIGNED;
    uint8_t nodeName[32];
};
static_assert(sizeof(HFSCatalogKey) == 38);
static_assert(offsetof(HFSCatalogKey, nodeName) == 6);

// A window rectangle of the Finder.
struct HFSRect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
static_assert(sizeof(HFSRect) == 8);

// A folder's icon position or scroll position (unsigned halves).
struct HFSFolderPoint {
    uint16_t v;
    uint16_t h;
};
static_assert(sizeof(HFSFolderPoint) == 4);

// A file's icon position (signed halves).
struct HFSPoint {
    int16_t v;
    int16_t h;
};
static_assert(sizeof(HFSPoint) == 4);

// DInfo (FndrDirInfo), 16 bytes: the Finder's folder information.
//   0  rect  frRect      window rectangle
//   8  u16   frFlags     Finder flags
//  10  pt    frLocation  icon position (v, h)
//  14  s16   opaque
struct DInfo {
    HFSRect frRect;
    uint16_t frFlags;
    HFSFolderPoint frLocation;
    int16_t opaque;
};
static_assert(sizeof(DInfo) == 16);
using FndrDirInfo = DInfo;

// DXInfo, 16 bytes: the extended folder information (an FndrOpaqueInfo).
//   0  pt   frScroll     window scroll position (v, h)
//   4  u32  frOpenChain  no other use
//   8  u16  frXFlags     extended Finder flags
//  10  u16  frComment    no other use
//  12  s32  frPutAway    put-away folder ID
struct DXInfo {
    HFSFolderPoint frScroll;
    uint32_t frOpenChain HFS_UNALIGNED;
    uint16_t frXFlags;
    uint16_t frComment;
    int32_t frPutAway HFS_UNALIGNED;
};
static_assert(sizeof(DXInfo) == 16);

// FInfo (FndrFileInfo), 16 bytes: the Finder's file information.
//   0  u32  fdType       type code
//   4  u32  fdCreator    creator code
//   8  u16  fdFlags      Finder flags
//  10  pt   fdLocation   icon position (v, h), signed
//  14  s16  opaque
struct FInfo {
    uint32_t fdType HFS_UNALIGNED;
    uint32_t fdCreator HFS_UNALIGNED;
    uint16_t fdFlags;
    HFSPoint fdLocation;
    int16_t opaque;
};
static_assert(sizeof(FInfo) == 16);
using FndrFileInfo = FInfo;

// FXInfo, 16 bytes: the extended file information (an FndrOpaqueInfo).
//   0  u16[4] fdUnused   no other use
//   8  u16    fdXFlags   extended Finder flags
//  10  u16    fdComment  no other use
//  12  s32    fdPutAway  put-away folder ID
struct FXInfo {
    uint16_t fdUnused[4];
    uint16_t fdXFlags;
    uint16_t fdComment;
    int32_t fdPutAway HFS_UNALIGNED;
};
static_assert(sizeof(FXInfo) == 16);

// HFSCatalogFolder, 70 bytes.
//   0  s16    recordType   0x0100
//   2  u16    flags
//   4  u16    valence      items directly in the folder
//   6  u32    folderID
//  10  u32    createDate, 14 modifyDate, 18 backupDate (HFS dates)
//  22  DInfo  userInfo
//  38  DXInfo finderInfo
//  54  u32[4] reserved
struct HFSCatalogFolder {
    int16_t recordType;
    uint16_t flags;
    uint16_t valence;
    uint32_t folderID HFS_UNALIGNED;
    uint32_t createDate HFS_UNALIGNED;
    uint32_t modifyDate HFS_UNALIGNED;
    uint32_t backupDate HFS_UNALIGNED;
    DInfo userInfo;
    DXInfo finderInfo;
    uint32_t reserved[4] HFS_UNALIGNED;
};
static_assert(sizeof(HFSCatalogFolder) == 70);
static_assert(offsetof(HFSCatalogFolder, userInfo) == 22);
static_assert(offsetof(HFSCatalogFolder, finderInfo) == 38);
static_assert(offsetof(HFSCatalogFolder, reserved) == 54);

// HFSCatalogFile, 102 bytes.
//   0  s16    recordType        0x0200
//   2  u8     flags             0x01 locked, 0x02 has a thread record
//   3  s8     fileType
//   4  FInfo  userInfo
//  20  u32    fileID
//  24  u16    dataStartBlock
//  26  s32    dataLogicalSize,  30 dataPhysicalSize
//  34  u16    rsrcStartBlock
//  36  s32    rsrcLogicalSize,  40 rsrcPhysicalSize
//  44  u32    createDate, 48 modifyDate, 52 backupDate
//  56  FXInfo finderInfo
//  72  u16    clumpSize
//  74  rec    dataExtents
//  86  rec    rsrcExtents
//  98  u32    reserved
struct HFSCatalogFile {
    int16_t recordType;
    uint8_t flags;
    int8_t fileType;
    FInfo userInfo;
    uint32_t fileID HFS_UNALIGNED;
    uint16_t dataStartBlock;
    int32_t dataLogicalSize HFS_UNALIGNED;
    int32_t dataPhysicalSize HFS_UNALIGNED;
    uint16_t rsrcStartBlock;
    int32_t rsrcLogicalSize HFS_UNALIGNED;
    int32_t rsrcPhysicalSize HFS_UNALIGNED;
    uint32_t createDate HFS_UNALIGNED;
    uint32_t modifyDate HFS_UNALIGNED;
    uint32_t backupDate HFS_UNALIGNED;
    FXInfo finderInfo;
    uint16_t clumpSize;
    HFSExtentRecord dataExtents;
    HFSExtentRecord rsrcExtents;
    uint32_t reserved HFS_UNALIGNED;
};
static_assert(sizeof(HFSCatalogFile) == 102);
static_assert(offsetof(HFSCatalogFile, fileID) == 20);
static_assert(offsetof(HFSCatalogFile, createDate) == 44);
static_assert(offsetof(HFSCatalogFile, finderInfo) == 56);
static_assert(offsetof(HFSCatalogFile, dataExtents) == 74);
static_assert(offsetof(HFSCatalogFile, rsrcExtents) == 86);
static_assert(offsetof(HFSCatalogFile, reserved) == 98);

// HFSCatalogThread, 46 bytes.
//   0  s16     recordType  0x0300 folder thread, 0x0400 file thread
//   2  s32[2]  reserved
//  10  u32     parentID    parent of the item the thread describes
//  14  u8[32]  nodeName    the item's name, length byte + 31 bytes
struct HFSCatalogThread {
    int16_t recordType;
    int32_t reserved[2] HFS_UNALIGNED;
    uint32_t parentID HFS_UNALIGNED;
    uint8_t nodeName[32];
};
static_assert(sizeof(HFSCatalogThread) == 46);
static_assert(offsetof(HFSCatalogThread, parentID) == 10);
static_assert(offsetof(HFSCatalogThread, nodeName) == 14);

// ---------------------------------------------------------------------------
// UTCDateTime
// ---------------------------------------------------------------------------

// 48.16-bit seconds since 1904-01-01 00:00:00 UTC.
struct UTCDateTime {
    uint16_t highSeconds;
    uint32_t lowSeconds HFS_UNALIGNED;
    uint16_t fraction;  // 1/65536 s
};
static_assert(sizeof(UTCDateTime) == 8);

// Every structure that HFS nests or places at 16-bit boundaries has at most
// 2-byte alignment, so that no member lands misaligned.
static_assert(alignof(HFSExtentDescriptor) == 2 && alignof(HFSExtentRecord) == 2);
static_assert(alignof(HFSExtentKey) <= 2 && alignof(BTNodeDescriptor) <= 2 && alignof(BTHeaderRec) <= 2);
static_assert(alignof(HFSCatalogKey) <= 2 && alignof(HFSCatalogFolder) <= 2);
static_assert(alignof(HFSCatalogFile) <= 2 && alignof(HFSCatalogThread) <= 2);
static_assert(alignof(DInfo) <= 2 && alignof(DXInfo) <= 2 && alignof(FInfo) <= 2 && alignof(FXInfo) <= 2);
static_assert(alignof(UTCDateTime) <= 2);

}  // namespace hfs
