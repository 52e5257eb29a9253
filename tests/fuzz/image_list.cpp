// Opening an image (bare volume or partition map) and listing it completely:
// every folder of every volume, every file's both forks read to the end.
#include <deque>
#include <set>

#include "FuzzSupport.h"
#include "btree/HFSCatalogNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    auto image = HFSDiskImage::diskImageWithURL(input.path());
    if (!image) return 0;
    for (const auto& partition : image->partitions()) {
        auto root = partition->rootCatalogNode();
        if (!root) continue;
        auto roots = root->childrenOfDirectoryWithID(kHFSRootParentID);
        if (!roots) continue;
        // Breadth-first, each folder once: a damaged catalog may name a folder twice.
        std::deque<std::shared_ptr<HFSCatalogLeafRecord>> pending(roots->begin(), roots->end());
        std::set<uint32_t> listed;
        while (!pending.empty()) {
            auto item = pending.front();
            pending.pop_front();
            if (auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(item)) {
                for (HFSForkType fork : {HFSForkType::Data, HFSForkType::Resource}) {
                    uint64_t bytes = 0;
                    (void)partition->readFork(*file, fork, [&bytes](std::span<const uint8_t> piece) {
                        bytes += piece.size();
                        return true;
                    });
                }
                continue;
            }
            if (!item->isDirectory() || !listed.insert(item->cnid()).second) continue;
            if (auto children = item->children()) pending.insert(pending.end(), children->begin(), children->end());
        }
    }
    return 0;
}
