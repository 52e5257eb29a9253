// The edit journal: a commit that fails or stops anywhere, a recovery that
// stops, torn and damaged journals, and a commit killed with SIGKILL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "codec/BigEndian.h"
#include "edit/HFSEditFaults.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditJournalFormat.h"
#include "edit/HFSEditLock.h"

namespace hfs {
namespace {

using test::patterned;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr size_t kImageLength = 1310720;

// Twelve ranges: small and large (one of 1 MiB and more, which takes two records),
// one across the image's end, one starting at it, two past it with gaps.
std::vector<HFSEditChange> twelveChanges() {
    const std::vector<std::pair<uint64_t, size_t>> ranges = {
        {0, 512},           {1024, 1},           {4096, 4096},       {10000, 3000},
        {20000, 10000},     {65536, 1049576},    {1200000, 7},       {1250000, 100},
        {kImageLength - 100, 200}, {kImageLength + 100, 50}, {kImageLength + 5000, 1000}, {kImageLength + 10000, 1},
    };
    std::vector<HFSEditChange> changes;
    uint32_t seed = 100;
    for (const auto& [offset, length] : ranges) changes.push_back({offset, patterned(length, seed++)});
    return changes;
}

HFSEditFaultPlan plan(HFSEditFaultAction action, HFSEditOperation operation, uint64_t at, bool persistent = false,
                      int errorCode = EIO) {
    HFSEditFaultPlan p;
    p.action = action;
    p.operation = operation;
    p.at = at;
    p.persistent = persistent;
    p.errorCode = errorCode;
    return p;
}

// `bytes` with [from, to) zeroed.
Bytes zeroed(Bytes bytes, const std::vector<std::pair<size_t, size_t>>& ranges) {
    for (const auto& [from, to] : ranges)
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
    return bytes;
}

// Writes `bytes` to `path` leaving its 4 KiB blocks of zeros as holes, where
// the file system makes them.
void writeSparse(const std::filesystem::path& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    for (size_t at = 0; at < bytes.size(); at += 4096) {
        const size_t length = std::min<size_t>(4096, bytes.size() - at);
        const auto block = std::span(bytes).subspan(at, length);
        if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) continue;
        ASSERT_EQ(::pwrite(fd, block.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length));
    }
    ::close(fd);
}

// What the old image holds where the changes go: the journal keeps zeros as
// zero records, whether they are holes of the file or written.
enum class OldImage { Patterned, ZerosAsHoles, ZerosAsData };

Bytes applied(Bytes image, const std::vector<HFSEditChange>& changes) {
    for (const HFSEditChange& change : changes) {
        if (image.size() < change.offset + change.bytes.size()) image.resize(change.offset + change.bytes.size(), 0);
        std::copy(change.bytes.begin(), change.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(change.offset));
    }
    return image;
}

class HFSEditJournalTest : public ::testing::Test {
protected:
    HFSEditJournalTest()
        : image_(dir_ / "My Disk.img"), old_(patterned(kImageLength, 7)), changes_(twelveChanges()),
          new_(applied(old_, changes_)) {}

    // The image with zeros under some changes: all of one, part of another
    // (the 1 MiB one, and one across the image's end).
    void useOldImage(OldImage kind) {
        if (kind == OldImage::Patterned) return;
        sparse_ = kind == OldImage::ZerosAsHoles;
        old_ = zeroed(old_, {{16384, 32768}, {106496, 884736}, {kImageLength - 8192, kImageLength}});
        new_ = applied(old_, changes_);
    }

    // A 64 KiB image and four changes, one across its end and one past it, for
    // the tests that play one journal many times. The third change lies on
    // old bytes and then on a hole, which takes a zero record.
    void useSmallImage() {
        sparse_ = true;
        old_ = zeroed(patterned(65536, 8), {{61440, 65536}});
        changes_ = {{0, patterned(512, 1)}, {4096, patterned(100, 2)}, {60000, patterned(8000, 3)},
                    {70000, patterned(10, 4)}};
        new_ = applied(old_, changes_);
    }

    std::filesystem::path journalPath() const { return HFSEditJournal::journalPathForImage(image_); }
    bool journalExists() const { return std::filesystem::exists(std::filesystem::symlink_status(journalPath())); }

    void reset(const Bytes& bytes) {
        std::filesystem::remove_all(journalPath());
        if (sparse_) writeSparse(image_, bytes);
        else writeFile(image_, bytes);
    }

