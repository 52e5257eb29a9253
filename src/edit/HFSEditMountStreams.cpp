// The forks a mount writes as they come: blocks reserved across the edit's
// transactions, written outside the journal, and taken into a fork by one
// transaction.
//
// A reserved block is free in the volume bitmap on the disk, as it was at
// the last commit, and stays so: every commit writes the allocator's bitmap
// without the reserved blocks (diskBitmap), and drFreeBks counts them free.
// No extent on the disk refers to them, so their bytes may change at any
// time outside the journal, as the forks written ahead do
// (HFSEditDataWriter.h): a mount killed while a stream runs leaves blocks
// that are free and hold garbage no reader looks at. The allocator marks them
// in use, so that no fork, tree growth or other stream of the edit is given
// them. When the fork takes them, the transaction that commits its extents
// and catalog record also writes them in use in the bitmap; the journal syncs
// the image before it goes, and with it the bytes written here.
//
// Only blocks free on the disk may be reserved: none is taken while the edit
// holds uncommitted changes (a block freed by them is still another file's on
// the disk until the commit), and none on a DiskCopy image, whose checksum
// covers the free blocks too.
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "edit/HFSEditFailure.h"
#include "edit/HFSEditJournalFormat.h"
#include "edit/HFSVolumeEditor.h"

namespace hfs {
namespace {

template <typename Step>
bool guardedIO(const std::filesystem::path& image, Error* error, const Step& step) {
    try {
        step();
        return true;
    } catch (const journal::IOFailure& failure) {
        journal::generateIOError(error, failure);
    } catch (const journal::Stopped&) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "JOURNAL_STOPPED %@", image.string());
    } catch (...) {
        HFSEditErrorOfCurrentException(error);
    }
    return false;
}

}  // namespace

bool HFSVolumeEditor::isReserved(uint32_t block) const {
    if (block / 8 >= reserved_.size()) return false;
    return (reserved_[block / 8] & (0x80 >> (block % 8))) != 0;
}

void HFSVolumeEditor::markReserved(const HFSExtentDescriptor& extent, bool reserved) {
    if (reserved_.empty()) reserved_.assign(static_cast<size_t>((uint64_t{mdb_.drNmAlBlks} + 7) / 8), 0);
    for (uint32_t block = extent.startBlock; block < uint32_t{extent.startBlock} + extent.blockCount; ++block) {
        if (block >= mdb_.drNmAlBlks || isReserved(block) == reserved) continue;
        const auto bit = static_cast<uint8_t>(0x80 >> (block % 8));
        reserved_[block / 8] = static_cast<uint8_t>(reserved ? reserved_[block / 8] | bit : reserved_[block / 8] & ~bit);
        reservedCount_ += reserved ? 1u : -1u;
    }
}

Bytes HFSVolumeEditor::diskBitmap() const {
    Bytes bitmap = allocator_.bitmap();
    for (size_t i = 0; reservedCount_ != 0 && i < reserved_.size() && i < bitmap.size(); ++i)
        bitmap[i] = static_cast<uint8_t>(bitmap[i] & ~reserved_[i]);
    return bitmap;
}

std::optional<std::vector<HFSExtentDescriptor>> HFSVolumeEditor::reserveBlocks(uint32_t count,
                                                                               std::optional<uint32_t> after) {
    if (count == 0 || readOnly_ || failed_ || changed_ || diskCopy_ || streamBytesLost_ ||
        count > allocator_.usableFreeBlocks())
        return std::nullopt;
    std::vector<HFSExtentDescriptor> extents;
    // Straight after the stream's last block, so that its fork stays in few extents.
    if (after && *after + 1 < mdb_.drNmAlBlks) {
        const uint32_t room = allocator_.freeRunAt(*after + 1, std::min<uint32_t>(count, UINT16_MAX));
        if (room == count) extents = {*allocator_.allocateRun(room, *after + 1)};
    }
    if (extents.empty()) {
        auto found = allocator_.allocate(count);
        if (!found) return std::nullopt;
        extents = std::move(*found);
    }
    for (const HFSExtentDescriptor& extent : extents) {
        markReserved(extent, true);
        // Free on the disk, or the stream would write into a file's blocks.
        for (uint32_t i = 0; i < extent.blockCount; ++i)
            if (!wasFreeAtCommit(uint64_t{extent.startBlock} + i)) {
                giveBackBlocks(extents);
                return std::nullopt;
            }
    }
    return extents;
}

void HFSVolumeEditor::giveBackBlocks(const std::vector<HFSExtentDescriptor>& extents) {
    for (const HFSExtentDescriptor& extent : extents) {
        for (uint32_t block = extent.startBlock; block < uint32_t{extent.startBlock} + extent.blockCount; ++block) {
            if (!isReserved(block)) continue;
            markReserved({static_cast<uint16_t>(block), 1}, false);
            allocator_.release({static_cast<uint16_t>(block), 1});
        }
    }
}

