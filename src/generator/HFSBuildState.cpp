/*
 * Small services that the stages of a volume build share through one BuildState. Some change the
 * partition: a B-tree file is written at its allocation blocks and those blocks are then set in
 * the volume bitmap. Others look things up in the scan's tables, going from a CNID to a folder, up
 * a chain of parents, or from a file entry to its host path and forks. File descriptors kept by
 * the scan are owned here until a fork is taken, and the destructor handles those left over.
 * Cancelling travels as a thrown BuildCancelled, not as an Error.
 */
#include "generator/HFSBuildState.h"

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "generator/HFSItemSource.h"
#include "support/FileHandle.h"
#include "volume/HFSDiskImage.h"

namespace hfs {

void HFSPartition::BuildState::markBlocks(HFSPartition& partition, uint64_t first, uint64_t count) {
    Bytes& bitmap = partition.volumeBitMap_;
    // A range running past the bitmap is cut at its last bit, so the writes below stay inside the
    // buffer.
    const uint64_t end = std::min<uint64_t>(first + count, bitmap.size() * 8);
    uint64_t block = first;
    // Leading bits up to a byte boundary, whole bytes, then the trailing bits.
    for (; block < end && block % 8 != 0; ++block) bitmap[block / 8] |= static_cast<uint8_t>(0x80 >> (block % 8));
    // Blocks 5 to 18 (first 5, count 14): the loop above sets bits 5 to 7 of byte 0, this fills
    // byte 1, and the last loop sets the top three bits of byte 2 (0xE0).
    if (block + 8 <= end) {
        uint64_t bytes = (end - block) / 8;
        std::memset(bitmap.data() + block / 8, 0xFF, bytes);
        block += bytes * 8;
    }
    for (; block < end; ++block) bitmap[block / 8] |= static_cast<uint8_t>(0x80 >> (block % 8));
}

bool HFSPartition::BuildState::writeTreeFile(HFSPartition& partition, uint64_t first, const Bytes& file,
                                             bool synchronize, Error* error) {
    auto image = partition.diskImage();
    if (!image || !image->fileHandle()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        return false;
    }
    const uint32_t blockSize = partition.allocationBlockSize();
    try {
        FileHandle& handle = *image->fileHandle();
        handle.seekToFileOffset(partition.buildState_->allocationAreaStart() + first * blockSize);
        handle.writeData(file);
        if (file.size() % blockSize != 0) handle.writeZeros(blockSize - file.size() % blockSize);
        if (synchronize) handle.synchronizeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    // Marking comes after the write, so the catch path leaves the bitmap untouched.
    markBlocks(partition, first, HFSDivideRoundingUp(file.size(), blockSize));
    return true;
}

uint64_t HFSPartition::BuildState::usableBlocks(const HFSPartition& partition) {
    uint64_t blocks = partition.numberOfAllocationBlocks();
    // The zero case keeps the unsigned subtraction from wrapping to a huge count.
    return blocks == 0 ? 0 : blocks - 1;
}

void HFSPartition::BuildState::reportProgress(const HFSBuildOptions& options, const std::string& currentItem) {
    // Every stage reports here between items and inside large forks, so this is
    // where a cancel request is seen; the driver turns it into "BUILD_CANCELLED".
    if (options.cancelFlag && options.cancelFlag->load(std::memory_order_relaxed)) throw BuildCancelled{};
    // Tested after the cancel flag, so a build without an observer can still be cancelled.
    if (!options.progress) return;
    progress.currentItem = currentItem;
    options.progress(progress);
}

}  // namespace hfs

namespace hfs {

size_t HFSPartition::BuildState::folderIndex(uint32_t cnid) const {
    // The binary search relies on `folders` staying in ascending CNID order.
    auto it = std::lower_bound(folders.begin(), folders.end(), cnid,
                               [](const Folder& folder, uint32_t wanted) { return folder.cnid < wanted; });
    return it != folders.end() && it->cnid == cnid ? static_cast<size_t>(it - folders.begin()) : folders.size();
}

bool HFSPartition::BuildState::isFolderOrAncestor(size_t index, uint64_t device, uint64_t inode) const {
    // Each step goes to a smaller CNID's folder or ends: parents get their CNIDs first.
    for (size_t depth = 0; depth <= folders.size() && index < folders.size(); ++depth) {
        const Folder& folder = folders[index];
        // Inode 0 means unknown and matches nothing, but the walk still goes on to the parent.
        if (folder.inode != 0 && folder.device == device && folder.inode == inode) return true;
        if (folder.cnid == kHFSRootFolderID) return false;
        index = folderIndex(folder.parentID);
    }
    return false;
}

std::filesystem::path HFSPartition::BuildState::filePath(const File& file) const {
    if (file.forks != kPlainFile) {
        const HostForkSource& data = forkSources[file.forks].first;
        // A data fork that names no file falls through to the folder's path plus the entry's own
        // name.
        if (!data.file.empty()) return data.file;
    }
    std::string path = folders[file.folder].path;
    path += '/';
    path.append(hostNames, file.nameOffset, file.nameLength);
    return path;
}

std::pair<HostForkSource, HostForkSource> HFSPartition::BuildState::takeForksOfFile(File& file) {
    std::shared_ptr<HostOpenFile> opened = HostOpenFile::adopt(file.fd);
    // Cleared at once, so the destructor cannot close a descriptor that `opened` now owns.
    file.fd = -1;
    if (file.forks != kPlainFile) return forkSources[file.forks];
    HostForkSource data;
    // An empty plain file yields two default fork sources.
    if (file.dataLength != 0) {
        data.kind = HostForkSource::Kind::File;
        data.file = filePath(file);
        data.length = file.dataLength;
        data.openFile = std::move(opened);
    }
    return {std::move(data), HostForkSource()};
}

HFSPartition::BuildState::~BuildState() {
    for (const File& file : files) HostOpenFile::closeReleased(file.fd);
}

}  // namespace hfs
