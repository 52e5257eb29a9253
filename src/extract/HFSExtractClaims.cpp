/*
 * Turns the forks of a file into ranges of allocation blocks and refuses a file whose ranges meet
 * blocks taken earlier or each other. claim gathers the ranges of both forks from rangesOf, tests
 * each one with overlap, then looks for collisions inside the file itself. runs_ and owners_
 * change only after these tests, so a refused file leaves no blocks behind.
 */
#include "extract/HFSExtractClaims.h"

#include <algorithm>

#include "records/HFSCatalogFileRecord.h"
#include "support/QWTextTable.h"
#include "volume/HFSPartition.h"

namespace hfs::detail {

std::vector<ExtractBlockClaims::Range> ExtractBlockClaims::rangesOf(const HFSPartition& partition,
                                                                    const HFSCatalogFileRecord& file, bool data) {
    const int32_t logical = data ? file.dataLogicalSize() : file.rsrcLogicalSize();
    const int32_t physical = data ? file.dataPhysicalSize() : file.rsrcPhysicalSize();
    const uint64_t blockSize = partition.allocationBlockSize();
    if (logical <= 0 || physical < logical || blockSize == 0) return {};
    const HFSForkType fork = data ? HFSForkType::Data : HFSForkType::Resource;
    auto extents = partition.extentsOfFork(file.cnid(), fork, data ? file.dataExtents() : file.rsrcExtents(),
                                           static_cast<uint64_t>(physical));
    if (!extents) return {};
    // Only the blocks that hold logical bytes are read (HFSPartition::readFork).
    uint64_t needed = (static_cast<uint64_t>(logical) + blockSize - 1) / blockSize;
    std::vector<Range> ranges;
    for (const HFSExtentDescriptor& extent : *extents) {
        if (needed == 0) break;
        // The last extent may be longer than the data needs. With 512-byte blocks and 1000 logical
        // bytes, needed is 2, so an extent of 5 blocks from block 10 gives [10, 12).
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(extent.blockCount, needed));
        if (count == 0) continue;
        ranges.push_back({extent.startBlock, uint32_t{extent.startBlock} + count});
        needed -= count;
    }
    return ranges;
}

const std::pair<const uint32_t, ExtractBlockClaims::Run>* ExtractBlockClaims::overlap(uint32_t start,
                                                                                      uint32_t end) const {
    // The run starting at or before `start` may reach into the range; else the first one starting inside it.
    auto it = runs_.upper_bound(start);
    // Claimed runs are disjoint, so only the nearest one before can reach past start. With [10,
    // 20) and [30, 40) claimed, asking for [15, 35) returns the first, and [20, 30) meets neither.
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (before->second.end > start) return &*before;
    }
    if (it != runs_.end() && it->first < end) return &*it;
    return nullptr;
}

std::optional<std::string> ExtractBlockClaims::claim(const HFSPartition& partition, const HFSCatalogFileRecord& file,
                                                     const std::string& hfsPath) {
    std::vector<Range> wanted = rangesOf(partition, file, true);
    const std::vector<Range> resource = rangesOf(partition, file, false);
    wanted.insert(wanted.end(), resource.begin(), resource.end());
    if (wanted.empty()) return std::nullopt;
    for (const Range& range : wanted) {
        if (const auto* met = overlap(range.start, range.end)) {
            // The blocks shared with the first file met, and that file's path.
            return QWLocalizedText("EXTRACT_SKIPPED_CROSS_LINKED %@ %@ %@", std::max(range.start, met->first),
                                   std::min(range.end, met->second.end) - 1, owners_[met->second.owner]);
        }
    }
    // A fork that reads a block twice, or both forks one block: cross-linked with itself.
    std::vector<Range> sorted = wanted;
    // Once sorted by start, ranges that overlap anywhere also overlap between some pair of
    // neighbours, so one pass is enough.
    std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].start < sorted[i - 1].end) {
            return QWLocalizedText("EXTRACT_SKIPPED_SELF_CROSS_LINKED %@ %@", sorted[i].start,
                                   std::min(sorted[i].end, sorted[i - 1].end) - 1);
        }
    }
    owners_.push_back(hfsPath);
    // The tests above leave each start unused in the map, so this assignment replaces no run and
    // runs_ stays disjoint, as overlap requires.
    for (const Range& range : wanted) runs_[range.start] = Run{range.end, owners_.size() - 1};
    return std::nullopt;
}

}  // namespace hfs::detail
