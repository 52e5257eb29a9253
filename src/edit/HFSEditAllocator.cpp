/*
 * Hands out and takes back allocation blocks by setting and clearing bits in an in-memory volume
 * bitmap. Once the constructor has counted the clear bits, mark() alone changes a bit, and it
 * moves freeBlocks_ along with it, so bitmap and count agree. The searches measure free runs with
 * runEnd() and stop before block blocks_ - 1. After construction only allocate() moves
 * allocationPointer_.
 */
#include "edit/HFSEditAllocator.h"

#include <algorithm>

namespace hfs {

HFSEditAllocator::HFSEditAllocator(Bytes bitmap, uint32_t blocks, uint32_t allocationPointer)
    : bitmap_(std::move(bitmap)), blocks_(blocks), allocationPointer_(allocationPointer) {
    // Zero padding gives every block below blocks_ a bit, so isAllocated() can index without a
    // bounds check. Ten blocks need (10 + 7) / 8 = 2 bytes; a longer bitmap keeps its extra bytes,
    // which are not counted.
    bitmap_.resize(std::max<size_t>(bitmap_.size(), (size_t{blocks} + 7) / 8), 0);
    for (uint32_t block = 0; block < blocks_; ++block)
        if (!isAllocated(block)) ++freeBlocks_;
    if (allocationPointer_ >= blocks_) allocationPointer_ = 0;
}

uint32_t HFSEditAllocator::usableFreeBlocks() const {
    if (blocks_ == 0) return 0;
    // A free last block is in freeBlocks_, so it is taken off here; the count is then at least 1
    // and cannot wrap below zero.
    return freeBlocks_ - (isAllocated(blocks_ - 1) ? 0 : 1);
}

void HFSEditAllocator::mark(uint32_t first, uint32_t count, bool used) {
    for (uint32_t block = first; block < first + count; ++block) {
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (block % 8));
        const bool was = (bitmap_[block / 8] & bit) != 0;
        // Bits already in the wanted state are skipped, so marking a block twice does not count it
        // twice.
        if (was == used) continue;
        bitmap_[block / 8] = static_cast<uint8_t>(used ? bitmap_[block / 8] | bit : bitmap_[block / 8] & ~bit);
        // Adding -1u wraps in unsigned arithmetic and so subtracts one.
        freeBlocks_ += used ? -1u : 1u;
    }
}

uint32_t HFSEditAllocator::runEnd(uint32_t block, uint32_t limit) const {
    while (block < limit && !isAllocated(block)) ++block;
    return block;
}

std::optional<std::vector<HFSExtentDescriptor>> HFSEditAllocator::allocate(uint32_t count,
                                                                           std::optional<uint32_t> goal) {
    std::vector<HFSExtentDescriptor> extents;
    if (count == 0) return extents;
    // Passing this test means at least one usable block exists, so blocks_ is 2 or more and usable
    // - 1 below cannot wrap.
    if (count > usableFreeBlocks()) return std::nullopt;
    const uint32_t usable = blocks_ - 1;
    const uint32_t start = std::min(goal.value_or(allocationPointer_), usable - 1);
    // The free runs from the goal to the end, then from block 0 to the goal.
    struct Run { uint32_t first, length; };
    std::vector<Run> runs;
    auto scan = [&](uint32_t from, uint32_t to) {
        for (uint32_t block = from; block < to;) {
            if (isAllocated(block)) { ++block; continue; }
            // A run is looked at no further than the request needs: the
            // free space of a new volume is one run of nearly every block.
            const uint32_t end = runEnd(block, std::min<uint64_t>(to, uint64_t{block} + count));
            runs.push_back({block, end - block});
            // Runs too short stay in the list as the fallback; the first one long enough ends the
            // search and is the last entry.
            if (end - block >= count) return true;
            block = end;
        }
        return false;
    };
    // The second scan happens only when the first finds no run that holds the whole request.
    const bool whole = scan(start, usable) || scan(0, start);
    if (whole) {
        runs = {runs.back()};
        runs.front().length = count;
    }
    uint32_t left = count;
    // With no whole run, the pieces are used in the order met: a request for 5 over free runs of 3
    // and 4 gives extents of 3 and 2.
    for (const Run& run : runs) {
        if (left == 0) break;
        const uint32_t take = std::min(left, run.length);
        extents.push_back({static_cast<uint16_t>(run.first), static_cast<uint16_t>(take)});
        mark(run.first, take, true);
        left -= take;
    }
    allocationPointer_ = extents.back().startBlock + extents.back().blockCount;
    // The last block is no place to start, so the pointer wraps to 0 there as well.
    if (allocationPointer_ >= usable) allocationPointer_ = 0;
    return extents;
}

uint32_t HFSEditAllocator::freeRunAt(uint32_t block, uint32_t limit) const {
    if (blocks_ == 0 || block >= blocks_ - 1) return 0;
    // The sum is made in 64 bits so that a large `limit` cannot wrap. When `block` is in use,
    // runEnd() returns it unchanged and the result is 0.
    return runEnd(block, std::min<uint64_t>(uint64_t{block} + limit, blocks_ - 1)) - block;
}

std::optional<HFSExtentDescriptor> HFSEditAllocator::allocateRun(uint32_t count, uint32_t goal) {
    if (count == 0 || blocks_ < 2) return std::nullopt;
    const uint32_t usable = blocks_ - 1;
    const uint32_t start = std::min(goal, usable - 1);
    // Pass 0 looks from the goal to the end, pass 1 from block 0 to the goal. Nothing is marked
    // until a run fits, so a failed call leaves the bitmap as it was.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        const uint32_t from = pass == 0 ? start : 0, to = pass == 0 ? usable : start;
        for (uint32_t block = from; block < to;) {
            if (isAllocated(block)) { ++block; continue; }
            const uint32_t end = runEnd(block, std::min<uint64_t>(to, uint64_t{block} + count));
            if (end - block >= count) {
                mark(block, count, true);
                return HFSExtentDescriptor{static_cast<uint16_t>(block), static_cast<uint16_t>(count)};
            }
            block = end;
        }
    }
    return std::nullopt;
}

uint32_t HFSEditAllocator::longestFreeRun() const {
    uint32_t longest = 0;
    for (uint32_t block = 0; blocks_ > 1 && block < blocks_ - 1;) {
        if (isAllocated(block)) {
            ++block;
            continue;
        }
        const uint32_t end = runEnd(block, blocks_ - 1);
        longest = std::max(longest, end - block);
        block = end;
    }
    return longest;
}

void HFSEditAllocator::release(const HFSExtentDescriptor& extent) {
    // Clamping keeps mark() inside the bitmap: an extent that starts past the volume releases
    // nothing, and one that runs over the end releases only the part within.
    const uint32_t first = std::min<uint32_t>(extent.startBlock, blocks_);
    const uint32_t count = std::min<uint32_t>(extent.blockCount, blocks_ - first);
    mark(first, count, false);
}

}  // namespace hfs
