// The repair of an image: its volumes mended into one overlay, the undo file,
// and the one commit; and the undo.
//
// The undo file is a journal of ours (HFSEditJournalFormat.h) holding the old
// bytes of every range the repair changes, complete before the image is
// touched. Undoing hands it to the journal's recovery, which checks it whole
// before it plays a byte: it is linked to the journal's place and recovered,
// as a commit stopped midway would be.
#include "repair/HFSImageRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditJournalFormat.h"
#include "edit/HFSEditLock.h"
#include "edit/HFSEditOverlay.h"
#include "repair/HFSVolumeMender.h"
#include "support/FileHandle.h"

namespace hfs {
namespace {

using namespace journal;


uint64_t makeNonce() {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
}

bool allZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Writes the undo file of `changes`: the header with length 0, the records,
// a sync, then the real length and a sync, as the journal's commit does.
void writeUndoFile(const std::filesystem::path& image, int imageFd, uint64_t imageLength,
                   const std::vector<HFSEditChange>& changes, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw IOFailure{true, errno, path};
    ScopedDescriptor closer(fd);
    Header header;
    header.nonce = makeNonce();
    header.imageLength = imageLength;
    uint64_t at = kHeaderLength;
    Bytes old;
    for (const HFSEditChange& change : changes) {
        for (uint64_t done = 0; done < change.bytes.size(); done += kMaxRecordLength) {
            const uint64_t offset = change.offset + done;
            if (offset >= imageLength) break;
            const size_t length = static_cast<size_t>(
                std::min<uint64_t>({kMaxRecordLength, change.bytes.size() - done, imageLength - offset}));
            old.resize(length);
            if (readAt(imageFd, old, offset, image) != length) throw IOFailure{false, EIO, image};
            if (allZero(old)) {
                writeAt(fd, encodeZeroRecord(header.nonce, offset, static_cast<uint32_t>(length)), at, path);
                at += kRecordHeaderLength;
            } else {
                const Bytes head = encodeRecordHeader(header.nonce, offset, old);
                const std::span<const uint8_t> pieces[] = {head, old};
                writeAt(fd, pieces, at, path);
                at += kRecordHeaderLength + length;
            }
            ++header.recordCount;
        }
    }
    writeAt(fd, encodeHeader(header), 0, path);
    syncFile(fd, path);
    header.journalLength = at;
    writeAt(fd, encodeHeader(header), 0, path);
    syncFile(fd, path);
    syncFolderOf(path);
}

// The checksum of a DiskCopy 4.2 image covers the disk: it follows the repair.
// The header is at `at`: 0, or the start of a MacBinary or AppleSingle data
// fork (whose wrapper header covers no byte of the fork and stays as it is).
void updateDiskCopyChecksum(HFSEditOverlay& overlay, uint64_t at) {
    DiskCopy42Header header{};
    if (!HFSSerialization::loadDiskCopyHeader(header, overlay.read(at, kDiskCopy42HeaderSize))) return;
    HFSEditRestampDiskCopy(overlay, at, header);
}

}  // namespace

bool HFSRepairMayFindVolume(HFSImageLayoutProblem problem) {
    return problem == HFSImageLayoutProblem::notAnImage || problem == HFSImageLayoutProblem::ndifForkMissing;
}

namespace {

// The volumes to mend: those the layout finds, or the whole file when the
// layout finds no signature where it looks but the alternate MDB holds one
// (a primary MDB zeroed).
std::optional<std::vector<HFSImageVolume>> volumesOf(const std::filesystem::path& image, uint64_t size, Error* error) {
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    // A compressed image's volumes are in its decoded disk, not at their offsets in the file.
    if (!layout.problem && layout.encoding != HFSImageEncoding::none) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_ENCODED_IMAGE %@", image.string());
        return std::nullopt;
    }
    if (!layout.problem) return layout.volumes;
    if (HFSRepairMayFindVolume(*layout.problem) && size >= 3 * kHFSMDBOffset) {
        std::ifstream file(image, std::ios::binary);
        uint8_t signature[2] = {};
        file.seekg(static_cast<std::streamoff>((size / kHFSSectorSize - 2) * kHFSSectorSize));
        file.read(reinterpret_cast<char*>(signature), sizeof signature);
        if (file && BigEndianReader(signature).u16(0) == kHFSSigWord) {
            HFSImageVolume whole;
            whole.length = whole.declaredLength = size;
            return std::vector<HFSImageVolume>{whole};
        }
    }
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_NO_VOLUME %@", image.string());
    return std::nullopt;
}

bool changeStands(const std::filesystem::path& image, int fd, const std::vector<HFSEditChange>& changes) {
    std::error_code ec;
    if (std::filesystem::symlink_status(HFSEditJournal::journalPathForImage(image), ec).type() !=
        std::filesystem::file_type::not_found)
        return false;
    Bytes now;
    for (const HFSEditChange& change : changes) {
        now.resize(change.bytes.size());
        const ssize_t got = ::pread(fd, now.data(), now.size(), static_cast<off_t>(change.offset));
        if (got != static_cast<ssize_t>(now.size()) || now != change.bytes) return false;
    }
    return true;
}

bool commit(const std::filesystem::path& image, int fd, uint64_t size, HFSEditOverlay& overlay,
            HFSRepairReport& report, Error* error) {
    const std::vector<HFSEditChange> changes = overlay.takeChanges();
    report.undoFile = HFSRepairUndoPath(image);
    const bool written = runGuarded(
        image, error,
        [&] {
            writeUndoFile(image, fd, size, changes, report.undoFile);
            return true;
        },
        [&](const IOFailure& failure) { generateIOError(error, failure); });
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(report.undoFile, ignored);
        return false;
    }
    if (HFSEditJournal::commitChanges(image, fd, changes, error)) return true;
    // Rolled back now or at the next open, the image is the damaged one and
    // the undo file would only put back what is there; but a commit that
    // fails only in syncing its journal's removal leaves the change standing.
    if (!changeStands(image, fd, changes)) {
        std::error_code ignored;
        std::filesystem::remove(report.undoFile, ignored);
    }
    return false;
}