    // Opens the image, commits the twelve changes, closes it.
    bool commit(Error* error = nullptr) {
        const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const bool ok = HFSEditJournal::commitChanges(image_, fd, changes_, error);
        ::close(fd);
        return ok;
    }

    // The new image with `journal` beside it plays back to the old one.
    void expectPlayedBackToTheOldImage(const Bytes& journal) {
        reset(new_);
        writeFile(journalPath(), journal);
        bool rolledBack = false;
        EXPECT_TRUE(recover(&rolledBack));
        EXPECT_TRUE(rolledBack);
        EXPECT_EQ(readFile(image_), old_);
    }

    bool recover(bool* rolledBack = nullptr, Error* error = nullptr) {
        bool played = false;
        const bool ok = HFSEditJournal::recoverImage(image_, &played, error);
        if (rolledBack != nullptr) *rolledBack = played;
        return ok;
    }

    // Leaves the complete journal of the twelve changes and an untouched image:
    // the commit stops at the sync of the folder, the step before the image.
    Bytes completeJournal() {
        reset(old_);
        {
            HFSEditFaultScope stop(plan(HFSEditFaultAction::Stop, HFSEditOperation::Sync, 3));
            EXPECT_FALSE(commit());
        }
        EXPECT_EQ(readFile(image_), old_);
        return readFile(journalPath());
    }

