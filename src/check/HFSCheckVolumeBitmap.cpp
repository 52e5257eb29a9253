// The volume bitmap against the blocks in use.
//
// Blocks in use: the extents file, the catalog file, every fork of every file
// and every overflow extent. Each must be marked, and nothing else may be; two
// structures may not share a block. The bits from drNmAlBlks to the end of the
// last 1024-bit stretch of the bitmap must be clear. The primary MDB's
// drFreeBks must count the clear bits: a Mac shows that figure as the free
// space and allocates by it (the platform's checker does not compare it).
#include <set>

#include "check/HFSCheckContext.h"

namespace hfs::check {
namespace {

constexpr uint32_t kBitsPerStretch = 1024;
constexpr int32_t kFree = -1;

bool bitAt(const Bytes& bitmap, uint32_t block) { return (bitmap[block / 8] & (0x80 >> (block % 8))) != 0; }

// Reports runs of blocks whose bit disagrees with their use in one direction.
void reportRuns(CheckContext& ctx, const Bytes& bitmap, const std::vector<int32_t>& owner, bool markedButFree) {
    const uint32_t n = ctx.alternate.drNmAlBlks;
    uint32_t block = 0;
    while (block < n) {
        auto wrong = [&](uint32_t b) { return bitAt(bitmap, b) == markedButFree && (owner[b] == kFree) == markedButFree; };
        if (!wrong(block)) {
            ++block;
            continue;
        }
        const uint32_t first = block;
        while (block < n && wrong(block)) ++block;
        if (markedButFree) {
            ctx.report(HFSCheckProblem::orphanedBlocks, false, fmt::format("volume bitmap blocks {} to {}", first, block - 1),
                       "marked in use but no file or B-tree occupies them");
        } else {
            ctx.report(HFSCheckProblem::underAllocatedBlocks, false,
                       fmt::format("volume bitmap blocks {} to {}", first, block - 1), "in use by {} but not marked",
                       ctx.usedExtents[owner[first]].owner);
        }
    }
}

void checkFreeBlockCount(CheckContext& ctx, const Bytes& bitmap) {
    const uint32_t n = ctx.alternate.drNmAlBlks;
    uint32_t free = 0;
    for (uint32_t block = 0; block < n; ++block) {
        if (!bitAt(bitmap, block)) ++free;
    }
    const uint16_t stated = ctx.primary.drFreeBks;
    if (stated == free) return;
    ctx.report(HFSCheckProblem::freeBlockCountWrong, false, "primary MDB",
               "drFreeBks says {} free blocks; the bitmap has {}", stated, free);
}

}  // namespace

void checkVolumeBitmap(CheckContext& ctx) {
    const uint32_t n = ctx.alternate.drNmAlBlks;
    const uint32_t bits = (n + kBitsPerStretch - 1) / kBitsPerStretch * kBitsPerStretch;
    Bytes bitmap;
    if (!ctx.readImage(uint64_t{ctx.alternate.drVBMSt} * kHFSSectorSize, bits / 8, bitmap)) {
        ctx.report(HFSCheckProblem::readFailure, true, "volume bitmap", "cannot be read");
        return;
    }
    std::vector<int32_t> owner(n, kFree);
    std::set<std::pair<int32_t, int32_t>> overlapsSeen;
    for (size_t i = 0; i < ctx.usedExtents.size(); ++i) {
        const UsedExtent& e = ctx.usedExtents[i];
        for (uint32_t block = e.startBlock; block < uint32_t{e.startBlock} + e.blockCount && block < n; ++block) {
            if (owner[block] == kFree) {
                owner[block] = static_cast<int32_t>(i);
                continue;
            }
            if (overlapsSeen.insert({owner[block], static_cast<int32_t>(i)}).second) {
                ctx.report(HFSCheckProblem::overlappingExtents, false, fmt::format("allocation block {}", block),
                           "{} and {} both occupy it", ctx.usedExtents[owner[block]].owner, e.owner);
            }
        }
    }
    checkFreeBlockCount(ctx, bitmap);
    reportRuns(ctx, bitmap, owner, true);
    reportRuns(ctx, bitmap, owner, false);
    for (uint32_t block = n; block < bits; ++block) {
        if (!bitAt(bitmap, block)) continue;
        ctx.report(HFSCheckProblem::bitmapTailNotZero, false, fmt::format("volume bitmap block {}", block),
                   "is marked although the volume has only {} blocks", n);
        break;
    }
}

}  // namespace hfs::check
