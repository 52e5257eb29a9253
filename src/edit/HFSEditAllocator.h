// The volume bitmap of an edit: which allocation blocks are free, and where
// new data goes.
//
// Allocation is first fit from a goal, as a Mac does it: the search starts at
// the goal (drAllocPtr for a new fork, the end of a tree file for its growth),
// runs to the end of the volume and wraps round to block 0. A request takes
// the first free run long enough to hold it whole; when no run is, it takes
// the free runs met in that order, one extent each, until it is covered.
// The volume's last allocation block is never handed out: no extent may
// include it (a strict checker rejects one that does).
//
// A clear bit of the volume bitmap promises nothing about the block's bytes:
// no reader of HFS looks at a free block. So an edit may write the forks of
// new files into blocks that are free on the disk before it commits, and an
// edit that stops, fails or is cancelled leaves those bytes behind in blocks
// that are still free and referenced by nothing: harmless, and invisible to
// every reader (HFSEditDataWriter.h). A DiskCopy image is the exception: its
// checksum covers every block, so there nothing is written ahead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codec/BigEndian.h"
#include "codec/HFSStructures.h"

namespace hfs {

class HFSEditAllocator {
public:
    HFSEditAllocator() = default;
    // `bitmap`: the volume bitmap's bytes, at least ceil(blocks / 8) of them.
    HFSEditAllocator(Bytes bitmap, uint32_t blocks, uint32_t allocationPointer);

    uint32_t blocks() const { return blocks_; }
    // Free blocks that may be handed out (the last block never is).
    uint32_t usableFreeBlocks() const;
    // Free blocks as drFreeBks counts them: every clear bit of the volume.
    uint32_t freeBlocks() const { return freeBlocks_; }
    // Extents covering `count` blocks (none for 0), marked in use; nothing,
    // and nothing marked, when fewer blocks are free.
    std::optional<std::vector<HFSExtentDescriptor>> allocate(uint32_t count, std::optional<uint32_t> goal = {});
    // One run of `count` blocks, the first that fits from `goal` on (wrapping),
    // marked in use; drAllocPtr stays where it is, so that the next fork goes
    // where it would have gone. For a tree file's growth.
    std::optional<HFSExtentDescriptor> allocateRun(uint32_t count, uint32_t goal);
    // The free blocks from `block` on, at most `limit` (0 when `block` is in use or past the usable ones).
    uint32_t freeRunAt(uint32_t block, uint32_t limit) const;
    // The length of the longest free run of blocks that may be handed out.
    uint32_t longestFreeRun() const;
    void release(const HFSExtentDescriptor& extent);
    // Marks the extent in use again (blocks a stream holds, after the bitmap was read anew).
    void markInUse(const HFSExtentDescriptor& extent) { mark(extent.startBlock, extent.blockCount, true); }
    bool isAllocated(uint32_t block) const { return (bitmap_[block / 8] & (0x80 >> (block % 8))) != 0; }
    uint32_t allocationPointer() const { return allocationPointer_; }
    const Bytes& bitmap() const { return bitmap_; }

private:
    void mark(uint32_t first, uint32_t count, bool used);
    // The end of the free run that starts at `block` (a free block), at most `limit`.
    uint32_t runEnd(uint32_t block, uint32_t limit) const;

    Bytes bitmap_;
    uint32_t blocks_ = 0;
    uint32_t freeBlocks_ = 0;
    uint32_t allocationPointer_ = 0;
};

}  // namespace hfs