std::optional<HFSRepairReport> repairOpen(const std::filesystem::path& image, int fd, uint64_t size,
                                          const HFSRepairOptions& options, Error* error) {
    auto volumes = volumesOf(image, size, error);
    if (!volumes) return std::nullopt;
    HFSEditOverlay overlay(image, fd, size);
    HFSRepairReport report;
    bool anyChange = false, anyRefusal = false;
    std::optional<uint64_t> diskCopyHeader;
    for (const HFSImageVolume& volume : *volumes) {
        report.volumes.push_back(repair::VolumeMender(overlay, volume, options.transcript).run());
        anyChange = anyChange || !report.volumes.back().changes.empty();
        anyRefusal = anyRefusal || !report.volumes.back().refusals.empty();
        if (volume.isDiskCopy && volume.offset >= kDiskCopy42HeaderSize)
            diskCopyHeader = volume.offset - kDiskCopy42HeaderSize;
    }
    if (anyRefusal) {
        report.outcome = HFSRepairOutcome::unmendable;
        return report;
    }
    if (!anyChange) return report;
    if (options.dryRun) {
        report.outcome = HFSRepairOutcome::wouldMend;
        return report;
    }
    if (diskCopyHeader) updateDiskCopyChecksum(overlay, *diskCopyHeader);
    if (!commit(image, fd, size, overlay, report, error)) return std::nullopt;
    report.outcome = HFSRepairOutcome::mended;
    return report;
}

// An undo file whose header says it was never completed belongs to a repair
// stopped before it touched the image: it holds nothing to put back.
void removeUnfinishedUndoFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ScopedDescriptor closer(fd);
    Bytes first(kHeaderLength);
    const ssize_t got = ::pread(fd, first.data(), first.size(), 0);
    first.resize(got > 0 ? static_cast<size_t>(got) : 0);
    Header header;
    const HeaderState state = decodeHeader(first, &header);
    if (state != HeaderState::Unfinished) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Checks the undo file whole, as the journal's recovery will before it plays