// The image file's pieces of [forkOffset, forkOffset + length) of a stream,
// every block of them reserved.
std::vector<std::pair<uint64_t, uint64_t>> HFSVolumeEditor::reservedPieces(const std::vector<HFSExtentDescriptor>& extents,
                                                                           uint64_t forkOffset, uint64_t length) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    uint64_t extentStart = 0, done = 0;
    for (const HFSExtentDescriptor& extent : extents) {
        const uint64_t extentBytes = uint64_t{extent.blockCount} * blockSize();
        const uint64_t at = forkOffset + done;
        if (done < length && at < extentStart + extentBytes) {
            const uint64_t inside = at - extentStart;
            const uint64_t take = std::min<uint64_t>(length - done, extentBytes - inside);
            const uint32_t firstBlock = extent.startBlock + static_cast<uint32_t>(inside / blockSize());
            const uint32_t lastBlock = extent.startBlock + static_cast<uint32_t>((inside + take - 1) / blockSize());
            for (uint32_t block = firstBlock; block <= lastBlock; ++block)
                if (!isReserved(block)) HFSEditFail("EDIT_INTERNAL %@", "a stream's block is not reserved");
            const uint64_t offset = blockOffset(extent.startBlock) + inside;
            if (!rangeFits(volumeLength_, offset, take)) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, take);
            pieces.emplace_back(volumeOffset_ + offset, take);
            done += take;
        }
        extentStart += extentBytes;
    }
    if (done != length) HFSEditFail("EDIT_INTERNAL %@", "a stream past its blocks");
    return pieces;
}

// A piece the overlay read around a stream's blocks would hide their new
// bytes: with no change of the edit in it, the overlay is only a cache.
void HFSVolumeEditor::forgetCachedPieces(const std::vector<std::pair<uint64_t, uint64_t>>& pieces) {
    for (const auto& [offset, length] : pieces) {
        if (!overlay_->holds(offset, length)) continue;
        if (changed_) HFSEditFail("EDIT_INTERNAL %@", "a stream written into an open edit");
        overlay_ = std::make_unique<HFSEditOverlay>(image_, fd_, overlay_->fileSize());
    }
}

// Only a hint, that the system start writing these bytes now: the sync of
// the commit then finds little left to do.
void HFSVolumeEditor::startWriteback(const std::vector<std::pair<uint64_t, uint64_t>>& pieces) const {
    for (const auto& [offset, length] : pieces)
        ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool HFSVolumeEditor::writeReserved(const std::vector<HFSExtentDescriptor>& extents, uint64_t forkOffset,
                                    std::span<const uint8_t> bytes, Error* error) {
    return guardedIO(image_, error, [&] {
        if (streamBytesLost_) HFSEditFail("EDIT_STREAM_LOST %@", image_.string());
        const auto pieces = reservedPieces(extents, forkOffset, bytes.size());
        forgetCachedPieces(pieces);
        // On the writer's thread, while the mount takes the next request; a
        // read or write of the volume near them, and the commit, wait for them.
        if (dataWriter_) return dataWriter_->queueBytes(bytes, pieces);
        size_t done = 0;
        for (const auto& [offset, length] : pieces) {
            journal::writeAt(fd_, bytes.subspan(done, static_cast<size_t>(length)), offset, image_);
            done += static_cast<size_t>(length);
        }
        startWriteback(pieces);
    });
}

bool HFSVolumeEditor::readReserved(const std::vector<HFSExtentDescriptor>& extents, uint64_t forkOffset,
                                   std::span<uint8_t> out, Error* error) {
    return guardedIO(image_, error, [&] {
        if (dataWriter_) dataWriter_->send();
        if (streamBytesLost_) HFSEditFail("EDIT_STREAM_LOST %@", image_.string());
        size_t done = 0;
        for (const auto& [offset, length] : reservedPieces(extents, forkOffset, out.size())) {
            const auto part = out.subspan(done, static_cast<size_t>(length));
            if (journal::readAt(fd_, part, offset, image_) != part.size())
                HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, length);
            done += part.size();
        }
    });
}

bool HFSVolumeEditor::takeReservedFork(const std::string& path, uint8_t forkType,
                                       const std::vector<HFSExtentDescriptor>& extents, uint64_t length,
                                       Error* error) {
    uint64_t reservedBytes = 0;
    for (const HFSExtentDescriptor& extent : extents) reservedBytes += uint64_t{extent.blockCount} * blockSize();
    const uint64_t physical = uint64_t{blocksFor(length)} * blockSize();
    // The slack of the last block is zero, as a build leaves it.
    if (physical > length && !writeReserved(extents, length, Bytes(static_cast<size_t>(physical - length), 0), error))
        return false;
    return run(
        [&] {
            Entry entry = entryForPath(path);
            if (entry.isFolder) HFSEditFail("EDIT_NOT_A_FILE %@", pathOf(entry));
            if (readOnly_) HFSEditFail("EDIT_READ_ONLY %@", image_.string());
            if (streamBytesLost_) HFSEditFail("EDIT_STREAM_LOST %@", image_.string());
            if (length > static_cast<uint64_t>(INT32_MAX) || physical != reservedBytes)
                HFSEditFail("EDIT_FORK_TOO_LARGE %@", pathOf(entry));
            for (const HFSExtentDescriptor& extent : extents)
                for (uint32_t i = 0; i < extent.blockCount; ++i)
                    if (!isReserved(extent.startBlock + i)) HFSEditFail("EDIT_INTERNAL %@", "a stream's block is not reserved");
            const bool data = forkType == 0x00;
            HFSExtentRecord& first = data ? entry.file.dataExtents : entry.file.rsrcExtents;
            releaseFork(entry.file.fileID, forkType, first);
            for (const HFSExtentDescriptor& extent : extents) {
                markReserved(extent, false);
                taken_.push_back(extent);
            }
            setForkExtents(entry.file.fileID, forkType, extents, first);
            setForkLengths(entry.file, forkType, length, physical);
            entry.file.modifyDate = HFSEditNow();
            updateEntry(entry);
            changed_ = true;
        },
        error);
}

}  // namespace hfs
