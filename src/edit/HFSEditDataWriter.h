// The forks of new files, written ahead of the edit's transaction.
//
// A new fork goes into allocation blocks that the volume bitmap on the disk
// (the one of the last commit) marks free. No extent of any file, tree or
// volume structure on the disk refers to them, and nothing reads them until
// the commit's MDB, bitmap and catalog say that a file holds them: writing
// them straight away, outside the rollback journal, can lose nothing. An edit
// that stops, fails or is cancelled before its commit leaves the bitmap as it
// was, so those blocks are still free and their new bytes are garbage no
// reader looks at (HFS keeps no promise about what free blocks hold). The
// commit sends them to the file before the journal is written, and the
// journal syncs the image before it removes itself: until then a stop rolls
// the metadata back, so no commit ever stands on forks not yet on the disk,
// and they need no sync of their own.
//
// Blocks that the edit itself freed (a removed or replaced file's) are still
// the old file's on the disk until the commit: those go through the overlay
// and the journal like every other change (HFSVolumeEditor::placeFork).
//
// A fork whose blocks are all free on the disk is copied on a thread of the
// writer's own (queueFork), while the editor goes on with the catalog: the
// reads of the host file and the writes of the image overlap the B-tree
// work, as the build's copy does. The thread takes the jobs in order, in
// batches (a wake-up costs more than copying a small fork); the queue holds
// a bounded count of them. Its first failure (a host file that
// cannot be read or changed, a write that fails) ends its work; the editor
// meets it at its next call, as an HFSEditFailure. Everything else the writer
// does (write, send) first waits for the thread to be idle, so only one
// thread ever touches the gathered bytes and the file.
//
// A mount's streams hand their bytes over in memory (queueBytes): the thread
// writes them while the mount answers the kernel and takes the next request,
// so that the copy into the image overlaps the writer's own. They are never
// dropped, not even when the editor lets the writer go after a failure: the
// stream's blocks are reserved and its commit counts on them. One that the
// thread could not write (its write failed, or an earlier failure ended its
// work) sets the editor's `bytesLost` flag, and no stream commits after that.
//
// Writes that follow one another are gathered into one system call of up to
// kGatherLimit bytes; a read of the volume that meets a range queued or
// gathered waits for it (HFSVolumeEditor::sendWrittenAhead). The file layer
// is the journal's (HFSEditJournalFormat.h), so the fault hook of
// HFSEditFaults.h counts, fails and stops these writes too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/BigEndian.h"
#include "edit/HFSEditFailure.h"
#include "host/HostItem.h"

namespace hfs {

class HFSEditDataWriter {
public:
    // One fork to copy: its bytes from `source`, into `ranges` of the image
    // file (offset, length) in order, whole allocation blocks, the bytes past
    // the fork's end zero.
    struct ForkJob {
        HostForkSource source;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        std::string itemName;
        // A stream's bytes, in place of `source`: exactly the ranges' length.
        Bytes bytes;
    };

    // `bytesLost` is set when bytes of queueBytes are not written.
    HFSEditDataWriter(std::filesystem::path image, int fd, std::atomic<bool>* bytesLost = nullptr)
        : image_(std::move(image)), fd_(fd), bytesLost_(bytesLost) {}
    ~HFSEditDataWriter();  // stops the thread; queued forks are dropped
    HFSEditDataWriter(const HFSEditDataWriter&) = delete;
    HFSEditDataWriter& operator=(const HFSEditDataWriter&) = delete;

    // Hands a fork to the thread; waits while the queue is full. Throws the
    // thread's failure, if it had one.
    void queueFork(ForkJob job);
    // Hands bytes to the thread, for `ranges` of the image file in order;
    // waits while too many are queued. Throws the thread's failure, if it had one.
    void queueBytes(std::span<const uint8_t> bytes, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
    // Writes `bytes` at `offset` of the image file, gathered with the write
    // before when it follows it. Throws HFSEditFailure.
    void write(uint64_t offset, std::span<const uint8_t> bytes);
    // True when a fork queued or bytes gathered since the last send may lie
    // in [offset, offset + length).
    bool mayHold(uint64_t offset, uint64_t length) const;
    // Waits for the queued forks and sends what is gathered.
    void send();

private:
    static constexpr size_t kGatherLimit = 1 << 20;
    static constexpr size_t kMostQueuedForks = 256;
    static constexpr size_t kBatch = 64;
    static constexpr size_t kMostQueuedBytes = 8 << 20;

    void run();
    void copy(const ForkJob& job);
    void enqueue(ForkJob job, std::unique_lock<std::mutex>& lock);
    // Waits while the queue is full (the lock held); throws the thread's failure.
    void waitForRoom(std::unique_lock<std::mutex>& lock);
    // Marks the bytes in `jobs` lost (the lock held).
    void loseBytes(const std::deque<ForkJob>& jobs);
    void gather(uint64_t offset, std::span<const uint8_t> bytes);
    void sendGathered();
    void sendPiece(uint64_t offset, std::span<const uint8_t> bytes);
    // Waits until the thread is idle; throws its failure.
    void waitIdle();
    // Counts [offset, offset + length) in what may not be sent yet (the lock held).
    void widenUnsent(uint64_t offset, uint64_t length);

    std::filesystem::path image_;
    int fd_;
    uint64_t pendingOffset_ = 0;
    Bytes pending_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ForkJob> queue_;
    size_t queuedBytes_ = 0;  // of the byte jobs queued
    std::vector<Bytes> spareBuffers_;  // those of byte jobs written, used again
    std::atomic<bool>* bytesLost_;
    bool busy_ = false, stopping_ = false;
    std::atomic<bool> dropping_{false};  // stopping_, as the thread reads it between forks
    // Who waits on changed_: the thread for work, the editor for room or for the thread to be idle.
    bool workerWaiting_ = false, mainWaiting_ = false;
    std::optional<HFSEditFailure> failure_;
    // The image range that the forks queued and the bytes gathered since the
    // last send may touch.
    uint64_t queuedFrom_ = UINT64_MAX, queuedTo_ = 0;
    std::thread thread_;
};

}  // namespace hfs