// a byte: a file that fails is never put at the journal's place, where it
// would keep every command away from the image.
bool undoFileIsWhole(const std::filesystem::path& path, uint64_t imageLength) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ScopedDescriptor closer(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    const uint64_t length = static_cast<uint64_t>(status.st_size);
    Bytes bytes(kHeaderLength);
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
    Header header;
    if (decodeHeader(bytes, &header) != HeaderState::Complete || header.journalLength != length ||
        header.imageLength > imageLength)
        return false;
    uint64_t at = kHeaderLength;
    for (uint32_t number = 0; number < header.recordCount; ++number) {
        bytes.resize(kRecordHeaderLength);
        if (!rangeFits(length, at, kRecordHeaderLength) ||
            ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
            return false;
        BigEndianReader in(bytes);
        const uint64_t offset = in.u64(0);
        const uint32_t lengthField = in.u32(8), checksum = in.u32(12);
        const uint32_t recordLength = lengthField & ~kZeroRecordFlag;
        const uint32_t stored = (lengthField & kZeroRecordFlag) != 0 ? 0 : recordLength;
        if (recordLength == 0 || recordLength > kMaxRecordLength || !rangeFits(header.imageLength, offset, recordLength) ||
            !rangeFits(length, at + kRecordHeaderLength, stored))
            return false;
        Bytes old(stored);
        if (stored != 0 && ::pread(fd, old.data(), old.size(), static_cast<off_t>(at + kRecordHeaderLength)) !=
                               static_cast<ssize_t>(old.size()))
            return false;
        if (recordChecksum(header.nonce, offset, lengthField, old) != checksum) return false;
        at += kRecordHeaderLength + stored;
    }
    return at == length;
}

}  // namespace

std::filesystem::path HFSRepairUndoPath(const std::filesystem::path& image) {
    std::filesystem::path path = image;
    path += ".before-repair";
    return path;
}

std::optional<HFSRepairReport> HFSRepairImage(const std::filesystem::path& image, const HFSRepairOptions& options,
                                              Error* error) {
    std::error_code ec;
    if (!options.dryRun) removeUnfinishedUndoFile(HFSRepairUndoPath(image));
    if (!options.dryRun && std::filesystem::symlink_status(HFSRepairUndoPath(image), ec).type() !=
                               std::filesystem::file_type::not_found) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_UNDO_EXISTS %@ %@", image.string(),
                        HFSRepairUndoPath(image).string());
        return std::nullopt;
    }
    bool rolledBack = false;
    if (!options.dryRun && !HFSEditJournal::recoverImage(image, &rolledBack, error)) return std::nullopt;
    const int fd = ::open(image.c_str(), (options.dryRun ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EDIT_OPEN_FAILED %@ %@", image.string(),
                        std::strerror(fd < 0 ? errno : EINVAL));
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    ScopedDescriptor closer(fd);
    if (!HFSEditLock::lockImage(fd, image, options.dryRun ? HFSEditLockKind::Shared : HFSEditLockKind::Exclusive, error))
        return std::nullopt;
    if (!options.dryRun && !HFSEditLock::refuseAttachedImage(image, error)) return std::nullopt;
    try {
        return repairOpen(image, fd, static_cast<uint64_t>(status.st_size), options, error);
    } catch (...) {
        HFSEditErrorOfCurrentException(error);
    }
    return std::nullopt;
}

bool HFSUndoRepair(const std::filesystem::path& image, Error* error) {
    const std::filesystem::path undo = HFSRepairUndoPath(image);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(undo, ec))) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_NO_UNDO %@ %@", undo.string(), image.string());
        return false;
    }
    // An edit stopped midway is finished first: its journal holds the place.
    if (!HFSEditJournal::recoverImage(image, nullptr, error)) return false;
    removeUnfinishedUndoFile(undo);
    if (!std::filesystem::exists(undo, ec)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_UNDO_UNFINISHED %@", undo.string());
        return false;
    }
    const uint64_t imageLength = std::filesystem::file_size(image, ec);
    if (ec || !undoFileIsWhole(undo, imageLength)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_UNDO_DAMAGED %@ %@", undo.string(),
                        image.string());
        return false;
    }
    const std::filesystem::path journalPath = HFSEditJournal::journalPathForImage(image);
    std::filesystem::create_hard_link(undo, journalPath, ec);
    if (ec) {
        ec.clear();
        std::filesystem::copy_file(undo, journalPath, ec);
    }
    if (ec) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "COULD_NOT_WRITE %@ %@", journalPath.string(),
                        ec.message());
        return false;
    }
    bool rolledBack = false;
    if (!HFSEditJournal::recoverImage(image, &rolledBack, error)) return false;
    if (!rolledBack) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "REPAIR_UNDO_UNFINISHED %@", undo.string());
        return false;
    }
    std::filesystem::remove(undo, ec);
    return true;
}

}  // namespace hfs
