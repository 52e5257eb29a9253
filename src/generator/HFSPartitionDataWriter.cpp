// The file data writer: every file's data fork, then its resource fork, in
// catalog order, each as one contiguous extent starting on a block boundary,
// after the extents and catalog files.
//
// Each fork copies exactly the length the scan recorded (the record's logical
// size): a source that now yields fewer bytes fails with "IO_ERROR", one that
// grew is cut. The bytes come from where the scan found them (a file, a byte
// range of an encoded file, an extended attribute, or memory for a symbolic
// link's text); FIFOs, sockets and devices have empty forks and are never
// opened. Forks stream through one large buffer, and bitmap bits are set by
// range. No fork may reach the volume's last allocation block.
#include <algorithm>

#include "generator/HFSBuildState.h"
#include "generator/HFSVolumeGeometry.h"
#include "codec/HFSSerialization.h"
#include "host/HostItem.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// Padding at least this long is left unwritten (a page of the host).
constexpr uint64_t kSkippedPadding = 4096;

constexpr size_t kCopyBufferSize = size_t{1} << 20;

struct ForkPlacement {
    HFSExtentRecord extents{};
    uint32_t physicalSize = 0;
};

// Progress is reported after every file, and within a large fork every so often.
constexpr uint64_t kProgressInterval = uint64_t{32} << 20;
// How much is copied before the disk is asked to start writing it.
constexpr uint64_t kWritebackInterval = uint64_t{64} << 20;

// Copies one fork at the image handle's position, which stands at block
// `block`; advances `block` past it.
bool copyFork(HFSPartition& partition, FileHandle& image, const std::filesystem::path& path,
              const HostForkSource& fork, Bytes& buffer, uint64_t& block, ForkPlacement& placement,
              HFSPartition::BuildState& state, Error* error) {
    placement = ForkPlacement{};
    if (fork.length == 0) return true;
    const uint64_t blockSize = partition.allocationBlockSize();
    const uint64_t blocks = HFSDivideRoundingUp(fork.length, blockSize);
    if (block + blocks > HFSPartition::BuildState::usableBlocks(partition)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_FULL", path.string(),
                        partition.numberOfAllocationBlocks());
        return false;
    }
    auto reader = HostForkReader::open(fork, error);
    if (!reader) return false;
    uint64_t copied = 0;
    while (copied < fork.length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), fork.length - copied));
        const size_t got = reader->read(std::span<uint8_t>(buffer.data(), want));
        if (got == 0) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IO_ERROR", path.string());
            return false;
        }
        image.writeData(std::span<const uint8_t>(buffer.data(), got));
        copied += got;
        state.progress.bytesDone += got;
        if (state.progress.bytesDone - state.writtenBackBytes >= kWritebackInterval) {
            // The disk writes the forks copied so far while the next are read.
            const uint64_t end = image.offsetInFile();
            image.startWritingBack(state.writebackOffset, end - state.writebackOffset);
            state.writebackOffset = end;
            state.writtenBackBytes = state.progress.bytesDone;
        }
        if (copied % kProgressInterval < got && copied < fork.length)
            state.reportProgress(partition.buildOptions(), path.string());
    }
    if (fork.length % blockSize != 0) {
        // The image is a new file: bytes never written read back as zero. A
        // long run of padding (large blocks, small forks) is skipped and
        // stays a hole; short runs go through the write buffer.
        const uint64_t padding = blockSize - fork.length % blockSize;
        if (padding >= kSkippedPadding) image.seekToFileOffset(image.offsetInFile() + padding);
        else image.writeZeros(padding);
    }
    HFSPartition::BuildState::markBlocks(partition, block, blocks);
    placement.extents[0] = {static_cast<uint16_t>(block), static_cast<uint16_t>(blocks)};
    placement.physicalSize = static_cast<uint32_t>(blocks * blockSize);
    block += blocks;
    return true;
}

