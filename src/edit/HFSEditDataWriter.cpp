#include "edit/HFSEditDataWriter.h"

#include <fcntl.h>

#include <algorithm>

#include "edit/HFSEditJournalFormat.h"

namespace hfs {
namespace {

constexpr size_t kCopyPiece = 1 << 20;

// The file layer's failures as the editor's: the edit ends, and the blocks
// written so far stay free on the disk.
template <typename Step>
void guarded(const std::filesystem::path& image, const Step& step) {
    try {
        step();
    } catch (const journal::IOFailure& failure) {
        HFSEditFailure editFailure;
        journal::generateIOError(&editFailure.error, failure);
        throw editFailure;
    } catch (const journal::Stopped&) {
        HFSEditFail("JOURNAL_STOPPED %@", image.string());
    }
}

}  // namespace

HFSEditDataWriter::~HFSEditDataWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropping_ = true;
        // A stream's bytes are written all the same; the forks of host files would only fill free blocks.
        std::erase_if(queue_, [](const ForkJob& job) { return job.bytes.empty(); });
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HFSEditDataWriter::waitForRoom(std::unique_lock<std::mutex>& lock) {
    auto room = [&] { return queue_.size() < kMostQueuedForks && queuedBytes_ <= kMostQueuedBytes; };
    if (!room()) {
        mainWaiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return room() || failure_; });
        mainWaiting_ = false;
    }
    if (failure_) throw *failure_;
}

void HFSEditDataWriter::enqueue(ForkJob job, std::unique_lock<std::mutex>&) {
    for (const auto& [offset, length] : job.ranges) widenUnsent(offset, length);
    const bool urgent = !job.bytes.empty();
    queuedBytes_ += job.bytes.size();
    queue_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // The thread is woken for a batch of forks, not for each: a wake-up costs
    // more than a small fork's copy. A stream's bytes wake it at once.
    if (workerWaiting_ && (urgent || queue_.size() >= kBatch)) changed_.notify_all();
}

void HFSEditDataWriter::queueFork(ForkJob job) {
    std::unique_lock lock(mutex_);
    waitForRoom(lock);
    enqueue(std::move(job), lock);
}

void HFSEditDataWriter::queueBytes(std::span<const uint8_t> bytes,
                                   const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    ForkJob job;
    {
        std::unique_lock lock(mutex_);
        waitForRoom(lock);
        if (!spareBuffers_.empty()) {
            job.bytes = std::move(spareBuffers_.back());
            spareBuffers_.pop_back();
        }
    }
    // The copy is made without the lock, so that the thread goes on meanwhile.
    job.bytes.assign(bytes.begin(), bytes.end());
    job.ranges = ranges;
    std::unique_lock lock(mutex_);
    if (failure_) throw *failure_;
    enqueue(std::move(job), lock);
}

void HFSEditDataWriter::loseBytes(const std::deque<ForkJob>& jobs) {
    for (const ForkJob& job : jobs)
        if (!job.bytes.empty() && bytesLost_ != nullptr) *bytesLost_ = true;
}

void HFSEditDataWriter::run() {
    std::unique_lock lock(mutex_);
    std::deque<ForkJob> batch;
    std::vector<Bytes> written;
    for (;;) {
        workerWaiting_ = true;
        changed_.wait(lock, [&] {
            return stopping_ || queue_.size() >= kBatch || queuedBytes_ > 0 || (mainWaiting_ && !queue_.empty());
        });
        workerWaiting_ = false;
        if (stopping_ && queue_.empty()) return;
        batch.swap(queue_);
        busy_ = true;
        if (mainWaiting_) changed_.notify_all();  // room in the queue
        lock.unlock();
        std::optional<HFSEditFailure> failed;
        for (ForkJob& job : batch) {
            // The editor is going: the forks of host files would only fill free blocks.
            if (dropping_ && job.bytes.empty()) continue;
            if (failed) break;
            try {
                copy(job);
            } catch (const HFSEditFailure& failure) {
                failed = failure;
            } catch (const std::exception& exception) {
                HFSEditFailure failure;
                QWGenerateError(&failure.error, QWErrorDomain, QWGenericErrorCode, "EDIT_INTERNAL %@", exception.what());
                failed = failure;
            }
            if (failed) break;
            if (!job.bytes.empty()) written.push_back(std::move(job.bytes));
            job = ForkJob{};  // the host file closes here, on this thread
        }
        lock.lock();
        busy_ = false;
        for (Bytes& buffer : written) {
            queuedBytes_ -= buffer.size();
            if (spareBuffers_.size() < 4) spareBuffers_.push_back(std::move(buffer));
        }
        written.clear();
        if (failed) {
            // Nothing more is written once a write failed or stopped.
            failure_ = std::move(failed);
            loseBytes(batch);
            loseBytes(queue_);
            queue_.clear();
            queuedBytes_ = 0;
        }
        batch.clear();
        if (mainWaiting_) changed_.notify_all();
    }
}

