// Writing MacBinary II files (MacEncodedFile.h recognises and reads them).
//
// A file is the 128-byte header (MacBinary.cpp gives its layout), the data
// fork padded with zeros to a multiple of 128 bytes, then the resource fork
// padded the same way. The writer fills the MacBinary II fields (the low byte
// of the Finder flags at 101, versions 129 at 122 and 123, the CRC at 124)
// and, when the item has extended Finder flags, MacBinary III's "mBIN" and
// their high byte, which MacBinary II readers skip.
#pragma once

#include <cstdint>
#include <optional>

#include "macfiles/MacItemInfo.h"

namespace hfs {

class MacBinary {
public:
    MacBinary() = delete;

    static constexpr uint64_t kHeaderLength = 128;
    // MacBinary keeps a name of 1 to 63 bytes.
    static constexpr size_t kLongestName = 63;

    // The header of `item` whose forks have the given lengths. Nothing for a
    // folder, a name the header cannot hold, or a fork longer than HFS allows.
    [[nodiscard]] static std::optional<Bytes> headerForItem(const MacItemInfo& item, uint64_t dataForkLength,
                                                            uint64_t resourceForkLength);

    // How many zero bytes follow a fork of `length` bytes.
    static uint64_t paddingAfter(uint64_t length) { return (kHeaderLength - length % kHeaderLength) % kHeaderLength; }
};

}  // namespace hfs
