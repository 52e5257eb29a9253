// Resizing an image's volume (HFSVolumeResize.h).
#include "generator/HFSVolumeResize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "check/HFSImageChecking.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSDiskImageKinds.h"
#include "generator/HFSItemSource.h"
#include "support/FileHandle.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

// Replaces the HFS volume inside an image with a copy of another size. HFSResizeImage picks the
// volume from the image's layout and then takes one of two paths. A DiskCopy floppy or a bare
// volume is rebuilt straight over the image by HFSDiskImage::newDiskImageAtURL. A volume in a
// partition map is first built as a hidden bare volume file, which spliceVolume joins with the
// disk's leading blocks into a second hidden file, and a rename then puts that one in place of the
// image. On the partition path the image is only read until that rename, so an earlier failure
// leaves it as it was.
constexpr uint64_t kBlock = 512;
constexpr uint64_t kFloppySizes[] = {400 * 1024, 720 * 1024, 800 * 1024, 1440 * 1024};

// strnlen bounds the read because a name that fills all 32 bytes has no terminating zero.
std::string entryText(const char (&field)[32]) { return std::string(field, strnlen(field, sizeof field)); }

// The volume to resize: the only one, or the partition named by number or
// name, as the one volume search numbers them (HFSImageVolumeNamed).
std::optional<HFSImageVolume> chosenVolume(const std::filesystem::path& image, const HFSImageLayout& layout,
                                           const std::string& partition, Error* error) {
    if (layout.volumes.empty()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_NO_VOLUME", image.string(),
                        layout.problemText);
        return std::nullopt;
    }
    // With no partition given the choice must be unambiguous: one volume is taken, while two or
    // more are an error that reports how many there are.
    if (partition.empty()) {
        if (layout.volumes.size() == 1) return layout.volumes.front();
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_CHOOSE_PARTITION", image.string(),
                        layout.volumes.size());
        return std::nullopt;
    }
    if (const HFSImageVolume* named = HFSImageVolumeNamed(layout, partition)) return *named;
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_NO_SUCH_PARTITION", image.string(),
                    partition);
    return std::nullopt;
}

// Why the map around `chosen` is none the writer below can rewrite (it writes
// 512-byte entries from byte 512 of a plain file); empty when it can.
std::string mapRefusal(const HFSImageLayout& layout) {
    // The tests run in this order and the first that applies gives the reason. The map code seeks
    // to raw file offsets, so a wrapper or an encoding would put other bytes where it expects the
    // entries.
    if (layout.wrapper != HFSImageWrapper::none) return QWLocalizedText("RESIZE_MAP_IN_WRAPPER");
    if (layout.encoding != HFSImageEncoding::none) return QWLocalizedText("RESIZE_MAP_COMPRESSED");
    if (layout.mapBlockSize != kBlock) return QWLocalizedText("RESIZE_MAP_BLOCK_SIZE %@", layout.mapBlockSize);
    return {};
}

// The entries of the Apple partition map (entry 1 is map[0]); empty without one.
std::vector<dpme> partitionMap(FileHandle& handle) {
    std::vector<dpme> map;
    // Entry 0 would be the block of the driver descriptor map, so counting starts at 1. Reading
    // ends at a short block, at a block that does not parse as an entry, at the length the first
    // entry states, or at kHFSPartitionMapBlocks if that stated length is larger.
    for (uint64_t entry = 1; entry <= kHFSPartitionMapBlocks; ++entry) {
        handle.seekToFileOffset(entry * kBlock);
        const Bytes bytes = handle.readDataOfLength(kBlock);
        dpme parsed{};
        if (bytes.size() < kBlock || !HFSSerialization::loadPartitionMap(parsed, bytes)) break;
        map.push_back(parsed);
        if (map.size() >= map.front().mapBlockCount) break;
    }
    return map;
}

// Carries over every request field that the three kinds of build share. checkBeforeReplacing is
// not among them, so each caller sets it on the result.
HFSBuildOptions buildOptions(const HFSResizeRequest& request, HFSBuildOptions::ImageKind kind) {
    HFSBuildOptions options;
    options.imageKind = kind;
    options.volumeSize = request.size;
    options.freeSpaceBytes = request.freeSpaceBytes;
    options.sourcePartition = request.partition;
    options.cancelFlag = request.cancelFlag;
    options.progress = request.progress;
    options.bless = false;
    return options;
}

