// Helpers shared by the HFSSerialization sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/BigEndian.h"
#include "codec/HFSStructures.h"

namespace hfs::codec_internal {

inline void readExtentRecord(BigEndianReader& in, uint64_t offset, HFSExtentRecord& record) {
    for (size_t i = 0; i < record.size(); ++i) {
        record[i].startBlock = in.u16(offset + 4 * i);
        record[i].blockCount = in.u16(offset + 4 * i + 2);
    }
}

template <typename Writer>
inline void writeExtentRecord(Writer& out, uint64_t offset, const HFSExtentRecord& record) {
    for (size_t i = 0; i < record.size(); ++i) {
        out.u16(offset + 4 * i, record[i].startBlock);
        out.u16(offset + 4 * i + 2, record[i].blockCount);
    }
}

// A span over caller-supplied bytes; a null pointer counts as no bytes.
inline std::span<const uint8_t> byteSpan(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr) return {};
    return {bytes, static_cast<size_t>(length)};
}

}  // namespace hfs::codec_internal
