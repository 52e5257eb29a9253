// What the generator tests assert about a built image beyond its validity
// (which our checker judges): its geometry and the shape of its catalog, read
// from the MDB and the catalog's B-tree through the codec; and the layout
// this generator always writes, which an HFS checker does not examine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hfs::test {

struct HFSImageFacts {
    uint32_t blockSize = 0;
    uint32_t blocks = 0;
    uint32_t firstAllocationBlock = 0;
    uint32_t catalogTotalNodes = 0;
    uint32_t catalogMapNodes = 0;
    uint16_t catalogDepth = 0;
    uint32_t leafNodes = 0;
    uint32_t files = 0;
    uint32_t folders = 0;  // the root folder included
    uint64_t imageBytes = 0;
    uint32_t freeBlocks = 0;  // drFreeBks
    uint32_t clumpSize = 0;
    uint32_t catalogClumpSize = 0;
    uint32_t extentsClumpSize = 0;
    uint32_t catalogFreeNodes = 0;
    uint32_t extentsTotalNodes = 0;
};

// Reads the facts of an image our checker found valid; one line per fact that
// cannot be read and per departure from the generator's layout (the image
// allocation area taking every whole block before the alternate MDB, zero boot blocks, MDB tail and last sector,
// the alternate MDB a copy of the primary, the volume marked unmounted, an
// empty extents tree). Empty when all is as built.
std::vector<std::string> readImageFacts(const std::filesystem::path& image, HFSImageFacts& facts);

}  // namespace hfs::test