// Removes a file when it goes out of scope.
struct RemovedFile {
    std::filesystem::path path;
    ~RemovedFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// Staying in the image's own directory keeps the file on the same file system, which rename needs.
// The process ID keeps two processes apart: for Disk.img and process 1234, ".resized-volume."
// gives .Disk.img.resized-volume.1234.
std::filesystem::path hiddenBeside(const std::filesystem::path& image, const char* what) {
    return image.parent_path() / ("." + image.filename().string() + what + std::to_string(::getpid()));
}

// The partitioned disk with its HFS partition (entry `index` of `map`) replaced by `volume`.
bool spliceVolume(const std::filesystem::path& image, std::vector<dpme> map, size_t index,
                  const std::filesystem::path& volume, Error* error) {
    const dpme& entry = map[index];
    // `entry` refers into `map`, whose counts are rewritten below, so the old start and end are
    // taken first.
    const uint64_t start = entry.physicalStartBlock;
    const uint64_t end = start + entry.partitionBlockCount;
    // What lies beyond the partition: nothing, or one Apple_Free entry that is the last.
    std::optional<size_t> freeEntry;
    for (size_t i = 0; i < map.size(); ++i) {
        // Entries that start before the old end, such as the map itself or drivers, do not move
        // and need no check.
        if (i == index || map[i].physicalStartBlock < end) continue;
        if (entryText(map[i].partitionType) == "Apple_Free" && !freeEntry) {
            freeEntry = i;
            continue;
        }
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESIZE_PARTITION_IN_THE_WAY", image.string(),
                        i + 1, entryText(map[i].partitionName), entryText(map[i].partitionType));
        return false;
    }
    const uint64_t volumeBlocks = std::filesystem::file_size(volume) / kBlock;
    const uint64_t freeBlocks = freeEntry ? map[*freeEntry].partitionBlockCount : 0;
    // Example: a partition starting at block 96 grows to 2400 blocks with 10 free blocks after it.
    // The disk becomes 96 + 2400 + 10 = 2506 blocks and the free entry moves to block 2496.
    const uint64_t diskBlocks = start + volumeBlocks + freeBlocks;
    // Block numbers in the map hold 32 bits. Checking the total here, before anything is written,
    // means the narrowing casts below cannot lose bits.
    if (diskBlocks > UINT32_MAX) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESIZE_PARTITION_TOO_BIG", image.string());
        return false;
    }
    map[index].partitionBlockCount = static_cast<uint32_t>(volumeBlocks);
    map[index].dataBlockCount = static_cast<uint32_t>(volumeBlocks);
    if (freeEntry) map[*freeEntry].physicalStartBlock = static_cast<uint32_t>(start + volumeBlocks);

    // The caller's RemovedFile `disk` builds this same path to clean up after a failure and to
    // rename it, so the suffix must match in both places.
    const std::filesystem::path diskPath = volume.string() + ".disk";
    // O_EXCL refuses a file that already exists instead of writing into it, and mode 0600 keeps
    // the copy private until the caller applies the image's own mode.
    const int created = ::open(diskPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0) {
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", diskPath.string(), std::strerror(err));
        return false;
    }
    ::close(created);
    auto source = FileHandle::fileHandleForReading(image, error);
    auto target = FileHandle::fileHandleForUpdating(diskPath, error);
    if (!source || !target) return false;
    // Everything before the partition byte for byte, the map entries as changed, then the volume.
    Bytes head = source->readDataOfLength(static_cast<size_t>(start * kBlock));
    Block0 block0{};
    // A block 0 that does not load as a driver descriptor map is copied unchanged.
    if (HFSSerialization::loadDriverDescriptorMap(block0, std::span<const uint8_t>(head).first(kBlock))) {
        block0.sbBlkCount = static_cast<uint32_t>(diskBlocks);
        const Bytes ddm = HFSSerialization::dataFromDriverDescriptorMap(block0);
        std::copy(ddm.begin(), ddm.end(), head.begin());
    }
    for (size_t i = 0; i < map.size(); ++i) {
        const Bytes bytes = HFSSerialization::dataFromPartitionMap(map[i]);
        // map[0] is entry 1 at byte 512, hence i + 1.
        std::copy(bytes.begin(), bytes.end(), head.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlock));
    }
    // The head is `start` blocks long, so the volume written after it lands on the partition's
    // first block.
    target->writeData(head);
    auto newVolume = FileHandle::fileHandleForReading(volume, error);
    if (!newVolume) return false;
    for (;;) {
        const Bytes piece = newVolume->readDataOfLength(size_t{1} << 20);
        if (piece.empty()) break;
        target->writeData(piece);
    }
    // Extends the file over the free blocks, which were not written, so that its length agrees
    // with the block count in the descriptor map.
    target->truncateFileAtOffset(diskBlocks * kBlock);
    target->synchronizeFile();
    return true;
}

