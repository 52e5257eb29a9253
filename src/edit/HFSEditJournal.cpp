// Committing the changes of one edit through the rollback journal.
//
// The order of the steps is what makes a stop anywhere harmless:
//   1. the old bytes of every range are read from the image;
//   2. the journal is created beside the image, its header marked unfinished,
//      its records written, synced; then its header gets its length, is synced,
//      and the folder is synced so that the journal's name lasts too;
//   3. the image is written (extended where a change goes past its end) and synced;
//   4. the journal is removed and the folder synced: this is the commit.
// A stop before step 3 leaves the image untouched and a journal whose header
// says so; a stop in steps 3 and 4 leaves a complete journal, which the next
// recoverImage plays back. A failure the process sees is rolled back at once
// from the old bytes it still holds.
#include "edit/HFSEditJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <random>

#include "edit/HFSEditJournalFormat.h"
#include "edit/HFSEditLock.h"

namespace hfs {
namespace {

using namespace journal;

// One record of the journal: the old bytes of a part of a change.
struct OldBytes {
    uint64_t offset = 0;
    Bytes bytes;
};

struct Transaction {
    std::filesystem::path image;
    int imageFd = -1;
    std::filesystem::path journal;
    uint64_t originalLength = 0;
    uint64_t nonce = 0;
    std::vector<OldBytes> records;
};

uint64_t makeNonce() {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
}

// The largest offset a change may reach: what off_t holds.
constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

bool changesFit(const std::filesystem::path& image, const std::vector<HFSEditChange>& changes, Error* error) {
    for (const HFSEditChange& change : changes) {
        if (change.offset > kLargestOffset || change.bytes.size() > kLargestOffset - change.offset) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "JOURNAL_CHANGE_TOO_FAR %@ %@", image.string(),
                            change.offset);
            return false;
        }
    }
    return true;
}

// Reads the old bytes of the part of each change that lies inside the image,
// in records of at most kMaxRecordLength bytes.
void readOldBytes(Transaction& t, const std::vector<HFSEditChange>& changes) {
    for (const HFSEditChange& change : changes) {
        if (change.offset >= t.originalLength) continue;
        const uint64_t end = std::min<uint64_t>(change.offset + change.bytes.size(), t.originalLength);
        for (uint64_t at = change.offset; at < end; at += kMaxRecordLength) {
            OldBytes record{at, Bytes(static_cast<size_t>(std::min<uint64_t>(kMaxRecordLength, end - at)))};
            // The image's length was taken just before: a short read means it
            // shrank under us, which no edit of ours does.
            if (readAt(t.imageFd, record.bytes, at, t.image) != record.bytes.size()) throw IOFailure{false, EIO, t.image};
            t.records.push_back(std::move(record));
        }
    }
}

void writeJournal(const Transaction& t, int journalFd) {
    Header header{t.nonce, t.originalLength, static_cast<uint32_t>(t.records.size()), 0};
    writeAt(journalFd, encodeHeader(header), 0, t.journal);
    uint64_t at = kHeaderLength;
    for (const OldBytes& record : t.records) {
        Bytes bytes = encodeRecordHeader(t.nonce, record.offset, record.bytes);
        bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
        writeAt(journalFd, bytes, at, t.journal);
        at += bytes.size();
    }
    syncFile(journalFd, t.journal);
    header.journalLength = at;
    writeAt(journalFd, encodeHeader(header), 0, t.journal);
    syncFile(journalFd, t.journal);
    syncFolderOf(t.journal);
}

void writeImage(const Transaction& t, const std::vector<HFSEditChange>& changes) {
    for (const HFSEditChange& change : changes) {
        if (!change.bytes.empty()) writeAt(t.imageFd, change.bytes, change.offset, t.image);
    }
    syncFile(t.imageFd, t.image);
}

// Puts the old bytes back, cuts the image to its old length and syncs it.
// The records never overlap what another record restores with other bytes
// (all were read before the first write), so their order does not matter.
void restoreImage(const Transaction& t) {
    for (const OldBytes& record : t.records) writeAt(t.imageFd, record.bytes, record.offset, t.image);
    truncateTo(t.imageFd, t.originalLength, t.image);
    syncFile(t.imageFd, t.image);
}

void removeJournal(const Transaction& t) {
    removeFile(t.journal);
    syncFolderOf(t.journal);
}

