// The forks of an edit: their extents (the first three in the catalog
// record or the MDB, the rest in extents overflow records of three each,
// keyed by fork type, file ID and the fork's block where the record starts),
// new forks written into free blocks, and forks released.
#include <algorithm>
#include <map>

#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSEditRoom.h"
#include "edit/HFSVolumeEditor.h"

namespace hfs {
namespace {

// Bounds the buffer placeFork copies through, so that a fork of any size takes at most 1 MiB of
// memory at a time.
constexpr size_t kCopyPiece = 1 << 20;

// `startBlock` counts blocks from the start of the fork, not of the volume. Passing 0 gives a key
// no overflow record of that fork sorts before, which is how the walks below find its first one.
Bytes extentKey(uint32_t fileID, uint8_t forkType, uint16_t startBlock) {
    HFSExtentKey key{kHFSExtentKeyLength, forkType, fileID, startBlock};
    return HFSSerialization::dataFromExtentKey(key);
}

}  // namespace

// Gathers the whole extent list in fork order, or throws: a caller never gets part of a fork.
// `blocks` runs along as the number of fork blocks seen so far, which is the key the next overflow
// record must have.
std::vector<HFSExtentDescriptor> HFSVolumeEditor::forkExtents(uint32_t fileID, uint8_t forkType,
                                                              const HFSExtentRecord& first) {
    std::vector<HFSExtentDescriptor> extents;
    uint64_t blocks = 0;
    bool ended = false;
    auto take = [&](const HFSExtentRecord& record) {
        for (const HFSExtentDescriptor& extent : record) {
            // An empty descriptor ends the fork, but the loop goes on, so that a used one after
            // it, as in {5,2} {0,0} {9,1}, is caught as damage.
            if (extent.blockCount == 0) {
                ended = true;
                continue;
            }
            // An extent may end exactly at the last allocation block: with 100 blocks on the
            // volume, start 98 and count 2 pass, count 3 fails.
            if (ended || uint64_t{extent.startBlock} + extent.blockCount > mdb_.drNmAlBlks)
                HFSEditFail("EDIT_BAD_EXTENTS %@", fileID);
            extents.push_back(extent);
            blocks += extent.blockCount;
        }
    };
    take(first);
    // The walk stops at the first record of another file or fork. With first extents of 4, 2 and 1
    // blocks, the first overflow record must be keyed 7; after a first record with an empty slot,
    // none may follow.
    extents_->visitFrom(extentKey(fileID, forkType, 0), [&](std::span<const uint8_t> record) {
        HFSExtentKey key{};
        HFSExtentRecord more{};
        if (!HFSSerialization::loadExtentKey(key, record) || key.fileID != fileID || key.forkType != forkType) return false;
        // Each record starts where the extents before it end.
        if (key.startBlock != blocks || ended ||
            !HFSSerialization::loadExtentRecord(more, record.subspan(HFSEditBTree::keySize(record))))
            HFSEditFail("EDIT_BAD_EXTENTS %@", fileID);
        take(more);
        return true;
    });
    return extents;
}

// The fork's overflow records become those of `extents`: a record that is
// there already with the same extents stays untouched, so that growing the
// catalog file rewrites only its last record.
void HFSVolumeEditor::setForkExtents(uint32_t fileID, uint8_t forkType, const std::vector<HFSExtentDescriptor>& extents,
                                     HFSExtentRecord& first) {
    std::map<uint16_t, Bytes> wanted;  // the records past the first, by their first file block
    // Cleared up front, so that an empty list leaves a record of three empty descriptors.
    first = {};
    uint64_t blocks = 0;
    // Seven extents make three records: 0 to 2 go to `first`, 3 to 5 and 6 alone to overflow
    // records, the unused slots staying zero.
    for (size_t i = 0; i < extents.size(); i += 3) {
        HFSExtentRecord record{};
        for (size_t j = 0; j < 3 && i + j < extents.size(); ++j) record[j] = extents[i + j];
        if (i == 0) {
            first = record;
        } else {
            // `blocks` is the fork block where this record starts, and the key has 16 bits for it;
            // a larger value would wrap round to the key of another record.
            if (blocks > UINT16_MAX) HFSEditFail("EDIT_BAD_EXTENTS %@", fileID);
            Bytes bytes = extentKey(fileID, forkType, static_cast<uint16_t>(blocks));
            const Bytes body = HFSSerialization::dataFromExtentRecord(record);
            // Key followed by extents is the layout the tree hands back in visitFrom, which lets
            // the records be compared byte for byte below.
            bytes.insert(bytes.end(), body.begin(), body.end());
            wanted.emplace(static_cast<uint16_t>(blocks), std::move(bytes));
        }
        for (const HFSExtentDescriptor& extent : record) blocks += extent.blockCount;
    }
    // The present records are copied out first, because the tree must not change while it is being
    // walked.
    std::vector<std::pair<uint16_t, Bytes>> present;
    extents_->visitFrom(extentKey(fileID, forkType, 0), [&](std::span<const uint8_t> record) {
        HFSExtentKey key{};
        if (!HFSSerialization::loadExtentKey(key, record) || key.fileID != fileID || key.forkType != forkType) return false;
        present.emplace_back(key.startBlock, Bytes(record.begin(), record.end()));
        return true;
    });
    // Matches old against wanted by starting block: one not wanted is removed, one that differs is
    // replaced. Each match leaves `wanted`, so what remains there is new.
    for (const auto& [startBlock, record] : present) {
        auto it = wanted.find(startBlock);
        if (it == wanted.end()) {
            extents_->remove(extentKey(fileID, forkType, startBlock));
            continue;
        }
        if (it->second != record) extents_->replace(it->second);
        wanted.erase(it);
    }
    for (const auto& [startBlock, record] : wanted) extents_->insert(record);
}

// The extents are read in full before the overflow records that hold them are removed, and a
// damaged list throws before any block is freed. The caller's own record is not cleared: it still
// names the freed blocks until the caller drops or rewrites it.
void HFSVolumeEditor::releaseFork(uint32_t fileID, uint8_t forkType, const HFSExtentRecord& first) {
    for (const HFSExtentDescriptor& extent : forkExtents(fileID, forkType, first)) allocator_.release(extent);
    HFSExtentRecord unused{};
    setForkExtents(fileID, forkType, {}, unused);
}

// Frees the blocks of both forks, 0x00 being the data fork and 0xFF the resource fork. The catalog
// entry stays; settleDesktop removes it right after.
void HFSVolumeEditor::releaseFile(const Entry& entry) {
    releaseFork(entry.file.fileID, 0x00, entry.file.dataExtents);
    releaseFork(entry.file.fileID, 0xFF, entry.file.rsrcExtents);
}

// The record's fields are signed 32-bit, so a length of 3,000,000,000 is stored as -1,294,967,296;
// readFork casts it back to unsigned to recover it.
void HFSVolumeEditor::setForkLengths(HFSCatalogFile& file, uint8_t forkType, uint64_t logical, uint64_t physical) {
    if (forkType == 0x00) {
        file.dataLogicalSize = static_cast<int32_t>(logical);
        file.dataPhysicalSize = static_cast<int32_t>(physical);
        file.dataStartBlock = 0;
    } else {
        file.rsrcLogicalSize = static_cast<int32_t>(logical);
        file.rsrcPhysicalSize = static_cast<int32_t>(physical);
        file.rsrcStartBlock = 0;
    }
}

// Allocates blocks for a new fork, has them filled, and returns its physical size in bytes, with
// the first extents in `first`. The bytes are either handed to the writer's thread or, when
// queueFork declines, copied here.
int32_t HFSVolumeEditor::placeFork(uint32_t fileID, uint8_t forkType, HostForkSource& source,
                                   HFSExtentRecord& first, const std::string& itemName) {
    first = {};
    const uint32_t blocks = blocksFor(source.length);
    // An empty fork owns no blocks and no overflow records, and its source is never opened.
    if (blocks == 0) return 0;
    auto extents = allocator_.allocate(blocks);
    if (!extents) {
        const uint64_t needed = uint64_t{blocks} * blockSize(), free = uint64_t{allocator_.usableFreeBlocks()} * blockSize();
        HFSEditFailVolumeFull(itemName, needed, free, image_);
    }
    // When this returns false, `source` has not been moved from and is still good for the copy
    // below.
    if (queueFork(std::move(source), *extents, itemName)) {
        setForkExtents(fileID, forkType, *extents, first);
        return static_cast<int32_t>(uint64_t{blocks} * blockSize());
    }
    Error error;
    auto reader = HostForkReader::open(source, &error);
    if (!reader) throw HFSEditFailure{error};
    Bytes buffer;
    uint64_t left = source.length;
    for (const HFSExtentDescriptor& extent : *extents) {
        const uint64_t extentBytes = uint64_t{extent.blockCount} * blockSize();
        for (uint64_t done = 0; done < extentBytes;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(kCopyPiece, extentBytes - done));
            // Zeroing the piece fills the tail of the last block: with 4096-byte blocks a source
            // of 5000 bytes takes 8192, the last 3192 of them zeros instead of bytes left from an
            // earlier piece.
            buffer.assign(piece, 0);
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece, left));
            // A read may give less than was asked for, so it is repeated; no bytes at all before
            // `wanted` is reached means the source is shorter than its stated length.
            for (size_t got = 0; got < wanted;) {
                const size_t n = reader->read(std::span<uint8_t>(buffer).subspan(got, wanted - got));
                if (n == 0) HFSEditFail("EDIT_SOURCE_CHANGED %@", itemName);
                got += n;
            }
            left -= wanted;
            writeForkBytes(extent.startBlock, done, buffer);
            done += piece;
            // Counts source bytes without the padding, so the total comes to source.length, the
            // same as queueFork reports.
            report({}, wanted);
        }
    }
    setForkExtents(fileID, forkType, *extents, first);
    return static_cast<int32_t>(uint64_t{blocks} * blockSize());
}