// Works in the order refuse, size, build, splice, rename. The caller's check sees the bare volume
// during the build, before the whole disk is put together.
bool resizePartitioned(const HFSResizeRequest& request, const HFSImageLayout& layout, const HFSImageVolume& chosen,
                       Error* error) {
    std::string refusal = mapRefusal(layout);
    std::vector<dpme> map;
    if (refusal.empty()) {
        auto handle = FileHandle::fileHandleForReading(request.image, error);
        if (!handle) return false;
        try {
            map = partitionMap(*handle);
        } catch (const FileHandleException& e) {
            QWGenerateFileHandleError(error, e);
            return false;
        }
    }
    // Map entries count from 1, the vector from 0.
    const size_t index = chosen.mapEntry - 1;
    // The entry read here must begin where the layout found the volume; otherwise the splice would
    // replace a different partition.
    if (refusal.empty() && (index >= map.size() || uint64_t{map[index].physicalStartBlock} * kBlock != chosen.offset))
        refusal = QWLocalizedText("RESIZE_MAP_ENTRY_BEYOND %@", chosen.mapEntry);
    if (!refusal.empty()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESIZE_MAP_NOT_REWRITABLE", request.image.string(),
                        chosen.mapEntry, refusal);
        return false;
    }
    uint64_t freeBytes = 0;
    for (const dpme& entry : map)
        if (entryText(entry.partitionType) == "Apple_Free" && entry.physicalStartBlock * kBlock >= chosen.offset)
            freeBytes += uint64_t{entry.partitionBlockCount} * kBlock;
    HFSResizeRequest volumeRequest = request;
    if (request.size != 0) {
        // At least one block must remain for the volume. This test also keeps the unsigned
        // subtraction below from wrapping around.
        if (request.size < chosen.offset + freeBytes + kBlock) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESIZE_PARTITION_TOO_BIG", request.image.string());
            return false;
        }
        // The requested size is that of the whole disk. For 1283072 bytes, a partition at 49152
        // and 5120 free bytes, the volume gets 1228800 bytes, or 2400 blocks. A size of 0 is
        // passed on as it is, leaving freeSpaceBytes to decide.
        volumeRequest.size = request.size - chosen.offset - freeBytes;
    }
    HFSBuildOptions options = buildOptions(volumeRequest, HFSBuildOptions::ImageKind::BareVolume);
    options.checkBeforeReplacing = request.checkBeforeReplacing;
    // Both guards are declared before the build so that every return below removes the hidden
    // files. After a successful rename the disk path no longer exists, and the guard ignores that
    // error.
    const RemovedFile volume{hiddenBeside(request.image, ".resized-volume.")};
    const RemovedFile disk{volume.path.string() + ".disk"};
    if (!HFSDiskImage::newDiskImageAtURL(volume.path, request.image, options, error)) return false;
    try {
        if (!spliceVolume(request.image, map, index, volume.path, error)) return false;
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    struct stat existing {};
    // Done before the rename, so the new image never appears under its name with the temporary
    // 0600 mode.
    if (::stat(request.image.c_str(), &existing) == 0) ::chmod(disk.path.c_str(), existing.st_mode & 0777);
    if (::rename(disk.path.c_str(), request.image.c_str()) != 0) {
        // errno is saved first because building the message may change it.
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", request.image.string(), std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace

bool HFSResizeImage(const HFSResizeRequest& request, Error* error) {
    // MFS is read only: a floppy of it is turned into HFS by a build, never in its place.
    if (HFSIsMFSImage(request.image)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESIZE_MFS", request.image.string());
        return false;
    }
    const HFSImageLayout layout = HFSImageLayoutOfFile(request.image);
    auto chosen = chosenVolume(request.image, layout, request.partition, error);
    if (!chosen) return false;
    // Outside a partition map the image is written anew as plain bytes: over a
    // MacBinary or AppleSingle wrapper, or a compressed image, that would lose
    // the wrapper or the compression.
    if (chosen->mapEntry == 0 && (layout.wrapper != HFSImageWrapper::none || layout.encoding != HFSImageEncoding::none)) {
        // An image both wrapped and compressed is reported as wrapped.
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode,
                        layout.wrapper != HFSImageWrapper::none ? "RESIZE_IMAGE_IN_WRAPPER" : "RESIZE_IMAGE_COMPRESSED",
                        request.image.string());
        return false;
    }
    if (chosen->isDiskCopy) {
        // The size must match a floppy size exactly, so a size of 0, which asks for sizing by free
        // space, is refused here too.
        if (std::find(std::begin(kFloppySizes), std::end(kFloppySizes), request.size) == std::end(kFloppySizes)) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESIZE_NOT_A_FLOPPY_SIZE", request.image.string());
            return false;
        }
        HFSBuildOptions options = buildOptions(request, HFSBuildOptions::ImageKind::DiskCopy);
        options.checkBeforeReplacing = request.checkBeforeReplacing;
        // Source and destination are the same path: the build reads the old image and replaces it
        // only once the new one is finished.
        return HFSDiskImage::newDiskImageAtURL(request.image, request.image, options, error) != nullptr;
    }
    if (chosen->isPartition) return resizePartitioned(request, layout, *chosen, error);
    HFSBuildOptions options = buildOptions(request, HFSBuildOptions::ImageKind::BareVolume);
    options.checkBeforeReplacing = request.checkBeforeReplacing;
    return HFSDiskImage::newDiskImageAtURL(request.image, request.image, options, error) != nullptr;
}

}  // namespace hfs
