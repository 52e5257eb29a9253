// The Driver Descriptor Map of a partitioned disk and the DiskCopy 4.2 header.
#include "codec/HFSSerialization.h"

namespace hfs {

// --- Driver Descriptor Map ------------------------------------------------------

bool HFSSerialization::loadDriverDescriptorMap(Block0& block0, std::span<const uint8_t> bytes, Error* error) {
    // The reads below use fixed offsets, so the length is checked first; a short block leaves
    // block0 untouched.
    if (bytes.size() < kDriverDescriptorMapSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    // The signature is stored before it is judged, so a rejected block still changes sbSig while
    // the other fields keep their earlier values.
    block0.sbSig = in.u16(0);
    if (block0.sbSig != kDriverDescriptorMapSignature) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NOT_DRIVER_DESCRIPTOR_MAP");
        return false;
    }
    block0.sbBlkSize = in.u16(2);
    block0.sbBlkCount = in.u32(4);
    block0.sbDevType = in.u16(8);
    block0.sbDevId = in.u16(10);
    block0.sbData = in.u32(12);
    block0.sbDrvrCount = in.u16(16);
    // Entries lie 8 bytes apart from byte 18: entry 1 has ddBlock at 26, ddSize at 30 and ddType
    // at 32. The whole table is read whatever sbDrvrCount says, so a wrong count cannot move the
    // loop's end.
    for (size_t i = 0; i < kDriverDescriptorMapEntries; ++i) {
        block0.sbMap[i].ddBlock = in.u32(18 + 8 * i);
        block0.sbMap[i].ddSize = in.u16(18 + 8 * i + 4);
        block0.sbMap[i].ddType = in.u16(18 + 8 * i + 6);
    }
    in.bytes(506, block0.sbPad, sizeof block0.sbPad);
    return true;
}

// Offsets must match those in loadDriverDescriptorMap. The signature and driver count are written
// as they stand, without a check.
Bytes HFSSerialization::dataFromDriverDescriptorMap(const Block0& block0, Error* /*error*/) {
    Bytes data(kDriverDescriptorMapSize, 0);
    BigEndianWriter out(data);
    out.u16(0, block0.sbSig);
    out.u16(2, block0.sbBlkSize);
    out.u32(4, block0.sbBlkCount);
    out.u16(8, block0.sbDevType);
    out.u16(10, block0.sbDevId);
    out.u32(12, block0.sbData);
    out.u16(16, block0.sbDrvrCount);
    for (size_t i = 0; i < kDriverDescriptorMapEntries; ++i) {
        out.u32(18 + 8 * i, block0.sbMap[i].ddBlock);
        out.u16(18 + 8 * i + 4, block0.sbMap[i].ddSize);
        out.u16(18 + 8 * i + 6, block0.sbMap[i].ddType);
    }
    out.bytes(506, block0.sbPad, sizeof block0.sbPad);
    return data;
}

// --- DiskCopy 4.2 header --------------------------------------------------------

bool HFSSerialization::loadDiskCopyHeader(DiskCopy42Header& header, std::span<const uint8_t> bytes, Error* error) {
    if (bytes.size() < kDiskCopy42HeaderSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    // The private word and a name that fits its 63 bytes are all that mark the
    // format; the sizes are judged by the image opener.
    if (in.u16(82) != kDiskCopy42PrivateWord || in.u8(0) > kDiskCopy42MaxNameLength) {
        // Both tests look at the raw bytes, so refused input leaves header unchanged.
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NOT_DISKCOPY_IMAGE");
        return false;
    }
    in.bytes(0, header.diskName, sizeof header.diskName);
    header.dataSize = in.u32(64);
    header.tagSize = in.u32(68);
    header.dataChecksum = in.u32(72);
    header.tagChecksum = in.u32(76);
    header.diskFormat = in.u8(80);
    header.formatByte = in.u8(81);
    header.privateWord = in.u16(82);
    return true;
}

// The checksums are copied from header, not computed, so a caller that changes the image data must
// update them first.
Bytes HFSSerialization::dataFromDiskCopyHeader(const DiskCopy42Header& header, Error* /*error*/) {
    Bytes data(kDiskCopy42HeaderSize, 0);
    BigEndianWriter out(data);
    out.bytes(0, header.diskName, sizeof header.diskName);
    out.u32(64, header.dataSize);
    out.u32(68, header.tagSize);
    out.u32(72, header.dataChecksum);
    out.u32(76, header.tagChecksum);
    out.u8(80, header.diskFormat);
    out.u8(81, header.formatByte);
    out.u16(82, header.privateWord);
    return data;
}

// The checksum argument is the running value: passing a result back in continues the sum over the
// next chunk, provided every chunk but the last has an even length. Empty input returns it
// unchanged.
uint32_t HFSSerialization::diskCopyChecksum(std::span<const uint8_t> bytes, uint32_t checksum) {
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // Words are big-endian, and a lone last byte becomes the high half: 0x12 counts as 0x1200.
        const uint32_t word = (uint32_t{bytes[i]} << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
        checksum += word;
        // Rotating right by one bit makes word order matter. From 0, the word 0x0001 gives
        // 0x80000000, and a second one gives 0xC0000000.
        checksum = (checksum >> 1) | (checksum << 31);
    }
    return checksum;
}

}  // namespace hfs