// A fork whose blocks were all free at the last commit, and which no piece
// of the overlay covers, is copied by the writer's thread while the edit
// goes on (HFSEditDataWriter.h).
bool HFSVolumeEditor::queueFork(HostForkSource&& source, const std::vector<HFSExtentDescriptor>& extents,
                                const std::string& itemName) {
    // Each `return false` comes before `source` is moved and before anything is queued, so the
    // caller can fall back to copying. One unsuitable block is enough to decline the whole fork.
    if (!dataWriter_) return false;
    HFSEditDataWriter::ForkJob job;
    for (const HFSExtentDescriptor& extent : extents) {
        for (uint32_t i = 0; i < extent.blockCount; ++i)
            if (!wasFreeAtCommit(uint64_t{extent.startBlock} + i)) return false;
        // The job's ranges are offsets in the image file, hence the volume's own offset; they must
        // lie inside both the volume and the file.
        const uint64_t offset = volumeOffset_ + blockOffset(extent.startBlock);
        const uint64_t length = uint64_t{extent.blockCount} * blockSize();
        if (!rangeFits(volumeOffset_ + volumeLength_, offset, length) || !rangeFits(overlay_->fileSize(), offset, length))
            HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, length);
        if (overlay_->holds(offset, length)) return false;
        job.ranges.emplace_back(offset, length);
    }
    // Taken before the source is moved into the job. The progress is reported in full on queueing,
    // not as the bytes are copied.
    const uint64_t length = source.length;
    job.source = std::move(source);
    job.itemName = itemName;
    dataWriter_->queueFork(std::move(job));
    changed_ = true;
    report({}, length);
    return true;
}