    TempDir dir_;
    std::filesystem::path image_;
    Bytes old_;
    std::vector<HFSEditChange> changes_;
    Bytes new_;
    bool sparse_ = false;
};

TEST_F(HFSEditJournalTest, ACommitWritesEveryRangeAndRemovesItsJournal) {
    reset(old_);
    Error error;
    std::string order;
    HFSEditFaultPlan watch;
    watch.before = [&](HFSEditOperation kind, uint64_t) { order += "WSR"[static_cast<int>(kind)]; };
    HFSEditFaultScope count(watch);
    ASSERT_TRUE(commit(&error)) << error.description;
    // The journal's header and records, synced; its header with its length,
    // synced, and the folder synced, all before the first image write; the
    // image synced before the journal goes, and the folder after.
    EXPECT_EQ(order, std::string(11, 'W') + "S" + "W" + "SS" + std::string(11, 'W') + "S" + "R" + "S");
    EXPECT_EQ(readFile(image_), new_);
    EXPECT_FALSE(journalExists());
    // Header, 10 records (9 ranges lie in the old length, one of them takes
    // two), header again; 11 image writes (the range across the end and the
    // one at the end touch: they go in one).
    EXPECT_EQ(count.count(HFSEditOperation::Write), 23u);
    EXPECT_EQ(count.count(HFSEditOperation::Sync), 5u);
    EXPECT_EQ(count.count(HFSEditOperation::Remove), 1u);
    bool rolledBack = true;
    EXPECT_TRUE(recover(&rolledBack));
    EXPECT_FALSE(rolledBack);
    EXPECT_EQ(readFile(image_), new_);
}

// Changes that touch go as one write, however many there are (more than one
// system call takes), and a stop in it tears it like any other.
TEST_F(HFSEditJournalTest, ChangesThatTouchAreWrittenInOne) {
    changes_.clear();
    for (uint32_t i = 0; i < 3000; ++i) changes_.push_back({kImageLength - 150000 + uint64_t{i} * 100, patterned(100, i)});
    new_ = applied(old_, changes_);
    reset(old_);
    {
        HFSEditFaultScope count({});
        ASSERT_TRUE(commit());
        EXPECT_EQ(count.count(HFSEditOperation::Write), 4u);  // header, a record, header, the image
    }
    EXPECT_EQ(readFile(image_), new_);
    reset(old_);
    {
        HFSEditFaultScope stop(plan(HFSEditFaultAction::Stop, HFSEditOperation::Write, 4));
        EXPECT_FALSE(commit());
    }
    const Bytes torn = readFile(image_);
    EXPECT_NE(torn, old_);
    EXPECT_NE(torn, new_);
    EXPECT_TRUE(recover());
    EXPECT_EQ(readFile(image_), old_);
}

TEST_F(HFSEditJournalTest, NoChangeTouchesNothing) {
    reset(old_);
    changes_ = {{100, {}}};
    HFSEditFaultScope count({});
    EXPECT_TRUE(commit());
    EXPECT_EQ(count.count(HFSEditOperation::Write) + count.count(HFSEditOperation::Sync), 0u);
    EXPECT_FALSE(journalExists());
}

TEST_F(HFSEditJournalTest, TheJournalIsNamedAfterTheImageBesideItsFile) {
    EXPECT_EQ(journalPath(), std::filesystem::weakly_canonical(dir_.path()) / "My Disk.img.folder2hfs-journal");
    reset(old_);
    std::filesystem::create_directory(dir_ / "links");
    std::filesystem::create_symlink(image_, dir_ / "links" / "other name.img");
    EXPECT_EQ(HFSEditJournal::journalPathForImage(dir_ / "links" / "other name.img"), journalPath());
}

struct FaultCase {
    const char* name;
    HFSEditFaultAction action;
    HFSEditOperation operation;
    bool persistent;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// For every N: the commit fails (or stops) at its Nth operation of the kind;
// a recovery follows. The image is then the old one, or the new one only when
// the commit had removed its journal.
using FaultParam = std::tuple<FaultCase, OldImage>;
class HFSEditJournalFaults : public HFSEditJournalTest,
                             public ::testing::WithParamInterface<FaultParam> {};

TEST_P(HFSEditJournalFaults, EveryStopLeavesTheOldImageOrTheNewOne) {
    const FaultCase& c = std::get<0>(GetParam());
    useOldImage(std::get<1>(GetParam()));
    size_t halfWritten = 0;
    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        reset(old_);
        Error error;
        bool committed = false;
        bool fired = false;
        {
            HFSEditFaultScope fault(plan(c.action, c.operation, n, c.persistent));
            committed = commit(&error);
            fired = fault.fired();
        }
        if (!fired) {
            ASSERT_TRUE(committed) << error.description;
            EXPECT_EQ(readFile(image_), new_);
            break;
        }
        EXPECT_FALSE(committed);
        EXPECT_FALSE(error.description.empty());
        const bool journalLeft = journalExists();
        const Bytes before = readFile(image_);
        if (before != old_ && before != new_) ++halfWritten;
        Error recoverError;
        ASSERT_TRUE(recover(nullptr, &recoverError)) << recoverError.description;
        EXPECT_FALSE(journalExists());
        const Bytes after = readFile(image_);
        if (journalLeft) {
            EXPECT_EQ(after, old_);
        } else {
            EXPECT_TRUE(after == old_ || after == new_);
            EXPECT_EQ(after, before);
        }
    }
    EXPECT_GT(n, 1u);  // the fault fired at least once
    // A stop before the last image write leaves a half-written image, which
    // the recovery has to put right; a failure is rolled back at once.
    if (c.action == HFSEditFaultAction::Stop && c.operation == HFSEditOperation::Write) {
        EXPECT_GT(halfWritten, 5u);
    }
}

std::string faultCaseName(const ::testing::TestParamInfo<FaultParam>& info) {
    static const char* const kOld[] = {"", "OverHoles", "OverZeros"};
    return std::string(std::get<0>(info.param).name) + kOld[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Journal, HFSEditJournalFaults,
    ::testing::Combine(
        ::testing::Values(FaultCase{"WriteFailsOnce", HFSEditFaultAction::Fail, HFSEditOperation::Write, false},
                          FaultCase{"WritesFailFromThenOn", HFSEditFaultAction::Fail, HFSEditOperation::Write, true},
                          FaultCase{"SyncFailsOnce", HFSEditFaultAction::Fail, HFSEditOperation::Sync, false},
                          FaultCase{"SyncsFailFromThenOn", HFSEditFaultAction::Fail, HFSEditOperation::Sync, true},
                          FaultCase{"RemovalFailsOnce", HFSEditFaultAction::Fail, HFSEditOperation::Remove, false},
                          FaultCase{"RemovalsFail", HFSEditFaultAction::Fail, HFSEditOperation::Remove, true},
                          FaultCase{"StopAtWrite", HFSEditFaultAction::Stop, HFSEditOperation::Write, false},
                          FaultCase{"StopAtSync", HFSEditFaultAction::Stop, HFSEditOperation::Sync, false},
                          FaultCase{"StopAtRemoval", HFSEditFaultAction::Stop, HFSEditOperation::Remove, false}),
        ::testing::Values(OldImage::Patterned, OldImage::ZerosAsHoles, OldImage::ZerosAsData)),
    faultCaseName);

// Zeros under a change, holes or written, cost the journal a record header
// per MiB and no old bytes; the played journal restores them all the same.
TEST_F(HFSEditJournalTest, ZerosUnderAChangeTakeZeroRecords) {
    for (const OldImage kind : {OldImage::ZerosAsHoles, OldImage::ZerosAsData}) {
        SCOPED_TRACE(static_cast<int>(kind));
        useOldImage(kind);
        const Bytes journal = completeJournal();
        // Old bytes kept: all but the zeros under the changes at 20000 (all
        // 10000), at 65536 (760 KiB of its 1 MiB and more) and across the end
        // (its 100 bytes inside the image); eleven records, three of them zero.
        const size_t kept = 512 + 1 + 4096 + 3000 + (1049576 - 778240) + 7 + 100;
        EXPECT_EQ(journal.size(), journal::kHeaderLength + kept + 11 * journal::kRecordHeaderLength);
        size_t zeroRecords = 0;
        for (size_t at = journal::kHeaderLength; at + journal::kRecordHeaderLength <= journal.size();) {
            const uint32_t field = BigEndianReader(journal).u32(at + 8);
            const bool zero = (field & journal::kZeroRecordFlag) != 0;
            zeroRecords += zero ? 1 : 0;
            at += journal::kRecordHeaderLength + (zero ? 0 : field);
        }
        EXPECT_EQ(zeroRecords, 3u);
        expectPlayedBackToTheOldImage(journal);
    }
}

TEST_F(HFSEditJournalTest, AFailedCommitSaysWhetherTheImageWasRolledBack) {
    reset(old_);
    Error error;
    {
        HFSEditFaultScope fault(plan(HFSEditFaultAction::Fail, HFSEditOperation::Write, 20, false, ENOSPC));
        EXPECT_FALSE(commit(&error));
    }
    EXPECT_EQ(error.code, ENOSPC);
    EXPECT_NE(error.description.find("rolled back to what it was"), std::string::npos) << error.description;
    EXPECT_EQ(readFile(image_), old_);
    EXPECT_FALSE(journalExists());

    reset(old_);
    {
        HFSEditFaultScope fault(plan(HFSEditFaultAction::Fail, HFSEditOperation::Write, 20, true));
        EXPECT_FALSE(commit(&error));
    }
    EXPECT_NE(error.description.find("rolls it back at the next open"), std::string::npos) << error.description;
    EXPECT_TRUE(journalExists());
}

// A recovery that stops anywhere is finished by the next one.
TEST_F(HFSEditJournalTest, ARecoveryThatStopsIsFinishedByTheNext) {
    for (const HFSEditOperation kind : {HFSEditOperation::Write, HFSEditOperation::Sync, HFSEditOperation::Remove}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " " << n);
            reset(old_);
            {
                HFSEditFaultScope stop(plan(HFSEditFaultAction::Stop, HFSEditOperation::Write, 22));
                ASSERT_FALSE(commit());
            }
            ASSERT_TRUE(journalExists());
            bool fired = false;
            {
                HFSEditFaultScope stop(plan(HFSEditFaultAction::Stop, kind, n));
                const bool ok = recover();
                fired = stop.fired();
                EXPECT_EQ(ok, !fired);
            }
            // Stopped after its removal, the journal is gone and the image old.
            const bool left = journalExists();
            EXPECT_TRUE(fired || !left);
            bool rolledBack = false;
            ASSERT_TRUE(recover(&rolledBack));
            EXPECT_EQ(rolledBack, left);
            EXPECT_EQ(readFile(image_), old_);
            if (!fired) break;
        }
    }
}