// Sets the extents and physical sizes of both forks in a packed file record.
void placeForks(std::span<uint8_t> record, const ForkPlacement& data, const ForkPlacement& rsrc) {
    const size_t body = HFSLeafNodeBuffer::bodyOffset(record);
    HFSCatalogFile file{};
    if (!HFSSerialization::loadFileRecord(file, record.subspan(body))) return;
    file.dataExtents = data.extents;
    file.dataPhysicalSize = data.physicalSize;
    file.rsrcExtents = rsrc.extents;
    file.rsrcPhysicalSize = rsrc.physicalSize;
    const Bytes encoded = HFSSerialization::dataFromFileRecord(file);
    std::copy_n(encoded.begin(), std::min(encoded.size(), record.size() - body), record.begin() + body);
}

}  // namespace

bool HFSPartition::writeFileDataForLeafNodes(uint64_t startingAtBlockNumber, Error* error) {
    auto image = diskImage();
    if (!image || !image->fileHandle() || !buildState_) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        return false;
    }
    FileHandle& handle = *image->fileHandle();
    BuildState& state = *buildState_;
    const uint64_t blockSize = allocationBlockSize();
    Bytes buffer(kCopyBufferSize);
    uint64_t block = startingAtBlockNumber;
    // From here on the items count again, as they are copied: the folders
    // hold nothing to copy.
    state.progress.itemsDone = state.folders.size();
    state.reportProgress(buildOptions_, std::string());
    try {
        handle.seekToFileOffset(state.allocationAreaStart() + block * blockSize);
        state.writebackOffset = handle.offsetInFile();
        for (BuildState::File& file : state.files) {
            const std::filesystem::path path = state.filePath(file);
            const auto [dataFork, rsrcFork] = state.takeForksOfFile(file);
            ForkPlacement data, rsrc;
            if (!copyFork(*this, handle, path, dataFork, buffer, block, data, state, error) ||
                !copyFork(*this, handle, path, rsrcFork, buffer, block, rsrc, state, error))
                return false;
            placeForks(state.leaves.record(file.record), data, rsrc);
            ++state.progress.itemsDone;
            state.reportProgress(buildOptions_, path.string());
        }
        handle.synchronizeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    setNumberOfFilesInVolume(static_cast<uint32_t>(state.files.size()));
    setNumberOfFoldersInVolume(static_cast<uint32_t>(state.folders.size() - 1));
    setNumberOfUnusedAllocationBlocks(static_cast<uint16_t>(numberOfAllocationBlocks() - std::min<uint64_t>(
                                                                block, numberOfAllocationBlocks())));
    return true;
}

bool HFSPartition::writeFile(FileHandle& source, FileHandle& destination, Error* error) {
    try {
        const uint64_t length = source.seekToEndOfFile();
        source.seekToFileOffset(0);
        const uint64_t blockSize = allocationBlockSize();
        const uint64_t areaStart = offset() + uint64_t{firstAllocationBlock()} * kHFSSectorSize;
        const uint64_t position = destination.offsetInFile();
        if (blockSize == 0 || position < areaStart) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INTERNAL_ERROR");
            return false;
        }
        const uint64_t first = (position - areaStart) / blockSize;
        const uint64_t blocks = HFSDivideRoundingUp(length, blockSize);
        if (first + blocks > volumeBitMapLength() * 8) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INTERNAL_ERROR");
            return false;
        }
        Bytes buffer(static_cast<size_t>(std::min<uint64_t>(kCopyBufferSize, std::max<uint64_t>(length, 1))));
        for (uint64_t copied = 0; copied < length;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - copied));
            const size_t got = source.readInto(std::span<uint8_t>(buffer.data(), want));
            if (got < want) {
                QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IO_ERROR", source.path().string());
                return false;
            }
            destination.writeData(std::span<const uint8_t>(buffer.data(), got));
            copied += got;
        }
        if (length % blockSize != 0) destination.writeZeros(blockSize - length % blockSize);
        BuildState::markBlocks(*this, first, blocks);
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    return true;
}

}  // namespace hfs
