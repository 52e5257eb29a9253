/*
 * Compares two volume images byte by byte and sorts each difference by whether the first image's
 * bitmap marks its allocation block free.
 */
#include "support/HFSImageDifference.h"

#include <algorithm>
#include <optional>
#include <span>

#include "codec/HFSSerialization.h"

namespace hfs::test {

ImageDifference imageDifference(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    ImageDifference difference;
    HFSMasterDirectoryBlock mdb{};
    // Without equal lengths, a loadable MDB and a nonzero block size, no offset maps to a block,
    // so the longer length counts as changed.
    if (before.size() != after.size() || before.size() < 1024 + 162 ||
        !HFSSerialization::loadMDB(mdb, std::span<const uint8_t>(before).subspan(1024, 162)) || mdb.drAlBlkSiz == 0) {
        difference.otherBytes = std::max(before.size(), after.size());
        return difference;
    }
    const uint64_t blocksStart = uint64_t{mdb.drAlBlSt} * 512, bitmap = uint64_t{mdb.drVBMSt} * 512;
    auto freeBlockAt = [&](uint64_t offset) -> std::optional<uint64_t> {
        if (offset < blocksStart) return std::nullopt;
        const uint64_t block = (offset - blocksStart) / mdb.drAlBlkSiz;
        // A block's bit counts from the top of its byte: block 10 is byte 1, mask 0x20.
        if (block >= mdb.drNmAlBlks || bitmap + block / 8 >= before.size() || (before[bitmap + block / 8] & (0x80 >> (block % 8))) != 0) return std::nullopt;
        return block;
    };
    std::optional<uint64_t> lastBlock;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        const auto block = freeBlockAt(i);
        if (!block) {
            ++difference.otherBytes;
        } else if (block != lastBlock) {
            // Offsets only rise, so remembering one block avoids counting it twice.
            ++difference.freeBlocks;
            lastBlock = block;
        }
    }
    return difference;
}

}  // namespace hfs::test
