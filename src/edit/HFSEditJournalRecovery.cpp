// Playing back a hot journal (HFSEditJournal::recoverImage).
//
// The journal is a file on disk that anything may have cut short, changed or
// replaced, so it is read as untrusted bytes: its header is decoded through
// the bounds-checked reader, and the whole journal is walked and checked
// (each record's length and place inside the image's old length, its
// checksum with the journal's nonce, the journal's length) before the first
// byte is played. A zero record is played as zeros over its range. Playing writes only inside the old length of the image and
// then cuts the image back to it; a journal that claims a longer old length
// than the image has now is refused, since no edit of ours shortens an image.
// Playing twice gives what playing once does, so a recovery that stops is
// finished by the next one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "codec/BigEndian.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditJournalFormat.h"
#include "edit/HFSEditLock.h"

namespace hfs {
namespace {

using namespace journal;

struct Journal {
    std::filesystem::path image;
    int imageFd = -1;
    uint64_t imageLength = 0;  // the image's length now
    std::filesystem::path path;
    int fd = -1;
    uint64_t length = 0;  // the journal's length
    Header header;
};

// Why a journal cannot be played, as the end of a sentence.
using Refusal = std::optional<std::string>;

// Walks the records of a complete journal, handing each to `play` once it
// has been checked; stops at the first that fails a check.
Refusal walkRecords(const Journal& j, const std::function<void(uint64_t, std::span<const uint8_t>)>& play) {
    if (j.length < j.header.journalLength) return QWLocalizedText("JOURNAL_CUT_SHORT");
    if (j.length > j.header.journalLength) return QWLocalizedText("JOURNAL_TOO_LONG");
    if (j.header.imageLength > j.imageLength) return QWLocalizedText("JOURNAL_IMAGE_SHORTER");
    uint64_t at = kHeaderLength;
    Bytes head(kRecordHeaderLength);
    Bytes old;
    for (uint64_t number = 1; number <= j.header.recordCount; ++number) {
        if (!rangeFits(j.length, at, kRecordHeaderLength) ||
            readAt(j.fd, head, at, j.path) != kRecordHeaderLength)
            return QWLocalizedText("JOURNAL_CUT_SHORT");
        BigEndianReader in(head);
        const uint64_t offset = in.u64(0);
        const uint32_t lengthField = in.u32(8);
        const uint32_t checksum = in.u32(12);
        const bool zero = (lengthField & kZeroRecordFlag) != 0;
        const uint32_t length = lengthField & ~kZeroRecordFlag;
        if (length == 0 || length > kMaxRecordLength) return QWLocalizedText("JOURNAL_BAD_RECORD %@", number);
        const uint32_t stored = zero ? 0 : length;  // the old bytes this record holds
        if (!rangeFits(j.length, at + kRecordHeaderLength, stored)) return QWLocalizedText("JOURNAL_CUT_SHORT");
        if (!rangeFits(j.header.imageLength, offset, length))
            return QWLocalizedText("JOURNAL_RECORD_OUTSIDE %@", number);
        old.resize(stored);
        if (readAt(j.fd, old, at + kRecordHeaderLength, j.path) != stored) return QWLocalizedText("JOURNAL_CUT_SHORT");
        if (recordChecksum(j.header.nonce, offset, lengthField, old) != checksum)
            return QWLocalizedText("JOURNAL_BAD_RECORD %@", number);
        play(offset, zero ? zeroBytes(length) : std::span<const uint8_t>(old));
        at += kRecordHeaderLength + stored;
    }
    if (at != j.header.journalLength) return QWLocalizedText("JOURNAL_TOO_LONG");
    return std::nullopt;
}

bool refuse(const Journal& j, const std::string& reason, Error* error) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "JOURNAL_DAMAGED %@ %@ %@", j.path.string(),
                    j.image.string(), reason);
    return false;
}

void removeJournal(const Journal& j) {
    removeFile(j.path);
    syncFolderOf(j.path);
}

// Checks the whole journal, then plays it, cuts the image to its old length,
// syncs it and removes the journal.
bool playComplete(const Journal& j, bool* rolledBack, Error* error) {
    if (Refusal refusal = walkRecords(j, [](uint64_t, std::span<const uint8_t>) {})) return refuse(j, *refusal, error);
    const Refusal changed = walkRecords(
        j, [&](uint64_t offset, std::span<const uint8_t> old) { writeAt(j.imageFd, old, offset, j.image); });
    // The journal was checked a moment ago under the lock: only the disk
    // failing to give the same bytes again gets here.
    if (changed) return refuse(j, *changed, error);
    truncateTo(j.imageFd, j.header.imageLength, j.image);
    syncFile(j.imageFd, j.image);
    removeJournal(j);
    if (rolledBack != nullptr) *rolledBack = true;
    return true;
}

// Decides from the header what to do with the file at the journal's place.
bool recoverLocked(Journal& j, bool* rolledBack, Error* error) {
    struct stat st {};
    if (::lstat(j.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // the editor that held the lock finished
        throw IOFailure{false, errno, j.path};
    }
    if (!S_ISREG(st.st_mode)) return refuse(j, QWLocalizedText("JOURNAL_NOT_A_FILE"), error);
    const int fd = ::open(j.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw IOFailure{false, errno, j.path};
    ScopedDescriptor closer(fd);
    if (::fstat(fd, &st) != 0) throw IOFailure{false, errno, j.path};
    j.fd = fd;
    j.length = static_cast<uint64_t>(st.st_size);
    Bytes first(static_cast<size_t>(std::min<uint64_t>(j.length, kHeaderLength)));
    first.resize(readAt(fd, first, 0, j.path));
    switch (decodeHeader(first, &j.header)) {
        case HeaderState::Torn:
        case HeaderState::Unfinished:
            // Written before the image was touched: nothing to play.
            removeJournal(j);
            return true;
        case HeaderState::Foreign:
            return refuse(j, QWLocalizedText("JOURNAL_FOREIGN"), error);
        case HeaderState::NewerVersion:
            return refuse(j, QWLocalizedText("JOURNAL_NEWER_VERSION"), error);
        case HeaderState::Complete:
            break;
    }
    return playComplete(j, rolledBack, error);
}

void generateRecoverError(Error* error, const std::filesystem::path& image, const IOFailure& failure) {
    Error cause;
    generateIOError(&cause, failure);
    QWGenerateError(error, cause.domain, cause.code, "JOURNAL_RECOVER_FAILED %@ %@", image.string(), cause.description);
}

}  // namespace

bool HFSEditJournal::recoverImage(const std::filesystem::path& image, bool* rolledBack, Error* error) {
    if (rolledBack != nullptr) *rolledBack = false;
    Journal j;
    j.image = image;
    j.path = journalPathForImage(image);
    struct stat st {};
    if (::lstat(j.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        generateRecoverError(error, image, IOFailure{false, errno, j.path});
        return false;
    }
    const int imageFd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (imageFd < 0) {
        generateRecoverError(error, image, IOFailure{true, errno, image});
        return false;
    }
    ScopedDescriptor closer(imageFd);
    if (!HFSEditLock::lockImage(imageFd, image, HFSEditLockKind::Exclusive, error)) return false;
    if (::fstat(imageFd, &st) != 0) {
        generateRecoverError(error, image, IOFailure{false, errno, image});
        return false;
    }
    j.imageFd = imageFd;
    j.imageLength = static_cast<uint64_t>(st.st_size);
    return runGuarded(
        image, error, [&] { return recoverLocked(j, rolledBack, error); },
        [&](const IOFailure& failure) { generateRecoverError(error, image, failure); });
}

}  // namespace hfs
