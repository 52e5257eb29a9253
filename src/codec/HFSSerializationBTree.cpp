// B-tree node descriptors and header records.
#include "codec/HFSSerialization.h"
#include "codec/HFSSerializationInternal.h"

namespace hfs {

using codec_internal::byteSpan;

// Wraps the pointer and length in a span and hands it to the span overload, so the size check and
// the field offsets live in one place.
bool HFSSerialization::loadBTreeHeader(BTHeaderRec& header, const uint8_t* bytes, uint64_t length,
                                       Error* error) {
    return loadBTreeHeader(header, byteSpan(bytes, length), error);
}

bool HFSSerialization::loadBTreeHeader(BTHeaderRec& header, std::span<const uint8_t> bytes,
                                       Error* error) {
    // Has to stay ahead of the first assignment, since a short input must not leave a half-decoded
    // header. Longer input is accepted, and only its first 106 bytes are read.
    if (bytes.size() < kBTHeaderRecSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    // The on-disk fields are packed: the 32-bit rootNode starts at offset 2, right after a 16-bit
    // field. Each field is therefore read at its own offset instead of copying the struct whole.
    header.treeDepth = in.u16(0);
    header.rootNode = in.u32(2);
    header.leafRecords = in.u32(6);
    header.firstLeafNode = in.u32(10);
    header.lastLeafNode = in.u32(14);
    header.nodeSize = in.u16(18);
    header.maxKeyLength = in.u16(20);
    header.totalNodes = in.u32(22);
    header.freeNodes = in.u32(26);
    header.reserved1 = in.u16(30);
    header.clumpSize = in.u32(32);
    header.btreeType = in.u8(36);
    header.keyCompareType = in.u8(37);
    header.attributes = in.u32(38);
    // The last word, i = 15, sits at 42 + 60 = 102 and ends at byte 106, the end of the record.
    for (size_t i = 0; i < 16; ++i) header.reserved3[i] = in.u32(42 + 4 * i);
    return true;
}

// Mirror of loadBTreeHeader: an offset or width changed in one must change in the other, or a
// header no longer survives a round trip.
Bytes HFSSerialization::dataFromBTreeHeader(const BTHeaderRec& header, Error* /*error*/) {
    Bytes data(kBTHeaderRecSize, 0);
    BigEndianWriter out(data);
    out.u16(0, header.treeDepth);
    out.u32(2, header.rootNode);
    out.u32(6, header.leafRecords);
    out.u32(10, header.firstLeafNode);
    out.u32(14, header.lastLeafNode);
    out.u16(18, header.nodeSize);
    out.u16(20, header.maxKeyLength);
    out.u32(22, header.totalNodes);
    out.u32(26, header.freeNodes);
    out.u16(30, header.reserved1);
    out.u32(32, header.clumpSize);
    out.u8(36, header.btreeType);
    out.u8(37, header.keyCompareType);
    out.u32(38, header.attributes);
    for (size_t i = 0; i < 16; ++i) out.u32(42 + 4 * i, header.reserved3[i]);
    return data;
}

bool HFSSerialization::loadNodeDescriptor(BTNodeDescriptor& descriptor, const uint8_t* bytes,
                                          uint64_t length, Error* error) {
    return loadNodeDescriptor(descriptor, byteSpan(bytes, length), error);
}

bool HFSSerialization::loadNodeDescriptor(BTNodeDescriptor& descriptor,
                                          std::span<const uint8_t> bytes, Error* error) {
    // The last field is two bytes at offset 12, hence the 14 bytes needed.
    if (bytes.size() < kBTNodeDescriptorSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNEXPECTED_EOF");
        return false;
    }
    BigEndianReader in(bytes);
    descriptor.fLink = in.u32(0);
    descriptor.bLink = in.u32(4);
    // Signed on purpose: HFS marks a leaf node with byte 0xFF, which has to read as -1.
    descriptor.kind = in.s8(8);
    descriptor.height = in.u8(9);
    descriptor.numRecords = in.u16(10);
    descriptor.reserved = in.u16(12);
    return true;
}

Bytes HFSSerialization::dataFromNodeDescriptor(const BTNodeDescriptor& descriptor, Error* /*error*/) {
    Bytes data(kBTNodeDescriptorSize, 0);
    BigEndianWriter out(data);
    out.u32(0, descriptor.fLink);
    out.u32(4, descriptor.bLink);
    // Written signed to match the loader, so -1 goes back to disk as 0xFF.
    out.s8(8, descriptor.kind);
    out.u8(9, descriptor.height);
    out.u16(10, descriptor.numRecords);
    out.u16(12, descriptor.reserved);
    return data;
}

}  // namespace hfs
