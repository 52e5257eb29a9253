// Catalog keys and the folder, file and thread record bodies.
#include <algorithm>

#include "codec/HFSSerialization.h"
#include "codec/HFSSerializationInternal.h"

namespace hfs {

using codec_internal::byteSpan;
using codec_internal::readExtentRecord;
using codec_internal::writeExtentRecord;

// --- Catalog key --------------------------------------------------------------

bool HFSSerialization::loadCatalogKey(HFSCatalogKey& key, const uint8_t* bytes, uint64_t length,
                                      Error* error) {
    // The pointer form does no checking of its own. Every length test is in the span overload, so
    // both forms fail in the same way.
    return loadCatalogKey(key, byteSpan(bytes, length), error);
}

bool HFSSerialization::loadCatalogKey(HFSCatalogKey& key, std::span<const uint8_t> bytes,
                                      Error* error) {
    // Tested before the key is touched, because the length byte is read next. This is the one
    // failure that leaves the caller's key as it was; the later ones have already overwritten it.
    if (bytes.empty()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    // Clearing first means that no bytes of an earlier key survive behind a shorter name, and that
    // the failure paths below have only keyLength to account for.
    key = HFSCatalogKey{};
    key.keyLength = bytes[0];
    // The length byte does not count itself: keyLength 37 occupies 38 bytes.
    const uint64_t keyBytes = uint64_t{key.keyLength} + 1;
    if (keyBytes > bytes.size()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    // Must come before the reads below: an empty key has one byte only, so there is no name length
    // to look at, and it counts as success.
    if (key.keyLength == 0) return true;  // an empty key stays all zero

    // A non-empty key must hold the parent ID and the name length (keyLength
    // at least 6), and its name must fit both the 31-byte buffer and the key.
    BigEndianReader in(bytes.first(static_cast<size_t>(keyBytes)));
    // The reader sees only the key's own bytes. For keyLength 1 to 5 offset 6 lies past them, and
    // the first test below rejects such a key whatever this value is.
    const uint8_t nameLength = in.u8(6);
    // With keyLength 11 a name of 5 bytes fits exactly (6 + 5 = 11), while a name length of 6
    // would need 12 and is refused. The comparison is "greater than", not "different from", so
    // that a key padded beyond its name, such as a 37-byte index key with a short name, still
    // loads.
    if (key.keyLength < kHFSCatalogKeyMinimumLength || nameLength > kHFSMaxNameLength ||
        uint64_t{kHFSCatalogKeyMinimumLength} + nameLength > key.keyLength) {
        // Saved because the reset wipes it. The caller is left with the same state as for a
        // truncated key: keyLength as read, all else zero.
        const uint8_t keyLength = key.keyLength;
        key = HFSCatalogKey{};
        key.keyLength = keyLength;
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    key.reserved = in.u8(1);
    key.parentID = in.u32(2);
    // nodeName keeps the on-disk form, length in byte 0 and text from byte 1. The tail after the
    // name is zero from the reset above.
    key.nodeName[0] = nameLength;
    in.bytes(7, key.nodeName + 1, nameLength);
    return true;
}

uint64_t HFSSerialization::encodedLengthOfCatalogKey(const HFSCatalogKey& key) {
    // keyLength 37 gives 38, already even; keyLength 8 gives 9, rounded up to 10; an empty key
    // gives 2. A buffer for encodeCatalogKey has to be sized by this value and not by keyLength +
    // 1, or the pad byte is lost.
    const uint64_t length = uint64_t{key.keyLength} + 1;
    return length + (length & 1);
}

namespace {

// The fields into zeroed bytes, through either writer.
template <typename Writer>
void writeCatalogKey(Writer& out, const HFSCatalogKey& key) {
    out.u8(0, key.keyLength);
    if (key.keyLength == 0) return;
    out.u8(1, key.reserved);
    // Each guard asks whether keyLength reaches the last byte of the field: the parent ID fills
    // bytes 2 to 5, the name length is byte 6. A shorter key leaves the field out whole, never in
    // part.
    if (key.keyLength >= 5) out.u32(2, key.parentID);
    if (key.keyLength >= 6) out.u8(6, key.nodeName[0]);
    // keyLength is at most 255, so 7 + name length stays inside the buffer; the
    // name never comes from beyond the 31 bytes the key holds.
    const uint8_t nameLength = key.nodeName[0];
    // When the name does not fit, its length byte has been written but its text stays zero:
    // keyLength 10 with a name length of 5 fails here, as 10 < 11. loadCatalogKey refuses such
    // bytes, so whoever fills in a key must keep the two lengths in step.
    if (nameLength <= kHFSMaxNameLength && key.keyLength >= 6u + nameLength) {
        out.bytes(7, key.nodeName + 1, nameLength);
    }
}

}  // namespace

void HFSSerialization::encodeCatalogKey(const HFSCatalogKey& key, std::span<uint8_t> bytes) {
    // The pad byte and any padding after the name are never written by writeCatalogKey, so in a
    // reused buffer they would keep old contents. The whole span is cleared, not just the key's
    // length: pass only the part meant for this key.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    BigEndianSpanWriter out(bytes);
    writeCatalogKey(out, key);
}

Bytes HFSSerialization::dataFromCatalogKey(const HFSCatalogKey& key, Error* /*error*/) {
    Bytes data(encodedLengthOfCatalogKey(key), 0);
    BigEndianWriter out(data);
    writeCatalogKey(out, key);
    return data;
}

// --- Folder record ------------------------------------------------------------

bool HFSSerialization::loadFolderRecord(HFSCatalogFolder& folder, const uint8_t* bytes,
                                        uint64_t length, Error* error) {
    return loadFolderRecord(folder, byteSpan(bytes, length), error);
}

bool HFSSerialization::loadFolderRecord(HFSCatalogFolder& folder, std::span<const uint8_t> bytes,
                                        Error* error) {
    if (bytes.size() < kHFSCatalogFolderSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    // Offsets are literal and have to agree with writeFolderRecord; a change to one needs the same
    // change in the other.
    folder.recordType = in.s16(0);
    folder.flags = in.u16(2);
    folder.valence = in.u16(4);
    folder.folderID = in.u32(6);
    folder.createDate = in.u32(10);
    folder.modifyDate = in.u32(14);
    folder.backupDate = in.u32(18);
    folder.userInfo.frRect.top = in.s16(22);
    folder.userInfo.frRect.left = in.s16(24);
    folder.userInfo.frRect.bottom = in.s16(26);
    folder.userInfo.frRect.right = in.s16(28);
    folder.userInfo.frFlags = in.u16(30);
    // Vertical comes before horizontal on disk, here and in frScroll.
    folder.userInfo.frLocation.v = in.u16(32);
    folder.userInfo.frLocation.h = in.u16(34);
    folder.userInfo.opaque = in.s16(36);
    folder.finderInfo.frScroll.v = in.u16(38);
    folder.finderInfo.frScroll.h = in.u16(40);
    folder.finderInfo.frOpenChain = in.u32(42);
    folder.finderInfo.frXFlags = in.u16(46);
    folder.finderInfo.frComment = in.u16(48);
    folder.finderInfo.frPutAway = in.s32(50);
    // Four 32-bit values at 54, 58, 62 and 66, ending at 70, the size tested above.
    for (size_t i = 0; i < 4; ++i) folder.reserved[i] = in.u32(54 + 4 * i);
    return true;
}

namespace {

// The fields into zeroed bytes, through either writer.
template <typename Writer>
void writeFolderRecord(Writer& out, const HFSCatalogFolder& folder) {
    out.s16(0, folder.recordType);
    out.u16(2, folder.flags);
    out.u16(4, folder.valence);
    out.u32(6, folder.folderID);
    out.u32(10, folder.createDate);
    out.u32(14, folder.modifyDate);
    out.u32(18, folder.backupDate);
    out.s16(22, folder.userInfo.frRect.top);
    out.s16(24, folder.userInfo.frRect.left);
    out.s16(26, folder.userInfo.frRect.bottom);
    out.s16(28, folder.userInfo.frRect.right);
    out.u16(30, folder.userInfo.frFlags);
    out.u16(32, folder.userInfo.frLocation.v);
    out.u16(34, folder.userInfo.frLocation.h);
    out.s16(36, folder.userInfo.opaque);
    out.u16(38, folder.finderInfo.frScroll.v);
    out.u16(40, folder.finderInfo.frScroll.h);
    out.u32(42, folder.finderInfo.frOpenChain);
    out.u16(46, folder.finderInfo.frXFlags);
    out.u16(48, folder.finderInfo.frComment);
    out.s32(50, folder.finderInfo.frPutAway);
    // Reserved values are written as the structure holds them, not forced to zero, so what
    // loadFolderRecord found there is carried through.
    for (size_t i = 0; i < 4; ++i) out.u32(54 + 4 * i, folder.reserved[i]);
}

}  // namespace

void HFSSerialization::encodeFolderRecord(const HFSCatalogFolder& folder, std::span<uint8_t> bytes) {
    // The fields cover all 70 bytes without a gap, so this matters only for a longer span, whose
    // remainder is zeroed too.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    BigEndianSpanWriter out(bytes);
    writeFolderRecord(out, folder);
}

Bytes HFSSerialization::dataFromFolderRecord(const HFSCatalogFolder& folder, Error* /*error*/) {
    Bytes data(kHFSCatalogFolderSize, 0);
    BigEndianWriter out(data);
    writeFolderRecord(out, folder);
    return data;
}

// --- File record --------------------------------------------------------------

bool HFSSerialization::loadFileRecord(HFSCatalogFile& file, const uint8_t* bytes, uint64_t length,
                                      Error* error) {
    return loadFileRecord(file, byteSpan(bytes, length), error);
}

bool HFSSerialization::loadFileRecord(HFSCatalogFile& file, std::span<const uint8_t> bytes,
                                      Error* error) {
    if (bytes.size() < kHFSCatalogFileSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    file.recordType = in.s16(0);
    file.flags = in.u8(2);
    file.fileType = in.s8(3);
    file.userInfo.fdType = in.u32(4);
    file.userInfo.fdCreator = in.u32(8);
    file.userInfo.fdFlags = in.u16(12);
    file.userInfo.fdLocation.v = in.s16(14);
    file.userInfo.fdLocation.h = in.s16(16);
    file.userInfo.opaque = in.s16(18);
    file.fileID = in.u32(20);
    // Both forks share one ten-byte layout: start block, logical size, physical size. The data
    // fork takes bytes 24 to 33, the resource fork 34 to 43.
    file.dataStartBlock = in.u16(24);
    file.dataLogicalSize = in.s32(26);
    file.dataPhysicalSize = in.s32(30);
    file.rsrcStartBlock = in.u16(34);
    file.rsrcLogicalSize = in.s32(36);
    file.rsrcPhysicalSize = in.s32(40);
    file.createDate = in.u32(44);
    file.modifyDate = in.u32(48);
    file.backupDate = in.u32(52);
    // These are 16-bit words, so the step is 2: offsets 56 to 62, with fdXFlags following at 64.
    for (size_t i = 0; i < 4; ++i) file.finderInfo.fdUnused[i] = in.u16(56 + 2 * i);
    file.finderInfo.fdXFlags = in.u16(64);
    file.finderInfo.fdComment = in.u16(66);
    file.finderInfo.fdPutAway = in.s32(68);
    file.clumpSize = in.u16(72);
    // An extent record takes 12 bytes, so the data fork's ends at 86, where the resource fork's
    // begins, and that one ends at 98.
    readExtentRecord(in, 74, file.dataExtents);
    readExtentRecord(in, 86, file.rsrcExtents);
    file.reserved = in.u32(98);
    return true;
}

namespace {

// The fields into zeroed bytes, through either writer.
template <typename Writer>
void writeFileRecord(Writer& out, const HFSCatalogFile& file) {
    // Mirrors loadFileRecord offset for offset; the last field, at 98, ends at 102, the full body
    // size.
    out.s16(0, file.recordType);
    out.u8(2, file.flags);
    out.s8(3, file.fileType);
    out.u32(4, file.userInfo.fdType);
    out.u32(8, file.userInfo.fdCreator);
    out.u16(12, file.userInfo.fdFlags);
    out.s16(14, file.userInfo.fdLocation.v);
    out.s16(16, file.userInfo.fdLocation.h);
    out.s16(18, file.userInfo.opaque);
    out.u32(20, file.fileID);
    out.u16(24, file.dataStartBlock);
    out.s32(26, file.dataLogicalSize);
    out.s32(30, file.dataPhysicalSize);
    out.u16(34, file.rsrcStartBlock);
    out.s32(36, file.rsrcLogicalSize);
    out.s32(40, file.rsrcPhysicalSize);
    out.u32(44, file.createDate);
    out.u32(48, file.modifyDate);
    out.u32(52, file.backupDate);
    for (size_t i = 0; i < 4; ++i) out.u16(56 + 2 * i, file.finderInfo.fdUnused[i]);
    out.u16(64, file.finderInfo.fdXFlags);
    out.u16(66, file.finderInfo.fdComment);
    out.s32(68, file.finderInfo.fdPutAway);
    out.u16(72, file.clumpSize);
    writeExtentRecord(out, 74, file.dataExtents);
    writeExtentRecord(out, 86, file.rsrcExtents);
    out.u32(98, file.reserved);
}

}  // namespace

void HFSSerialization::encodeFileRecord(const HFSCatalogFile& file, std::span<uint8_t> bytes) {
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    BigEndianSpanWriter out(bytes);
    writeFileRecord(out, file);
}

Bytes HFSSerialization::dataFromFileRecord(const HFSCatalogFile& file, Error* /*error*/) {
    Bytes data(kHFSCatalogFileSize, 0);
    BigEndianWriter out(data);
    writeFileRecord(out, file);
    return data;
}

// --- Thread record ------------------------------------------------------------

bool HFSSerialization::loadThreadRecord(HFSCatalogThread& thread, const uint8_t* bytes,
                                        uint64_t length, Error* error) {
    return loadThreadRecord(thread, byteSpan(bytes, length), error);
}

bool HFSSerialization::loadThreadRecord(HFSCatalogThread& thread, std::span<const uint8_t> bytes,
                                        Error* error) {
    if (bytes.size() < kHFSCatalogThreadSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    thread.recordType = in.s16(0);
    thread.reserved[0] = in.s32(2);
    thread.reserved[1] = in.s32(6);
    thread.parentID = in.u32(10);
    // The length byte is not judged here, unlike in loadCatalogKey: nodeName[0] can come out above
    // 31, and code using the name must limit it itself.
    in.bytes(14, thread.nodeName, sizeof thread.nodeName);  // all 32 bytes, as they are
    return true;
}

namespace {

// The fields into zeroed bytes, through either writer.
template <typename Writer>
void writeThreadRecord(Writer& out, const HFSCatalogThread& thread) {
    out.s16(0, thread.recordType);
    out.s32(2, thread.reserved[0]);
    out.s32(6, thread.reserved[1]);
    out.u32(10, thread.parentID);
    // The buffer holds at most 31 name bytes: a longer length is cut to them.
    const uint8_t nameLength = std::min<uint8_t>(thread.nodeName[0], kHFSMaxNameLength);
    // The cut length is written, not the original, so length and text agree: a length byte of 200
    // becomes 31, followed by 31 bytes that end at 46, the end of the body.
    out.u8(14, nameLength);
    out.bytes(15, thread.nodeName + 1, nameLength);
}

}  // namespace

void HFSSerialization::encodeThreadRecord(const HFSCatalogThread& thread, std::span<uint8_t> bytes) {
    // Needed for names below 31 bytes: a 5-byte name ends at offset 20, and bytes 20 to 45 are
    // zero only through this fill. Bytes that loadThreadRecord kept from behind the name are
    // therefore not written back.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    BigEndianSpanWriter out(bytes);
    writeThreadRecord(out, thread);
}

Bytes HFSSerialization::dataFromThreadRecord(const HFSCatalogThread& thread, Error* /*error*/) {
    Bytes data(kHFSCatalogThreadSize, 0);
    BigEndianWriter out(data);
    writeThreadRecord(out, thread);
    return data;
}

}  // namespace hfs