void HFSEditDataWriter::copy(const ForkJob& job) {
    if (!job.bytes.empty()) {
        size_t done = 0;
        for (const auto& [offset, length] : job.ranges) {
            sendPiece(offset, std::span<const uint8_t>(job.bytes).subspan(done, static_cast<size_t>(length)));
            done += static_cast<size_t>(length);
        }
        return;
    }
    Error error;
    auto reader = HostForkReader::open(job.source, &error);
    if (!reader) throw HFSEditFailure{error};
    Bytes buffer;
    uint64_t left = job.source.length;
    for (const auto& [offset, length] : job.ranges) {
        for (uint64_t done = 0; done < length;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(kCopyPiece, length - done));
            buffer.assign(piece, 0);
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece, left));
            for (size_t got = 0; got < wanted;) {
                const size_t n = reader->read(std::span<uint8_t>(buffer).subspan(got, wanted - got));
                if (n == 0) HFSEditFail("EDIT_SOURCE_CHANGED %@", job.itemName);
                got += n;
            }
            left -= wanted;
            gather(offset + done, buffer);
            done += piece;
        }
    }
}

void HFSEditDataWriter::waitIdle() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return;
    mainWaiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || failure_; });
    mainWaiting_ = false;
    if (failure_) throw *failure_;
}

void HFSEditDataWriter::widenUnsent(uint64_t offset, uint64_t length) {
    queuedFrom_ = std::min(queuedFrom_, offset);
    queuedTo_ = std::max(queuedTo_, offset + length);
}

bool HFSEditDataWriter::mayHold(uint64_t offset, uint64_t length) const {
    std::lock_guard lock(mutex_);
    return queuedFrom_ < queuedTo_ && offset < queuedTo_ && queuedFrom_ < offset + length;
}

void HFSEditDataWriter::write(uint64_t offset, std::span<const uint8_t> bytes) {
    waitIdle();
    {
        std::lock_guard lock(mutex_);
        widenUnsent(offset, bytes.size());
    }
    gather(offset, bytes);
}

// A span of kGatherLimit or more goes from the caller's memory in pieces of
// that size: one system call of hundreds of MiB makes the kernel take its
// page cache far more slowly than a run of 1 MiB writes, and a copy of it
// would only fault in as much memory again.
void HFSEditDataWriter::gather(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (!pending_.empty() && (pendingOffset_ + pending_.size() != offset || pending_.size() + bytes.size() > kGatherLimit))
        sendGathered();
    while (pending_.empty() && bytes.size() >= kGatherLimit) {
        sendPiece(offset, bytes.first(kGatherLimit));
        offset += kGatherLimit;
        bytes = bytes.subspan(kGatherLimit);
    }
    if (bytes.empty()) return;
    if (pending_.empty()) pendingOffset_ = offset;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void HFSEditDataWriter::sendPiece(uint64_t offset, std::span<const uint8_t> bytes) {
    guarded(image_, [&] { journal::writeAt(fd_, bytes, offset, image_); });
    // Only a hint, that the system start writing these bytes now: the
    // journal's sync of the image then finds little left to do.
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
}

void HFSEditDataWriter::sendGathered() {
    if (pending_.empty()) return;
    sendPiece(pendingOffset_, pending_);
    pending_.clear();
}

void HFSEditDataWriter::send() {
    waitIdle();
    sendGathered();
    std::lock_guard lock(mutex_);
    queuedFrom_ = UINT64_MAX;
    queuedTo_ = 0;
}

}  // namespace hfs
