// Files written as streams: from their start on, each write where the last
// ended, into blocks the editor holds back for them (HFSVolumeEditor's
// reserveBlocks, HFSEditMountStreams.cpp), committed by one transaction of
// their extents and catalog record. A copy into the mount so costs one write
// of its bytes to the image, where the bytes kept in memory are written
// there once more at the commit.
//
// Nothing of a stream is on the volume before its commit: its blocks are
// free on the disk, so a mount killed before then leaves the file as its last
// commit had it. Any other use of the file's bytes (a write elsewhere, a
// read, a truncate) first brings them into memory (settle), and the file goes
// on as any other; so does one whose volume has no blocks to spare, which
// then meets the full volume as every other write does.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "mount/HFSMountFileSystem.h"

namespace hfs {
namespace {

// A stream's blocks are reserved in runs that double, from 1 MiB up to 64
// MiB: few extents for a large file, little held back for a small one.
constexpr uint64_t kFirstReservation = 1 << 20;
constexpr uint64_t kLargestReservation = 64 << 20;

}  // namespace

std::optional<int> HFSMountFileSystem::streamWrite(OpenFile& file, uint64_t length, uint64_t offset,
                                                  const StreamPut& put) {
    if (file.sidecar || !file.loaded || file.removed || options_.readOnly || length == 0) return std::nullopt;
    if (!file.stream) {
        // Only a fork begun anew: made, emptied, or empty.
        if (offset != 0 || file.bytes.size() != 0) return std::nullopt;
        file.stream.emplace();
    }
    Stream& stream = *file.stream;
    if (offset != stream.length || !reserveFor(stream, offset + length)) return std::nullopt;
    Error error;
    if (!put(stream.extents, error)) {
        QWReportError(error);
        cacheTrusted_ = false;
        return -EIO;
    }
    stream.length += length;
    file.dirty = true;
    return static_cast<int>(length);
}

bool HFSMountFileSystem::reserveFor(Stream& stream, uint64_t length) {
    const uint64_t blockSize = editor_->space().blockSize;
    const uint64_t needed = (length + blockSize - 1) / blockSize;
    if (needed <= stream.reservedBlocks) return true;
    const uint64_t doubled = std::clamp<uint64_t>(stream.reservedBlocks * blockSize, kFirstReservation, kLargestReservation);
    const uint64_t generous = std::min<uint64_t>(std::max(needed - stream.reservedBlocks, doubled / blockSize), UINT16_MAX);
    std::optional<uint32_t> after;
    if (!stream.extents.empty()) after = uint32_t{stream.extents.back().startBlock} + stream.extents.back().blockCount - 1;
    auto extents = editor_->reserveBlocks(static_cast<uint32_t>(generous), after);
    if (!extents && generous > needed - stream.reservedBlocks)
        extents = editor_->reserveBlocks(static_cast<uint32_t>(needed - stream.reservedBlocks), after);
    if (!extents) {
        trimStreams();
        extents = editor_->reserveBlocks(static_cast<uint32_t>(needed - stream.reservedBlocks), after);
    }
    if (!extents) return false;
    for (const HFSExtentDescriptor& extent : *extents) {
        stream.reservedBlocks += extent.blockCount;
        HFSExtentDescriptor* last = stream.extents.empty() ? nullptr : &stream.extents.back();
        if (last && uint32_t{last->startBlock} + last->blockCount == extent.startBlock &&
            uint32_t{last->blockCount} + extent.blockCount <= UINT16_MAX) {
            last->blockCount = static_cast<uint16_t>(last->blockCount + extent.blockCount);
        } else {
            stream.extents.push_back(extent);
        }
    }
    return true;
}

int HFSMountFileSystem::settle(OpenFile& file) {
    if (!file.stream) return 0;
    const Stream stream = std::move(*file.stream);
    file.stream.reset();
    file.bytes.resize(0);
    Bytes piece(1 << 20);
    int status = 0;
    for (uint64_t done = 0; done < stream.length;) {
        const auto take = static_cast<size_t>(std::min<uint64_t>(piece.size(), stream.length - done));
        Error error;
        if (!editor_->readReserved(stream.extents, done, std::span<uint8_t>(piece).first(take), &error)) {
            QWReportError(error);
            cacheTrusted_ = false;
            status = -EIO;
            break;
        }
        file.bytes.write(done, std::span<const uint8_t>(piece).first(take));
        done += take;
    }
    editor_->giveBackBlocks(stream.extents);
    return status;
}

void HFSMountFileSystem::trimStream(Stream& stream) {
    const uint64_t blockSize = editor_->space().blockSize;
    uint64_t keep = (stream.length + blockSize - 1) / blockSize;
    std::vector<HFSExtentDescriptor> kept, spare;
    for (const HFSExtentDescriptor& extent : stream.extents) {
        const auto take = static_cast<uint16_t>(std::min<uint64_t>(keep, extent.blockCount));
        if (take != 0) kept.push_back({extent.startBlock, take});
        if (take != extent.blockCount)
            spare.push_back({static_cast<uint16_t>(extent.startBlock + take), static_cast<uint16_t>(extent.blockCount - take)});
        keep -= take;
    }
    editor_->giveBackBlocks(spare);
    stream.extents = kept;
    stream.reservedBlocks = (stream.length + blockSize - 1) / blockSize;
}

// The blocks every stream holds beyond its bytes go back: before the volume
// is called full, no stream's reserve may be what fills it.
void HFSMountFileSystem::trimStreams() {
    for (auto& [handle, file] : handles_)
        if (file->stream) trimStream(*file->stream);
}

int HFSMountFileSystem::commitStream(OpenFile& file) {
    Stream& stream = *file.stream;
    // The fork takes exactly its own blocks.
    trimStream(stream);
    Error error;
    const int status = commit(editor_->takeReservedFork(file.path, 0x00, stream.extents, stream.length, &error), error,
                              -ENOSPC);
    if (status != 0) return status;
    // The fork is the volume's now; a write after this one reads it back first (load).
    file.committedLength = stream.length;
    file.stream.reset();
    file.dirty = false;
    file.loaded = false;
    return 0;
}

bool HFSMountFileSystem::mayKeepCache(const std::string& path) {
    if (!cacheTrusted_ || sidecarBase(path)) return false;
    return !readsPastCache(path);
}

bool HFSMountFileSystem::readsPastCache(const std::string& path) {
    if (writtenPastCache_.empty() || sidecarBase(path)) return false;
    const auto found = item(path);
    return found && writtenPastCache_.count(found->cnid) != 0;
}

bool HFSMountFileSystem::writesPastCache(uint64_t handle, int flags) {
    if ((flags & O_ACCMODE) == O_RDONLY) return false;
    auto open = handles_.find(handle);
    if (open == handles_.end()) return false;
    const OpenFile& file = *open->second;
    if (file.sidecar || !file.loaded || file.bytes.size() != 0 || file.stream) return false;
    const auto found = item(file.path);
    if (!found) return false;
    writtenPastCache_.insert(found->cnid);
    return true;
}

void HFSMountFileSystem::dropStream(OpenFile& file) {
    if (!file.stream) return;
    editor_->giveBackBlocks(file.stream->extents);
    file.stream.reset();
}

}  // namespace hfs
