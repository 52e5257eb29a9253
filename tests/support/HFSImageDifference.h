// How an image changed, leaving aside blocks that were free. No test
// framework here, so that the app's Qt tests use it too.
#pragma once

#include <cstdint>
#include <vector>

namespace hfs::test {

// The allocation blocks in which `after` differs from `before`, a bare
// volume's image: an edit that stops before its commit may leave forks only
// in blocks that `before`'s bitmap marks free (HFSEditDataWriter.h).
struct ImageDifference {
    uint64_t freeBlocks = 0;  // blocks free in `before` that changed
    uint64_t otherBytes = 0;  // bytes that changed anywhere else (or the length)
};
ImageDifference imageDifference(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after);

}  // namespace hfs::test
