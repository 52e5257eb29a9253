// What a mount asks of an edit: entries and fork bytes read by path, the
// free space, empty files made, a fork or the Finder information replaced
// whole, and the edit's changes forgotten after a failure without giving up
// the image's lock.
//
// A fork is replaced rather than patched: the old extents go back to the
// allocator when the volume has no room for both, so that a rewrite of a
// large fork needs no more room than its new length. Until the commit the
// disk's catalog and bitmap still hold the old fork, and the new bytes lie
// in blocks they call free or in the overlay, so a replacement that fails
// halfway (the volume full, the extents tree out of room) leaves nothing
// behind.
#include <algorithm>
#include <chrono>
#include <cstddef>

#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSEditRoom.h"
#include "edit/HFSVolumeEditor.h"
#include "support/FileHandle.h"

namespace hfs {
namespace {

// Where the 16 + 16 bytes of Finder information lie in an encoded catalog
// record's body: FInfo at 4 and FXInfo at 56 of a file record, DInfo at 22
// and DXInfo at 38 of a folder record.
constexpr size_t kFileUserInfo = offsetof(HFSCatalogFile, userInfo);
constexpr size_t kFileFinderInfo = offsetof(HFSCatalogFile, finderInfo);
constexpr size_t kFolderUserInfo = offsetof(HFSCatalogFolder, userInfo);
constexpr size_t kFolderFinderInfo = offsetof(HFSCatalogFolder, finderInfo);

uint64_t forkLength(int32_t logical) { return logical < 0 ? 0 : static_cast<uint64_t>(logical); }

// Runs a query: its failure fills `*error` and leaves the edit as it was.
template <typename Result, typename Query>
std::optional<Result> runQuery(const Query& query, Error* error) {
    try {
        return query();
    } catch (...) {
        HFSEditErrorOfCurrentException(error);
    }
    return std::nullopt;
}

}  // namespace

// ---- Queries ----------------------------------------------------------------------

namespace {

template <typename Entry>
HFSEditItem itemOf(const Entry& entry) {
    HFSEditItem item;
    item.cnid = entry.cnid();
    item.parentID = entry.parentID;
    item.name = HFSSerialization::decodeHFSFilename(entry.name);
    item.isFolder = entry.isFolder;
    Bytes body;
    uint32_t created = 0, modified = 0;
    if (entry.isFolder) {
        body = HFSSerialization::dataFromFolderRecord(entry.folder);
        std::copy_n(body.begin() + kFolderUserInfo, 16, item.finderInfo.begin());
        std::copy_n(body.begin() + kFolderFinderInfo, 16, item.finderInfo.begin() + 16);
        item.valence = entry.folder.valence;
        created = entry.folder.createDate;
        modified = entry.folder.modifyDate;
    } else {
        body = HFSSerialization::dataFromFileRecord(entry.file);
        std::copy_n(body.begin() + kFileUserInfo, 16, item.finderInfo.begin());
        std::copy_n(body.begin() + kFileFinderInfo, 16, item.finderInfo.begin() + 16);
        item.locked = (entry.file.flags & kHFSFileLockedMask) != 0;
        item.dataLength = forkLength(entry.file.dataLogicalSize);
        item.resourceLength = forkLength(entry.file.rsrcLogicalSize);
        created = entry.file.createDate;
        modified = entry.file.modifyDate;
    }
    item.created = HFSSerialization::cocoaDateFromHFSDate(created).value_or(0);
    item.modified = HFSSerialization::cocoaDateFromHFSDate(modified).value_or(0);
    return item;
}

}  // namespace

std::optional<HFSEditItem> HFSVolumeEditor::itemAtPath(const std::string& path, Error* error) {
    return runQuery<HFSEditItem>([&] { return itemOf(entryForPath(path)); }, error);
}

std::optional<std::vector<HFSEditItem>> HFSVolumeEditor::folderItems(const std::string& path, Error* error) {
    return runQuery<std::vector<HFSEditItem>>(
        [&] {
            const Entry folder = entryForPath(path);
            if (!folder.isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(folder));
            std::vector<HFSEditItem> items;
            for (const Entry& child : children(folder.cnid())) items.push_back(itemOf(child));
            return items;
        },
        error);
}

// Where `length` bytes of a fork from `offset` lie in the volume, as (offset,
// length) pieces in fork order, ending at the fork's logical length.
std::vector<std::pair<uint64_t, uint64_t>> HFSVolumeEditor::forkPieces(const Entry& entry, uint8_t forkType,
                                                                       uint64_t offset, uint64_t length) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    if (entry.isFolder) return pieces;
    const bool data = forkType == 0x00;
    const uint64_t logical = forkLength(data ? entry.file.dataLogicalSize : entry.file.rsrcLogicalSize);
    if (offset >= logical) return pieces;
    const uint64_t wanted = std::min(length, logical - offset);
    uint64_t extentStart = 0, done = 0;
    for (const HFSExtentDescriptor& extent :
         forkExtents(entry.file.fileID, forkType, data ? entry.file.dataExtents : entry.file.rsrcExtents)) {
        const uint64_t extentBytes = uint64_t{extent.blockCount} * blockSize();
        const uint64_t at = offset + done;
        if (at < extentStart + extentBytes) {
            const uint64_t inside = at - extentStart;
            const uint64_t take = std::min(wanted - done, extentBytes - inside);
            pieces.emplace_back(blockOffset(extent.startBlock) + inside, take);
            done += take;
        }
        extentStart += extentBytes;
        if (done == wanted) break;
    }
    // A fork whose extents end before its length is damaged.
    if (done != wanted) HFSEditFail("EDIT_BAD_EXTENTS %@", entry.file.fileID);
    return pieces;
}

