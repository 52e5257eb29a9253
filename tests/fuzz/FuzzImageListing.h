// Listing an image completely, as `ls -R` and extract read it: every folder
// of every volume, every file's both forks read to the end.
#pragma once

#include <deque>
#include <filesystem>
#include <set>

#include "btree/HFSCatalogNode.h"
#include "btree/HFSCatalogSalvage.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::fuzz {

inline void listImage(const std::filesystem::path& path) {
    auto image = HFSDiskImage::diskImageWithURL(path);
    if (!image) return;
    for (const auto& partition : image->partitions()) {
        // As ls and extract read a damaged catalog: the salvage's scan of every leaf.
        HFSCatalogSalvage salvage(partition);
        std::deque<uint32_t> folders{kHFSRootParentID};
        std::set<uint32_t> salvaged;
        while (!folders.empty()) {
            const uint32_t folder = folders.front();
            folders.pop_front();
            if (!salvaged.insert(folder).second) continue;
            std::vector<HFSCatalogMiss> missed;
            for (const auto& item : salvage.childrenOfDirectoryWithID(folder, &missed)) {
                if (item->isDirectory()) folders.push_back(item->cnid());
            }
        }
        (void)salvage.takeLostNodes();
        (void)image->shortVolumeNotices();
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
}

}  // namespace hfs::fuzz