// Blocks that were free at the last commit are written ahead, straight to
// the image (HFSEditDataWriter.h); blocks this edit freed are still the old
// files' on the disk and go through the journal.
void HFSVolumeEditor::writeForkBytes(uint32_t startBlock, uint64_t byteInExtent, std::span<const uint8_t> bytes) {
    // Splits the bytes into runs of blocks that take the same path. With 4096-byte blocks, 12288
    // bytes over two blocks free at the commit and one in use make a direct write of 8192 and a
    // writeVolume of 4096.
    const uint64_t size = blockSize(), end = byteInExtent + bytes.size();
    auto ahead = [&](uint64_t byte) { return dataWriter_ != nullptr && wasFreeAtCommit(startBlock + byte / size); };
    for (uint64_t at = byteInExtent; at < end;) {
        const bool direct = ahead(at);
        // The blocks alike from here on.
        uint64_t runEnd = (at / size + 1) * size;
        while (runEnd < end && ahead(runEnd) == direct) runEnd += size;
        // The bytes may end inside a block, so the run is cut there.
        runEnd = std::min(runEnd, end);
        const uint64_t offset = blockOffset(startBlock) + at;
        const auto part = bytes.subspan(static_cast<size_t>(at - byteInExtent), static_cast<size_t>(runEnd - at));
        at = runEnd;
        if (!direct) {
            writeVolume(offset, part);
            continue;
        }
        // This path does not go through writeVolume, so the range is checked here against the
        // volume and against the file.
        if (!rangeFits(volumeLength_, offset, part.size()) ||
            !rangeFits(overlay_->fileSize(), volumeOffset_ + offset, part.size()))
            HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, part.size());
        dataWriter_->write(volumeOffset_ + offset, part);
        // What the overlay holds of these blocks (nothing, as a rule) must not hide the new bytes.
        if (overlay_->holds(volumeOffset_ + offset, part.size())) overlay_->write(volumeOffset_ + offset, part);
        changed_ = true;
    }
}

// Asks the bitmap of the last commit, not the allocator's present state. The highest bit of a byte
// is its first block: block 10 is byte 1, mask 0x20. A block outside the volume or the bitmap
// counts as in use, which keeps it off the direct path.
bool HFSVolumeEditor::wasFreeAtCommit(uint64_t block) const {
    if (block >= mdb_.drNmAlBlks || block / 8 >= originalBitmap_.size()) return false;
    return (originalBitmap_[block / 8] & (0x80 >> (block % 8))) == 0;
}

// Returns the fork's first bytes, up to `limit` or its logical length, whichever is less; if the
// extents hold fewer, the result is shorter.
Bytes HFSVolumeEditor::readFork(const HFSCatalogFile& file, uint8_t forkType, uint64_t limit) {
    const auto extents = forkExtents(file.fileID, forkType, forkType == 0 ? file.dataExtents : file.rsrcExtents);
    const uint64_t logical = static_cast<uint32_t>(forkType == 0 ? file.dataLogicalSize : file.rsrcLogicalSize);
    uint64_t length = std::min(logical, limit);
    Bytes bytes;
    for (const HFSExtentDescriptor& extent : extents) {
        // The last extent is read only as far as the length goes, leaving out the padding of its
        // final block.
        const uint64_t take = std::min<uint64_t>(length, uint64_t{extent.blockCount} * blockSize());
        if (take == 0) break;
        const size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(take));
        readVolume(blockOffset(extent.startBlock), std::span<uint8_t>(bytes).subspan(at));
        length -= take;
    }
    return bytes;
}

}  // namespace hfs