// A journal cut at any length is not played:
// the image, which holds the new bytes here, keeps them. A cut within the
// header proves that the image was never touched, and the journal goes; a cut
// after a header that says the journal is complete is damage, and it stays.
TEST_F(HFSEditJournalTest, ATornJournalIsNotPlayed) {
    useSmallImage();
    const Bytes journal = completeJournal();
    // Three records of old bytes, the last a zero record.
    ASSERT_EQ(journal.size(), journal::kHeaderLength + 4 * journal::kRecordHeaderLength + 512 + 100 + 1440);
    for (size_t cut = 0; cut < journal.size(); ++cut) {
        SCOPED_TRACE(cut);
        reset(new_);
        writeFile(journalPath(), Bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(cut)));
        Error error;
        bool rolledBack = true;
        const bool ok = recover(&rolledBack, &error);
        EXPECT_FALSE(rolledBack);
        EXPECT_EQ(readFile(image_), new_);
        if (cut < journal::kHeaderLength) {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(journalExists());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(journalExists());
            EXPECT_NE(error.description.find("ends before its last record"), std::string::npos) << error.description;
        }
    }
    // The whole journal is played.
    expectPlayedBackToTheOldImage(journal);
}

// Rewrites the header of `journal` through `patch`, its checksum made right
// again, so that only the patched field is wrong.
void patchHeader(Bytes& journal, const std::function<void(BigEndianSpanWriter&)>& patch) {
    BigEndianSpanWriter out{std::span(journal).first(journal::kHeaderLength)};
    patch(out);
    out.u32(journal::kHeaderChecksummed, journal::crc32(std::span(journal).first(journal::kHeaderChecksummed)));
}

