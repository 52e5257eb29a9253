// Partition map entries, the master directory block and extent records.
#include "codec/HFSSerialization.h"
#include "codec/HFSSerializationInternal.h"

namespace hfs {

using codec_internal::byteSpan;
using codec_internal::readExtentRecord;
using codec_internal::writeExtentRecord;

// --- Partition map entry ------------------------------------------------------

bool HFSSerialization::loadPartitionMap(dpme& map, const uint8_t* bytes, uint64_t length,
                                        Error* error) {
    // A null pointer becomes an empty span, so it fails with UNEXPECTED_EOF whatever length says.
    return loadPartitionMap(map, byteSpan(bytes, length), error);
}

// Fills map from the first 512 bytes and ignores the rest. Only the size and the signature are
// checked; block numbers and counts are passed on as found, so the caller must check them against
// the image.
bool HFSSerialization::loadPartitionMap(dpme& map, std::span<const uint8_t> bytes, Error* error) {
    if (bytes.size() < kHFSPartitionMapEntrySize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    // Stored ahead of the test below, so after NOT_HFS map.signature holds the rejected value and
    // the other fields are unchanged.
    map.signature = in.u16(0);
    // These two bytes are kHFSPartitionMapSignature, 0x504D, in disk order.
    if (bytes[0] != 0x50 || bytes[1] != 0x4D) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NOT_HFS");
        return false;
    }
    map.signaturePad = in.u16(2);
    map.mapBlockCount = in.u32(4);
    map.physicalStartBlock = in.u32(8);
    map.partitionBlockCount = in.u32(12);
    // Both text fields are copied at their full 32 bytes and no terminator is added. A name that
    // fills its field has no zero byte, so readers must stop at 32.
    in.bytes(16, map.partitionName, sizeof map.partitionName);
    in.bytes(48, map.partitionType, sizeof map.partitionType);
    map.logicalDataStart = in.u32(80);
    map.dataBlockCount = in.u32(84);
    map.partitionStatus = in.u32(88);
    map.bootCodeStart = in.u32(92);
    map.bootCodeSize = in.u32(96);
    map.bootLoadAddress = in.u32(100);
    map.bootLoadAddress2 = in.u32(104);
    map.bootEntryPoint = in.u32(108);
    map.bootEntryPoint2 = in.u32(112);
    map.bootChecksum = in.u32(116);
    in.bytes(120, map.processorType, sizeof map.processorType);
    // The padding words keep their disk byte order.
    in.bytes(136, map.padding1, sizeof map.padding1);
    // The 62 words run from 264 to 264 + 248 = 512, the end of the entry, which is why the size
    // check asks for all of it.
    in.bytes(264, map.padding2, sizeof map.padding2);
    return true;
}

// Counterpart of loadPartitionMap with the same offsets, so the two must change together. The
// signature is written without a check.
Bytes HFSSerialization::dataFromPartitionMap(const dpme& map, Error* /*error*/) {
    Bytes data(kHFSPartitionMapEntrySize, 0);
    BigEndianWriter out(data);
    out.u16(0, map.signature);
    out.u16(2, map.signaturePad);
    out.u32(4, map.mapBlockCount);
    out.u32(8, map.physicalStartBlock);
    out.u32(12, map.partitionBlockCount);
    out.bytes(16, map.partitionName, sizeof map.partitionName);
    out.bytes(48, map.partitionType, sizeof map.partitionType);
    out.u32(80, map.logicalDataStart);
    out.u32(84, map.dataBlockCount);
    out.u32(88, map.partitionStatus);
    out.u32(92, map.bootCodeStart);
    out.u32(96, map.bootCodeSize);
    out.u32(100, map.bootLoadAddress);
    out.u32(104, map.bootLoadAddress2);
    out.u32(108, map.bootEntryPoint);
    out.u32(112, map.bootEntryPoint2);
    out.u32(116, map.bootChecksum);
    out.bytes(120, map.processorType, sizeof map.processorType);
    // The padding was loaded without byte swapping, so it is written the same way; u32 writes here
    // would reverse each word on a little-endian host.
    out.bytes(136, map.padding1, sizeof map.padding1);
    out.bytes(264, map.padding2, sizeof map.padding2);
    return data;
}

// --- Master directory block ---------------------------------------------------

bool HFSSerialization::loadMDB(HFSMasterDirectoryBlock& mdb, const uint8_t* bytes, uint64_t length,
                               Error* error) {
    // Here a null pointer ends as INVALID_DATA, the error the span form gives for short input.
    return loadMDB(mdb, byteSpan(bytes, length), error);
}

// Succeeds on any input of at least 162 bytes, because drSigWord is loaded but not compared with
// kHFSSigWord; the caller has to do that before relying on the other fields. Short input leaves
// mdb untouched.
bool HFSSerialization::loadMDB(HFSMasterDirectoryBlock& mdb, std::span<const uint8_t> bytes,
                               Error* error) {
    if (bytes.size() < kHFSMDBSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_DATA");
        return false;
    }
    BigEndianReader in(bytes);
    mdb.drSigWord = in.u16(0);
    // Dates stay as raw HFS seconds in local time; cocoaDateFromHFSDate turns them into host
    // dates.
    mdb.drCrDate = in.u32(2);
    mdb.drLsMod = in.u32(6);
    mdb.drAtrb = in.u16(10);
    mdb.drNmFls = in.u16(12);
    mdb.drVBMSt = in.u16(14);
    mdb.drAllocPtr = in.u16(16);
    mdb.drNmAlBlks = in.u16(18);
    mdb.drAlBlkSiz = in.u32(20);
    mdb.drClpSiz = in.u32(24);
    mdb.drAlBlSt = in.u16(28);
    mdb.drNxtCNID = in.u32(30);
    mdb.drFreeBks = in.u16(34);
    // Copies the length byte together with the name bytes. The length is not limited to 27 here,
    // so code using drVN[0] as a count must bound it.
    in.bytes(36, mdb.drVN, sizeof mdb.drVN);
    mdb.drVolBkUp = in.u32(64);
    mdb.drVSeqNum = in.u16(68);
    mdb.drWrCnt = in.u32(70);
    mdb.drXTClpSiz = in.u32(74);
    mdb.drCTClpSiz = in.u32(78);
    mdb.drNmRtDirs = in.u16(82);
    mdb.drFilCnt = in.u32(84);
    mdb.drDirCnt = in.u32(88);
    // Eight words from 92 end at 124, where drEmbedSigWord begins.
    for (size_t i = 0; i < 8; ++i) mdb.drFndrInfo[i] = in.u32(92 + 4 * i);
    mdb.drEmbedSigWord = in.u16(124);
    mdb.drEmbedExtent.startBlock = in.u16(126);
    mdb.drEmbedExtent.blockCount = in.u16(128);
    mdb.drXTFlSize = in.u32(130);
    // An extent record takes 12 bytes, so this one ends at 146, right where drCTFlSize starts.
    readExtentRecord(in, 134, mdb.drXTExtRec);
    mdb.drCTFlSize = in.u32(146);
    readExtentRecord(in, 150, mdb.drCTExtRec);
    return true;
}

// Returns a whole 512-byte sector, not just the 162 bytes that loadMDB needs. Bytes 162 to 511 are
// zero, since mdb has no place for whatever followed the block on disk.
Bytes HFSSerialization::dataFromMDB(const HFSMasterDirectoryBlock& mdb, Error* /*error*/) {
    Bytes data(kHFSSectorSize, 0);
    BigEndianWriter out(data);
    out.u16(0, mdb.drSigWord);
    out.u32(2, mdb.drCrDate);
    out.u32(6, mdb.drLsMod);
    out.u16(10, mdb.drAtrb);
    out.u16(12, mdb.drNmFls);
    out.u16(14, mdb.drVBMSt);
    out.u16(16, mdb.drAllocPtr);
    out.u16(18, mdb.drNmAlBlks);
    out.u32(20, mdb.drAlBlkSiz);
    out.u32(24, mdb.drClpSiz);
    out.u16(28, mdb.drAlBlSt);
    out.u32(30, mdb.drNxtCNID);
    out.u16(34, mdb.drFreeBks);
    out.bytes(36, mdb.drVN, sizeof mdb.drVN);
    out.u32(64, mdb.drVolBkUp);
    out.u16(68, mdb.drVSeqNum);
    out.u32(70, mdb.drWrCnt);
    out.u32(74, mdb.drXTClpSiz);
    out.u32(78, mdb.drCTClpSiz);
    out.u16(82, mdb.drNmRtDirs);
    out.u32(84, mdb.drFilCnt);
    out.u32(88, mdb.drDirCnt);
    for (size_t i = 0; i < 8; ++i) out.u32(92 + 4 * i, mdb.drFndrInfo[i]);
    out.u16(124, mdb.drEmbedSigWord);
    out.u16(126, mdb.drEmbedExtent.startBlock);
    out.u16(128, mdb.drEmbedExtent.blockCount);
    out.u32(130, mdb.drXTFlSize);
    writeExtentRecord(out, 134, mdb.drXTExtRec);
    out.u32(146, mdb.drCTFlSize);
    // The last field ends at 150 + 12 = 162, which is kHFSMDBSize; a field added after it would
    // need that constant raised too.
    writeExtentRecord(out, 150, mdb.drCTExtRec);
    return data;
}

// --- Extents-overflow key and extent record -----------------------------------

bool HFSSerialization::loadExtentKey(HFSExtentKey& key, std::span<const uint8_t> bytes, Error* error) {
    if (bytes.size() < kHFSExtentKeySize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    // Kept as read, without comparing it to kHFSExtentKeyLength, so a key of another length still
    // loads and the caller must judge it.
    key.keyLength = in.u8(0);
    key.forkType = in.u8(1);
    key.fileID = in.u32(2);
    key.startBlock = in.u16(6);
    return true;
}

// keyLength is written from key, not worked out, so the caller must set it. A full key has 7,
// counting the fork type, the file ID and the start block (1 + 4 + 2) but not the length byte
// itself.
Bytes HFSSerialization::dataFromExtentKey(const HFSExtentKey& key, Error* /*error*/) {
    Bytes data(kHFSExtentKeySize, 0);
    BigEndianWriter out(data);
    out.u8(0, key.keyLength);
    out.u8(1, key.forkType);
    out.u32(2, key.fileID);
    out.u16(6, key.startBlock);
    return data;
}

// Loads all three descriptors, including unused ones whose blockCount is 0, and does not check
// that used ones come first. Short input leaves record untouched.
bool HFSSerialization::loadExtentRecord(HFSExtentRecord& record, std::span<const uint8_t> bytes,
                                        Error* error) {
    if (bytes.size() < kHFSExtentRecordSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    readExtentRecord(in, 0, record);
    return true;
}

// The result is 12 bytes even when no extent is in use, so the record's size on disk does not
// depend on its content.
Bytes HFSSerialization::dataFromExtentRecord(const HFSExtentRecord& record, Error* /*error*/) {
    Bytes data(kHFSExtentRecordSize, 0);
    BigEndianWriter out(data);
    writeExtentRecord(out, 0, record);
    return data;
}

}  // namespace hfs
