// Committing the changes of one edit through the rollback journal.
//
// The order of the steps is what makes a stop anywhere harmless:
//   1. the old bytes of every range are read from the image (not those of its
//      holes, which are zeros, and which like every run of zeros take a zero
//      record of the journal);
//   2. the journal is created beside the image, its header marked unfinished,
//      its records written, synced; then its header gets its length, is synced,
//      and the folder is synced so that the journal's name lasts too;
//   3. the image is written (extended where a change goes past its end; changes
//      that touch in one write) and synced;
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

// One record of the journal: the old bytes of a part of a change, or, for a
// zero record, their length alone.
struct OldBytes {
    uint64_t offset = 0;
    uint32_t length = 0;
    bool zero = false;
    Bytes bytes;  // empty in a zero record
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

// Old bytes are looked at in blocks of this size: a block of zeros, or a run
// of them, becomes a zero record.
constexpr uint64_t kZeroBlock = 4096;

bool allZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Adds the zero records of [from, to): the old bytes there are all zero.
void addZeroRecords(Transaction& t, uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += kMaxRecordLength) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kMaxRecordLength, to - at));
        if (!t.records.empty() && t.records.back().zero &&
            t.records.back().offset + t.records.back().length == at &&
            t.records.back().length + uint64_t{length} <= kMaxRecordLength) {
            t.records.back().length += length;  // joins the zero record before it
            continue;
        }
        t.records.push_back(OldBytes{at, length, true, {}});
    }
}

// Reads [from, to) of the image, which holds data, and makes records of it:
// zero records for its runs of zero blocks, the old bytes for the rest.
void addDataRecords(Transaction& t, uint64_t from, uint64_t to, Bytes& buffer) {
    for (uint64_t at = from; at < to;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kMaxRecordLength, to - at));
        buffer.resize(length);
        // The image's length was taken just before: a short read means it
        // shrank under us, which no edit of ours does.
        if (readAt(t.imageFd, buffer, at, t.image) != length) throw IOFailure{false, EIO, t.image};
        size_t done = 0;
        while (done < length) {
            // Blocks are counted from the start of the file, so that a record
            // ends where a block does.
            const size_t block = static_cast<size_t>(
                std::min<uint64_t>(kZeroBlock - (at + done) % kZeroBlock, length - done));
            const auto bytes = std::span<const uint8_t>(buffer).subspan(done, block);
            if (allZero(bytes)) {
                addZeroRecords(t, at + done, at + done + block);
            } else if (!t.records.empty() && !t.records.back().zero &&
                       t.records.back().offset + t.records.back().length == at + done &&
                       t.records.back().length + block <= kMaxRecordLength) {
                t.records.back().bytes.insert(t.records.back().bytes.end(), bytes.begin(), bytes.end());
                t.records.back().length += static_cast<uint32_t>(block);
            } else {
                t.records.push_back(OldBytes{at + done, static_cast<uint32_t>(block), false, Bytes(bytes.begin(), bytes.end())});
            }
            done += block;
        }
        at += length;
    }
}

// Where the data after `at` begins and ends in the image (SEEK_DATA,
// SEEK_HOLE): the bytes of a hole read as zero and need not be read. A file
// system that cannot say has data everywhere.
std::pair<uint64_t, uint64_t> nextData(const Transaction& t, uint64_t at, uint64_t end) {
    const off_t data = ::lseek(t.imageFd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) return {end, end};  // a hole up to the end of the file
        return {at, end};
    }
    const auto dataStart = std::min<uint64_t>(static_cast<uint64_t>(data), end);
    const off_t hole = ::lseek(t.imageFd, data, SEEK_HOLE);
    if (hole <= data) return {dataStart, end};
    return {dataStart, std::min<uint64_t>(static_cast<uint64_t>(hole), end)};
}

// Changes that follow one another without a gap, in the order given: one
// range of the image, read and written in one go.
struct Run {
    uint64_t offset = 0, length = 0;
    std::vector<std::span<const uint8_t>> pieces;
};

std::vector<Run> runsOf(const std::vector<HFSEditChange>& changes) {
    std::vector<Run> runs;
    for (const HFSEditChange& change : changes) {
        if (change.bytes.empty()) continue;
        if (runs.empty() || runs.back().offset + runs.back().length != change.offset) runs.push_back({change.offset, 0, {}});
        runs.back().length += change.bytes.size();
        runs.back().pieces.emplace_back(change.bytes);
    }
    return runs;
}

// Makes the records of the old bytes of the part of each run that lies
// inside the image, each of at most kMaxRecordLength bytes.
void readOldBytes(Transaction& t, const std::vector<Run>& runs) {
    Bytes buffer;
    for (const Run& run : runs) {
        if (run.offset >= t.originalLength) continue;
        const uint64_t end = std::min<uint64_t>(run.offset + run.length, t.originalLength);
        for (uint64_t at = run.offset; at < end;) {
            const auto [dataStart, dataEnd] = nextData(t, at, end);
            addZeroRecords(t, at, dataStart);
            addDataRecords(t, dataStart, dataEnd, buffer);
            at = std::max(dataEnd, dataStart);
        }
    }
}

void writeJournal(const Transaction& t, int journalFd) {
    Header header{t.nonce, t.originalLength, static_cast<uint32_t>(t.records.size()), 0};
    writeAt(journalFd, encodeHeader(header), 0, t.journal);
    uint64_t at = kHeaderLength;
    for (const OldBytes& record : t.records) {
        Bytes bytes = record.zero ? encodeZeroRecord(t.nonce, record.offset, record.length)
                                  : encodeRecordHeader(t.nonce, record.offset, record.bytes);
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

void writeImage(const Transaction& t, const std::vector<Run>& runs) {
    for (const Run& run : runs) writeAt(t.imageFd, run.pieces, run.offset, t.image);
    syncFile(t.imageFd, t.image);
}

// Puts the old bytes back, cuts the image to its old length and syncs it.
// The records never overlap what another record restores with other bytes
// (all were read before the first write), so their order does not matter.
void restoreImage(const Transaction& t) {
    for (const OldBytes& record : t.records)
        writeAt(t.imageFd, record.zero ? zeroBytes(record.length) : std::span<const uint8_t>(record.bytes),
                record.offset, t.image);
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
bool runTransaction(Transaction& t, const std::vector<Run>& runs, Error* error) {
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
        writeImage(t, runs);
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
            const std::vector<Run> runs = runsOf(changes);
            readOldBytes(t, runs);
            return runTransaction(t, runs, error);
        },
        // A read of step 1: nothing was written.
        [&](const IOFailure& failure) { generateIOError(error, failure); });
}

}  // namespace hfs