void patchRecordCount(Bytes& journal, int by) {
    const uint32_t count = BigEndianReader(journal).u32(40);
    patchHeader(journal, [&](BigEndianSpanWriter& out) { out.u32(40, static_cast<uint32_t>(static_cast<int>(count) + by)); });
}

struct DamageCase {
    const char* name;
    std::function<void(Bytes& journal, Bytes& image)> damage;
    bool removed;             // the journal goes without being played
    const char* reason;       // else: it stays, and the error says this
};

const size_t kFirstData = journal::kHeaderLength + journal::kRecordHeaderLength;

const std::vector<DamageCase> kDamage = {
    {"HeaderChecksumWrong", [](Bytes& j, Bytes&) { j[30] ^= 1; }, true, nullptr},
    {"HeaderAllZero", [](Bytes& j, Bytes&) { std::fill(j.begin(), j.begin() + 512, 0); }, true, nullptr},
    {"MarkedUnfinished", [](Bytes& j, Bytes&) { patchHeader(j, [](auto& o) { o.u32(48, 0); o.u32(52, 0); }); }, true,
     nullptr},
    {"AnotherMagic", [](Bytes& j, Bytes&) { j[0] = 'F'; }, false, "not a journal of folder2hfs"},
    {"NewerVersion", [](Bytes& j, Bytes&) { patchHeader(j, [](auto& o) { o.u32(16, journal::kVersion + 1); }); }, false,
     "a newer folder2hfs"},
    {"OldBytesChanged", [](Bytes& j, Bytes&) { j[kFirstData + 3] ^= 0x40; }, false, "record 1 fails its checksum"},
    {"AnotherNonce", [](Bytes& j, Bytes&) { patchHeader(j, [](auto& o) { o.u32(28, 12345); }); }, false,
     "record 1 fails its checksum"},
    {"RecordTooLong",
     [](Bytes& j, Bytes&) { BigEndianSpanWriter{std::span(j)}.u32(journal::kHeaderLength + 8, 0x7FFFFFFF); }, false,
     "record 1 fails its checksum"},
    {"RecordMarkedZero",
     [](Bytes& j, Bytes&) { j[journal::kHeaderLength + 8] |= 0x80; }, false, "record 1 fails its checksum"},
    {"ZeroRecordMarkedAsData",
     [](Bytes& j, Bytes&) { j[journal::kHeaderLength + 3 * journal::kRecordHeaderLength + 512 + 100 + 1440 + 8] &= 0x7F; },
     false, "ends before its last record"},
    {"RecordPastTheOldLength",
     [](Bytes& j, Bytes&) {
         // A record whose checksum holds, at an offset past the image's old length.
         BigEndianSpanWriter out{std::span(j)};
         const std::span<const uint8_t> old = std::span(j).subspan(kFirstData, 512);
         out.u32(journal::kHeaderLength, 0x10);
         out.u32(journal::kHeaderLength + 12, journal::recordChecksum(BigEndianReader(j).u64(24), 0x1000000000, old));
     },
     false, "record 1 lies outside the image"},
    {"MoreRecordsThanItHolds", [](Bytes& j, Bytes&) { patchRecordCount(j, +1); }, false, "ends before its last record"},
    {"FewerRecordsThanItHolds", [](Bytes& j, Bytes&) { patchRecordCount(j, -1); }, false,
     "goes on past its last record"},
    {"BytesAfterTheLastRecord", [](Bytes& j, Bytes&) { j.push_back(0); }, false, "goes on past its last record"},
    {"ImageShorterThanBefore", [](Bytes&, Bytes& image) { image.resize(65535); }, false,
     "shorter than before the edit"},
};

