// A test-side structural check of a built image, independent of the library's
// reader: it parses the raw bytes and returns one line per violated condition
// (empty when the image is sound). It covers the conditions a strict HFS
// checker applies that are cheap to assert: the layout and geometry, the
// catalog's leaf chain in strict key order, index keys against their children,
// threads for every folder and file, valences and volume counts, the map bits
// against the nodes in use (map nodes covering totalNodes), unused nodes zero,
// and the volume bitmap against the extents of both B-tree files and every fork.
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
};

std::vector<std::string> checkImageStructure(const std::filesystem::path& image, HFSImageFacts* facts = nullptr);

}  // namespace hfs::test