// Rolls back after `failure` in step 3 or 4 and says how far that went.
bool rollBack(const Transaction& t, const IOFailure& failure, Error* error) {
    Error cause;
    generateIOError(&cause, failure);
    bool restored = false;
    try {
        restoreImage(t);
        restored = true;
        removeJournal(t);
    } catch (const IOFailure&) {
        if (restored) {
            QWGenerateError(error, cause.domain, cause.code, "JOURNAL_RESTORED_KEPT %@ %@ %@", t.image.string(),
                            t.journal.string(), cause.description);
        } else {
            QWGenerateError(error, cause.domain, cause.code, "JOURNAL_KEPT %@ %@ %@", t.image.string(),
                            t.journal.string(), cause.description);
        }
        return false;
    }
    QWGenerateError(error, cause.domain, cause.code, "JOURNAL_ROLLED_BACK %@ %@", t.image.string(), cause.description);
    return false;
}

// Creates the journal, which must not exist: one left by an edit that did not
// finish is played back at open, before any new change.
int createJournal(const Transaction& t, Error* error) {
    struct stat st {};
    const mode_t mode = ::fstat(t.imageFd, &st) == 0 ? (st.st_mode & 0666) : 0644;
    const int fd = ::open(t.journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EEXIST) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "JOURNAL_EXISTS %@ %@", t.image.string(),
                        t.journal.string());
        return -1;
    }
    Error cause;
    generateIOError(&cause, IOFailure{true, err, t.journal});
    QWGenerateError(error, cause.domain, cause.code, "JOURNAL_NOT_STARTED %@ %@", t.image.string(), cause.description);
    return -1;
}

// Steps 2 to 4; the Stopped of the fault hook passes through.
bool runTransaction(Transaction& t, const std::vector<HFSEditChange>& changes, Error* error) {
    const int journalFd = createJournal(t, error);
    if (journalFd < 0) return false;
    {
        ScopedDescriptor closer(journalFd);
        try {
            writeJournal(t, journalFd);
        } catch (const IOFailure& failure) {
            // The image is untouched, and the journal's header says so even
            // if it cannot be removed now.
            Error cause;
            generateIOError(&cause, failure);
            try {
                removeFile(t.journal);
            } catch (const IOFailure&) {
            }
            QWGenerateError(error, cause.domain, cause.code, "JOURNAL_NOT_STARTED %@ %@", t.image.string(),
                            cause.description);
            return false;
        }
    }
    try {
        writeImage(t, changes);
        removeFile(t.journal);
    } catch (const IOFailure& failure) {
        return rollBack(t, failure, error);
    }
    try {
        syncFolderOf(t.journal);
    } catch (const IOFailure& failure) {
        Error cause;
        generateIOError(&cause, failure);
        QWGenerateError(error, cause.domain, cause.code, "JOURNAL_NOT_DURABLE %@ %@", t.image.string(),
                        cause.description);
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path HFSEditJournal::journalPathForImage(const std::filesystem::path& image) {
    // Beside the file itself, not beside a symbolic link to it, so that every
    // name of the image finds the same journal.
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(image, ec);
    if (ec || real.filename().empty()) real = image;
    return real.parent_path() / (real.filename().string() + std::string(kJournalSuffix));
}

bool HFSEditJournal::commitChanges(const std::filesystem::path& image, int imageFd,
                                   const std::vector<HFSEditChange>& changes, Error* error) {
    if (!changesFit(image, changes, error)) return false;
    if (std::all_of(changes.begin(), changes.end(), [](const HFSEditChange& c) { return c.bytes.empty(); })) return true;
    if (!HFSEditLock::lockImage(imageFd, image, HFSEditLockKind::Exclusive, error)) return false;
    struct stat st {};
    if (::fstat(imageFd, &st) != 0) {
        generateIOError(error, IOFailure{false, errno, image});
        return false;
    }
    Transaction t{image, imageFd, journalPathForImage(image), static_cast<uint64_t>(st.st_size), makeNonce(), {}};
    return runGuarded(
        image, error,
        [&] {
            readOldBytes(t, changes);
            return runTransaction(t, changes, error);
        },
        // A read of step 1: nothing was written.
        [&](const IOFailure& failure) { generateIOError(error, failure); });
}

}  // namespace hfs