// A damaged journal is neither played nor removed, and the error names it.
TEST_F(HFSEditJournalTest, ADamagedJournalIsNeitherPlayedNorRemoved) {
    useSmallImage();
    const Bytes intact = completeJournal();
    for (const DamageCase& c : kDamage) {
        SCOPED_TRACE(c.name);
        Bytes journal = intact;
        Bytes image = new_;
        c.damage(journal, image);
        reset(image);
        writeFile(journalPath(), journal);
        Error error;
        bool rolledBack = true;
        const bool ok = recover(&rolledBack, &error);
        EXPECT_FALSE(rolledBack);
        EXPECT_EQ(readFile(image_), image);
        EXPECT_EQ(ok, c.removed) << error.description;
        EXPECT_EQ(journalExists(), !c.removed);
        if (!c.removed) {
            EXPECT_NE(error.description.find(c.reason), std::string::npos) << error.description;
            EXPECT_NE(error.description.find(journalPath().string()), std::string::npos) << error.description;
        }
    }
}

TEST_F(HFSEditJournalTest, SomethingElseAtTheJournalsPlaceIsLeftAlone) {
    reset(new_);
    std::filesystem::create_directory(journalPath());
    Error error;
    EXPECT_FALSE(recover(nullptr, &error));
    EXPECT_NE(error.description.find("not a regular file"), std::string::npos) << error.description;
    EXPECT_TRUE(std::filesystem::is_directory(journalPath()));
    // A commit does not begin while anything is there.
    EXPECT_FALSE(commit(&error));
    EXPECT_NE(error.description.find("did not finish"), std::string::npos) << error.description;
    EXPECT_EQ(readFile(image_), new_);
}

// A recovery does not play the journal of a commit another editor is making.
TEST_F(HFSEditJournalTest, RecoveryWaitsForTheEditorThatHoldsTheImage) {
    completeJournal();
    const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(HFSEditLock::lockImage(fd, image_, HFSEditLockKind::Exclusive));
    Error error;
    EXPECT_FALSE(recover(nullptr, &error));
    EXPECT_NE(error.description.find("being changed by another folder2hfs command"), std::string::npos)
        << error.description;
    EXPECT_TRUE(journalExists());
    ::close(fd);
    EXPECT_TRUE(recover());
    EXPECT_FALSE(journalExists());
}

TEST_F(HFSEditJournalTest, AChangeOnlyPastTheEndIsUndoneByCuttingTheImage) {
    reset(old_);
    changes_ = {{kImageLength + 4096, patterned(100, 3)}};
    {
        HFSEditFaultScope stop(plan(HFSEditFaultAction::Stop, HFSEditOperation::Remove, 1));
        EXPECT_FALSE(commit());
    }
    EXPECT_EQ(readFile(image_).size(), kImageLength + 4196);
    bool rolledBack = false;
    EXPECT_TRUE(recover(&rolledBack));
    EXPECT_TRUE(rolledBack);
    EXPECT_EQ(readFile(image_), old_);
}

// A commit killed with SIGKILL in the middle of writing the image (the child
// waits there until the parent kills it) is rolled back by the next open.
TEST_F(HFSEditJournalTest, ACommitKilledMidWayIsRolledBack) {
    const Bytes oldImage = patterned(8u << 20, 11);
    reset(oldImage);
    std::vector<HFSEditChange> changes;
    for (uint32_t i = 0; i < 64; ++i) changes.push_back({uint64_t{i} * 131072, patterned(65536, 1000 + i)});
    changes.push_back({oldImage.size() + 1000, patterned(300000, 5)});
    const Bytes newImage = applied(oldImage, changes);
    // Journal writes: header, 64 records, header; the 33rd image write is the child's last.
    constexpr uint64_t kPauseAt = 66 + 33;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
        HFSEditFaultPlan plan;
        plan.before = [&](HFSEditOperation kind, uint64_t number) {
            if (kind != HFSEditOperation::Write || number != kPauseAt) return;
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        };
        HFSEditFaultScope scope(plan);
        (void)HFSEditJournal::commitChanges(image_, fd, changes, nullptr);
        ::_exit(3);  // the commit ended without waiting to be killed
    }
    ::close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const Bytes killed = readFile(image_);
    EXPECT_NE(killed, oldImage);
    EXPECT_NE(killed, newImage);
    ASSERT_TRUE(journalExists());
    bool rolledBack = false;
    Error error;
    ASSERT_TRUE(recover(&rolledBack, &error)) << error.description;
    EXPECT_TRUE(rolledBack);
    EXPECT_EQ(readFile(image_), oldImage);
    EXPECT_FALSE(journalExists());
}

}  // namespace
}  // namespace hfs