std::optional<size_t> HFSVolumeEditor::readForkRange(const std::string& path, uint8_t forkType, uint64_t offset,
                                                     std::span<uint8_t> out, Error* error) {
    return runQuery<size_t>(
        [&]() -> size_t {
            size_t done = 0;
            for (const auto& [where, take] : forkPieces(entryForPath(path), forkType, offset, out.size())) {
                readVolume(where, out.subspan(done, static_cast<size_t>(take)));
                done += static_cast<size_t>(take);
            }
            return done;
        },
        error);
}

std::optional<std::vector<std::pair<uint64_t, uint64_t>>> HFSVolumeEditor::forkRangeInImage(
    const std::string& path, uint8_t forkType, uint64_t offset, uint64_t length, Error* error) {
    using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;
    return runQuery<Pieces>(
        [&]() -> Pieces {
            if (changed_) HFSEditFail("EDIT_INTERNAL %@", "uncommitted changes");
            Pieces pieces = forkPieces(entryForPath(path), forkType, offset, length);
            for (auto& [where, take] : pieces) {
                if (!rangeFits(volumeLength_, where, take)) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", where, take);
                where += volumeOffset_;
            }
            return pieces;
        },
        error);
}

HFSEditSpace HFSVolumeEditor::space() const {
    return HFSEditSpace{blockSize(), mdb_.drNmAlBlks, allocator_.usableFreeBlocks()};
}

// ---- Operations ---------------------------------------------------------------------

bool HFSVolumeEditor::createFile(const std::string& path, Error* error) {
    return run(
        [&] {
            const auto [parentPath, last] = HFSEditSplitPath(path);
            const Entry parent = entryForPath(parentPath);
            if (!parent.isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(parent));
            Entry entry;
            entry.parentID = parent.cnid();
            entry.name = hfsName(last);
            entry.file.recordType = kHFSFileRecord;
            entry.file.fileID = newCNID();
            entry.file.createDate = entry.file.modifyDate = HFSEditNow();
            insertEntry(entry);
        },
        error);
}

// The new blocks are chosen while the old fork still holds its own, so that
// they are blocks free at the last commit: those the editor writes ahead,
// straight to the image and outside the journal (HFSEditDataWriter.h,
// writeForkBytes). Only without room for both does the old fork give its
// blocks back first; its bytes then go through the journal, being still the
// old fork's on the disk until the commit.
bool HFSVolumeEditor::writeFork(const std::string& path, uint8_t forkType, std::span<const uint8_t> bytes,
                                Error* error) {
    return run(
        [&] {
            Entry entry = entryForPath(path);
            if (entry.isFolder) HFSEditFail("EDIT_NOT_A_FILE %@", pathOf(entry));
            if (readOnly_) HFSEditFail("EDIT_READ_ONLY %@", image_.string());
            if (bytes.size() > static_cast<uint64_t>(INT32_MAX)) HFSEditFail("EDIT_FORK_TOO_LARGE %@", pathOf(entry));
            const bool data = forkType == 0x00;
            HFSExtentRecord& first = data ? entry.file.dataExtents : entry.file.rsrcExtents;
            const uint32_t blocks = blocksFor(bytes.size());
            std::optional<std::vector<HFSExtentDescriptor>> extents = allocator_.allocate(blocks);
            releaseFork(entry.file.fileID, forkType, first);
            first = {};
            if (!extents) extents = allocator_.allocate(blocks);
            if (!extents) {
                const uint64_t needed = uint64_t{blocks} * blockSize();
                const uint64_t free = uint64_t{allocator_.usableFreeBlocks()} * blockSize();
                HFSEditFailVolumeFull(pathOf(entry), needed, free, image_);
            }
            uint64_t done = 0;
            for (const HFSExtentDescriptor& extent : *extents) {
                const uint64_t extentBytes = uint64_t{extent.blockCount} * blockSize();
                const uint64_t take = std::min<uint64_t>(extentBytes, bytes.size() - done);
                writeForkBytes(extent.startBlock, 0, bytes.subspan(static_cast<size_t>(done), static_cast<size_t>(take)));
                // The slack of the last block is zero, as a build leaves it.
                if (take < extentBytes) writeForkBytes(extent.startBlock, take, Bytes(static_cast<size_t>(extentBytes - take), 0));
                done += take;
            }
            setForkExtents(entry.file.fileID, forkType, *extents, first);
            setForkLengths(entry.file, forkType, bytes.size(), uint64_t{blocks} * blockSize());
            entry.file.modifyDate = HFSEditNow();
            updateEntry(entry);
        },
        error);
}

bool HFSVolumeEditor::setFinderInfo(const std::string& path, const std::array<uint8_t, 32>& finderInfo, Error* error) {
    return run(
        [&] {
            Entry entry = entryForPath(path);
            if (entry.isFolder) {
                Bytes body = HFSSerialization::dataFromFolderRecord(entry.folder);
                std::copy_n(finderInfo.begin(), 16, body.begin() + kFolderUserInfo);
                std::copy_n(finderInfo.begin() + 16, 16, body.begin() + kFolderFinderInfo);
                if (!HFSSerialization::loadFolderRecord(entry.folder, body)) HFSEditFail("EDIT_BAD_RECORD");
            } else {
                Bytes body = HFSSerialization::dataFromFileRecord(entry.file);
                std::copy_n(finderInfo.begin(), 16, body.begin() + kFileUserInfo);
                std::copy_n(finderInfo.begin() + 16, 16, body.begin() + kFileFinderInfo);
                if (!HFSSerialization::loadFileRecord(entry.file, body)) HFSEditFail("EDIT_BAD_RECORD");
            }
            // The root folder's name is never locked: checkers report one that is.
            const uint16_t flags = entry.isFolder ? entry.folder.userInfo.frFlags : entry.file.userInfo.fdFlags;
            if (entry.parentID == kHFSRootParentID && (flags & kHFSFinderNameLocked) != 0)
                HFSEditFail("EDIT_ROOT_NAME_LOCKED");
            updateEntry(entry);
        },
        error);
}

bool HFSVolumeEditor::discardChanges(Error* error) {
    failed_ = false;
    windowHeldAtFirstRemoval_.reset();
    return run(
        [&] {
            catalog_.reset();
            extents_.reset();
            overlay_ = std::make_unique<HFSEditOverlay>(image_, fd_, overlay_->fileSize());
            Bytes bytes(kHFSMDBSize);
            readVolume(kHFSMDBOffset, bytes);
            if (!HFSSerialization::loadMDB(mdb_, bytes) || mdb_.drSigWord != kHFSSigWord)
                HFSEditFail("EDIT_NO_VOLUME %@ %@", image_.string(), "");
            originalBitmap_.assign(static_cast<size_t>((uint64_t{mdb_.drNmAlBlks} + 7) / 8), 0);
            readVolume(uint64_t{mdb_.drVBMSt} * kHFSSectorSize, originalBitmap_);
            allocator_ = HFSEditAllocator(originalBitmap_, mdb_.drNmAlBlks, mdb_.drAllocPtr);
            // The streams keep their blocks, those a fork took in the discarded edit too.
            for (const HFSExtentDescriptor& extent : taken_) markReserved(extent, true);
            taken_.clear();
            for (uint32_t block = 0; block < mdb_.drNmAlBlks; ++block)
                if (isReserved(block)) allocator_.markInUse({static_cast<uint16_t>(block), 1});
            // The failure took the writer of new forks with it (run).
            if (!diskCopy_ && !dataWriter_) dataWriter_ = std::make_unique<HFSEditDataWriter>(image_, fd_, &streamBytesLost_);
            loadTreeExtents();
            changed_ = false;
        },
        error);
}

}  // namespace hfs
