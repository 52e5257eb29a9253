// The file data writer: every file's data fork, then its resource fork, in
// catalog order, each as one contiguous extent starting on a block boundary,
// after the extents and catalog files.
//
// Each fork copies exactly the length the scan recorded (the record's logical
// size): a source that now yields fewer bytes fails with "IO_ERROR", one that
// grew is cut. The bytes come from where the scan found them (a file, a byte
// range of an encoded file, an extended attribute, or memory for a symbolic
// link's text); FIFOs, sockets and devices have empty forks and are never
// opened. Forks held in host files are read ahead on a thread of their own
// (ForkPrefetch below), the others by this thread in their place; bitmap bits
// are set by range. No fork may reach the volume's last allocation block.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
// How much is copied before the disk is asked to start writing it: soon and
// often, so that the disk is busy from the first forks on and the final fsync
// finds little more than the catalog still to write. Only for an image that
// is synced when done (FileHandle::writesBackEarly): for one that is not,
// each request is a system call and a disk write that nothing waits for.
constexpr uint64_t kWritebackInterval = uint64_t{1} << 20;

// The host path of the file being copied is asked for only when a progress
// report or a failure names it: `path()` gives it.
template <typename Path>
void reportFile(HFSPartition::BuildState& state, const HFSBuildOptions& options, Path& path) {
    state.reportProgress(options, options.progress ? path().native() : std::string());
}

// Fails with "VOLUME_FULL" when a fork of `length` bytes from block `block` would reach the volume's last block.
template <typename Path>
bool forkFits(const HFSPartition& partition, Path& path, uint64_t length, uint64_t block, Error* error) {
    const uint64_t blocks = HFSDivideRoundingUp(length, partition.allocationBlockSize());
    if (block + blocks <= HFSPartition::BuildState::usableBlocks(partition)) return true;
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "VOLUME_FULL", path().string(),
                    partition.numberOfAllocationBlocks());
    return false;
}

// Writes one fork of `length` bytes at the image handle's position, which
// stands at block `block`, taking its bytes from `next(want)` (an empty span:
// the source failed, and `next` has said why); pads it to whole blocks and
// marks them; advances `block` past it.
template <typename Path, typename NextBytes>
bool writeFork(HFSPartition& partition, FileHandle& image, Path& path, uint64_t length,
               NextBytes&& next, uint64_t& block, ForkPlacement& placement, HFSPartition::BuildState& state) {
    const uint64_t blockSize = partition.allocationBlockSize();
    const uint64_t blocks = HFSDivideRoundingUp(length, blockSize);
    uint64_t copied = 0;
    while (copied < length) {
        const std::span<const uint8_t> bytes = next(std::min<uint64_t>(kCopyBufferSize, length - copied));
        if (bytes.empty()) return false;
        const size_t got = bytes.size();
        image.writeData(bytes);
        copied += got;
        state.progress.bytesDone += got;
        if (image.writesBackEarly() && state.progress.bytesDone - state.writtenBackBytes >= kWritebackInterval) {
            // The disk writes the forks copied so far while the next are read.
            const uint64_t end = image.offsetInFile();
            image.startWritingBack(state.writebackOffset, end - state.writebackOffset);
            state.writebackOffset = end;
            state.writtenBackBytes = state.progress.bytesDone;
        }
        if (copied % kProgressInterval < got && copied < length) reportFile(state, partition.buildOptions(), path);
    }
    if (length % blockSize != 0) {
        // The image is a new file: bytes never written read back as zero. A
        // long run of padding (large blocks, small forks) is skipped and
        // stays a hole; short runs go through the write buffer.
        const uint64_t padding = blockSize - length % blockSize;
        if (padding >= kSkippedPadding) image.seekToFileOffset(image.offsetInFile() + padding);
        else image.writeZeros(padding);
    }
    HFSPartition::BuildState::markBlocks(partition, block, blocks);
    placement.extents[0] = {static_cast<uint16_t>(block), static_cast<uint16_t>(blocks)};
    placement.physicalSize = static_cast<uint32_t>(blocks * blockSize);
    block += blocks;
    return true;
}

// Copies one fork the building thread reads itself (an attribute, a link's
// text, a decoded or converted file), through `buffer`.
template <typename Path>
bool copyFork(HFSPartition& partition, FileHandle& image, Path& path, const HostForkSource& fork, Bytes& buffer,
              uint64_t& block, ForkPlacement& placement, HFSPartition::BuildState& state, Error* error) {
    if (!forkFits(partition, path, fork.length, block, error)) return false;
    auto reader = HostForkReader::open(fork, error);
    if (!reader) return false;
    if (buffer.empty()) buffer.resize(kCopyBufferSize);
    auto next = [&](uint64_t want) {
        const size_t got = reader->read(std::span<uint8_t>(buffer.data(), static_cast<size_t>(want)));
        if (got == 0) QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IO_ERROR", path().string());
        return std::span<const uint8_t>(buffer.data(), got);
    };
    return writeFork(partition, image, path, fork.length, next, block, placement, state);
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

// Reads the files' forks ahead of the copy, on a thread of its own: it takes
// each file's forks in catalog order and reads those held in host files into
// a ring of bounded size, so that reading the sources overlaps with writing
// the image. Forks of other kinds (attributes, link texts, decoded and
// converted files) are handed over unread, to be read by the building thread
// in their place: their readers share caches and converters that belong to
// that thread. A plain file's kept opening is read by position and handed
// over with the file, to be closed by the building thread once the file is
// written (the reader is the busier of the two).
//
// The thread stops at its first failure; the building thread meets it, as
// the end of what was handed over, exactly where the sequential copy would
// have failed, so the file reported is the first failing one in catalog order.
class ForkPrefetch {
public:
    // A plain file's kept opening, closed (and no longer counted as kept) when this goes.
    class KeptFile {
    public:
        KeptFile() = default;
        explicit KeptFile(int fd) : fd_(fd) {}
        KeptFile(KeptFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        KeptFile& operator=(KeptFile&& other) noexcept {
            if (this != &other) {
                close();
                fd_ = std::exchange(other.fd_, -1);
            }
            return *this;
        }
        ~KeptFile() { close(); }

    private:
        void close() {
            HostOpenFile::closeReleased(std::exchange(fd_, -1));
        }
        int fd_ = -1;
    };

    // What is known of one file before its bytes: the lengths of its two
    // forks (data, resource), whether the bytes of each follow in the ring or
    // the building thread reads it from its source, and, when progress is
    // reported, its host path.
    struct FileForks {
        std::array<uint64_t, 2> lengths{};
        std::array<bool, 2> prefetched{};
        std::unique_ptr<std::array<HostForkSource, 2>> unread;  // when a fork is not prefetched
        KeptFile kept;
        std::filesystem::path path;
    };

    ForkPrefetch(HFSPartition::BuildState& state, uint64_t forkBytes, bool withPaths)
        : state_(state),
          withPaths_(withPaths),
          capacity_(std::clamp<uint64_t>(forkBytes, kMinimumRing, kRingSize)),
          ring_(allocateRing(capacity_)) {
        thread_ = std::thread([this] { run(); });
    }
    // Stops the thread and waits for it; what it still holds is closed.
    ~ForkPrefetch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ForkPrefetch(const ForkPrefetch&) = delete;
    ForkPrefetch& operator=(const ForkPrefetch&) = delete;

    // The next file, or null when the reader failed before it (`error` says
    // why, or the reader's exception is thrown again here). It stays valid
    // until the next call; the previous file's opening is closed now (it is
    // written), and the last one's when the prefetch has stopped.
    FileForks* nextFile(Error* error) {
        current_ = FileForks();
        if (fileAt_ == files_.size() && !fetch([this] { return !shared_.files.empty(); })) {
            failed(error);
            return nullptr;
        }
        current_ = std::move(files_[fileAt_++]);
        return &current_;
    }

    // The next bytes of the prefetched forks, at most `want`; empty when the
    // reader failed before them. The bytes stay valid until the next call.
    std::span<const uint8_t> nextBytes(uint64_t want, Error* error) {
        if (piece_.length == 0) {
            releasePending();
            if (pieceAt_ == pieces_.size() && !fetch([this] { return !shared_.pieces.empty(); })) {
                failed(error);
                return {};
            }
            piece_ = pieces_[pieceAt_++];
        }
        const uint64_t n = std::min<uint64_t>(want, piece_.length);
        std::span<const uint8_t> bytes(ring_.get() + piece_.offset, static_cast<size_t>(n));
        piece_.offset += n;
        piece_.length -= n;
        released_ += n;
        return bytes;
    }

private:
    static constexpr uint64_t kRingSize = uint64_t{8} << 20;
    static constexpr uint64_t kMinimumRing = uint64_t{1} << 16;
    // The reader hands over what it has read in batches of about this many
    // bytes or files, and the building thread gives back ring space in steps
    // of about this many bytes: each hand-over may wake the other thread.
    static constexpr uint64_t kBatchBytes = uint64_t{1} << 20;
    static constexpr size_t kBatchFiles = 256;

    struct Piece {
        uint64_t offset = 0, length = 0;  // in the ring
    };

    // The ring, in huge pages where the system has them: each of its pages
    // is faulted in once, by the first read into it.
    static uint8_t* allocateRing(uint64_t capacity) {
        constexpr size_t kHugePage = size_t{2} << 20;
        if (capacity >= kHugePage) {
            const size_t size = static_cast<size_t>(HFSDivideRoundingUp(capacity, kHugePage) * kHugePage);
            if (void* ring = std::aligned_alloc(kHugePage, size)) {
                ::madvise(ring, size, MADV_HUGEPAGE);
                return static_cast<uint8_t*>(ring);
            }
        }
        auto* ring = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
        if (ring == nullptr) throw std::bad_alloc();
        return ring;
    }
    struct Batch {
        std::vector<FileForks> files;
        std::vector<Piece> pieces;
    };

    template <typename T>
    static void append(std::vector<T>& to, std::vector<T>& from) {
        if (to.empty()) to.swap(from);
        else to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    }

    // Building thread: takes what the reader has handed over, waiting until
    // `available` or the reader's end; false when it ended without.
    template <typename Available>
    bool fetch(Available available) {
        std::unique_lock<std::mutex> lock(mutex_);
        giveBackSpace(lock);
        ready_.wait(lock, [&] { return available() || done_; });
        if (!available()) return false;
        if (fileAt_ == files_.size()) {
            files_.clear();
            fileAt_ = 0;
        }
        if (pieceAt_ == pieces_.size()) {
            pieces_.clear();
            pieceAt_ = 0;
        }
        append(files_, shared_.files);
        append(pieces_, shared_.pieces);
        return true;
    }

    void giveBackSpace(std::unique_lock<std::mutex>&) {
        if (released_ == 0) return;
        consumed_ += released_;
        released_ = 0;
        if (readerWaiting_) space_.notify_one();
    }

    // Building thread: the bytes handed out before are written; their space goes back to the reader now and then.
    void releasePending() {
        if (released_ < kBatchBytes && !readerWaitingHint_.load(std::memory_order_relaxed)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        giveBackSpace(lock);
    }

    void failed(Error* error) {
        if (exception_) std::rethrow_exception(exception_);
        if (failure_.domain.empty()) QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        else if (error != nullptr) *error = failure_;
    }

    // Reader thread.
    void run() noexcept {
        try {
            read();
        } catch (...) {
            exception_ = std::current_exception();
        }
        try {
            publish();
        } catch (...) {
            // Whatever could not be handed over is the end of the stream.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        ready_.notify_one();
    }

    void read() {
        for (HFSPartition::BuildState::File& file : state_.files) {
            if (stopRequested()) return;
            if (file.forks == HFSPartition::BuildState::kPlainFile && file.fd >= 0) {
                if (!readPlainFile(file)) return;
            } else if (!readForks(file)) {
                return;
            }
            if (pendingBytes_ >= kBatchBytes || pending_.files.size() >= kBatchFiles) publish();
        }
    }

    // A plain file through its kept opening: the data fork is the whole file,
    // cut at the recorded length; there is no resource fork.
    bool readPlainFile(HFSPartition::BuildState::File& file) {
        const int fd = std::exchange(file.fd, -1);
        FileForks forks;
        forks.kept = KeptFile(fd);
        if (withPaths_) forks.path = state_.filePath(file);
        forks.lengths[0] = file.dataLength;
        forks.prefetched[0] = file.dataLength != 0;
        pending_.files.push_back(std::move(forks));
        auto readAt = [&](std::span<uint8_t> space, uint64_t at) {
            for (;;) {
                const ssize_t n = ::pread(fd, space.data(), space.size(), static_cast<off_t>(at));
                if (n >= 0) return static_cast<size_t>(n);
                if (errno != EINTR)
                    throw FileHandleException(FileHandleException::Operation::Read, state_.filePath(file), errno);
            }
        };
        return readBytes(file, file.dataLength, readAt);
    }

    // Any other file: its forks as the host layer describes them.
    bool readForks(HFSPartition::BuildState::File& file) {
        auto [data, rsrc] = state_.takeForksOfFile(file);
        std::array<HostForkSource, 2> sources{std::move(data), std::move(rsrc)};
        FileForks forks;
        if (withPaths_) forks.path = !sources[0].file.empty() ? sources[0].file : state_.filePath(file);
        for (size_t side = 0; side < 2; ++side) {
            HostForkSource& fork = sources[side];
            forks.lengths[side] = fork.length;
            forks.prefetched[side] =
                fork.kind == HostForkSource::Kind::File || fork.kind == HostForkSource::Kind::FileRanges;
            if (fork.length == 0 || forks.prefetched[side]) continue;
            if (!forks.unread) forks.unread = std::make_unique<std::array<HostForkSource, 2>>();
            (*forks.unread)[side] = std::move(fork);
        }
        const std::array<bool, 2> prefetched = forks.prefetched;
        pending_.files.push_back(std::move(forks));
        for (size_t side = 0; side < 2; ++side) {
            if (!prefetched[side] || sources[side].length == 0) continue;
            Error error;
            auto reader = HostForkReader::open(sources[side], &error);
            if (!reader) {
                fail(error);
                return false;
            }
            auto readSome = [&](std::span<uint8_t> space, uint64_t) { return reader->read(space); };
            if (!readBytes(file, sources[side].length, readSome)) return false;
        }
        return true;
    }

    // Reads `length` bytes into the ring through `readAt(space, offset)`,
    // which returns how many it read (0 at the end); fails with "IO_ERROR"
    // when the source ends early.
    template <typename ReadAt>
    bool readBytes(const HFSPartition::BuildState::File& file, uint64_t length, ReadAt&& readAt) {
        for (uint64_t done = 0; done < length;) {
            const std::span<uint8_t> space = reserve(std::min<uint64_t>(length - done, kCopyBufferSize));
            if (space.empty()) return false;  // stopped
            const size_t got = readAt(space, done);
            if (got == 0) {
                Error error;
                QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "IO_ERROR", state_.filePath(file).string());
                fail(error);
                return false;
            }
            pending_.pieces.push_back({produced_ % capacity_, got});
            done += got;
            produced_ += got;
            pendingBytes_ += got;
            if (pendingBytes_ >= kBatchBytes) publish();
        }
        return true;
    }

    // Room for at most `want` bytes at the ring's next position, waiting for
    // the building thread to free some; empty once stopped.
    std::span<uint8_t> reserve(uint64_t want) {
        const uint64_t at = produced_ % capacity_;
        auto room = [&] { return std::min(capacity_ - (produced_ - knownConsumed_), capacity_ - at); };
        if (room() == 0) {
            publish();
            std::unique_lock<std::mutex> lock(mutex_);
            readerWaiting_ = true;
            readerWaitingHint_.store(true, std::memory_order_relaxed);
            space_.wait(lock, [&] {
                knownConsumed_ = consumed_;
                return stop_ || room() != 0;
            });
            readerWaiting_ = false;
            readerWaitingHint_.store(false, std::memory_order_relaxed);
            if (stop_) return {};
        }
        return std::span<uint8_t>(ring_.get() + at, static_cast<size_t>(std::min(want, room())));
    }

    void publish() {
        std::lock_guard<std::mutex> lock(mutex_);
        knownConsumed_ = consumed_;
        if (pending_.files.empty() && pending_.pieces.empty()) return;
        append(shared_.files, pending_.files);
        append(shared_.pieces, pending_.pieces);
        pendingBytes_ = 0;
        ready_.notify_one();
    }

    void fail(const Error& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = error;
    }

    bool stopRequested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    HFSPartition::BuildState& state_;
    const bool withPaths_;
    const uint64_t capacity_;
    struct FreeRing {
        void operator()(uint8_t* ring) const { std::free(ring); }
    };
    std::unique_ptr<uint8_t, FreeRing> ring_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable ready_, space_;  // the building thread waits on ready_, the reader on space_
    // Under mutex_.
    Batch shared_;
    uint64_t consumed_ = 0;  // ring bytes the building thread has given back
    bool stop_ = false, done_ = false, readerWaiting_ = false;
    Error failure_;
    std::exception_ptr exception_;
    // Read without the lock: whether the reader waits for space.
    std::atomic<bool> readerWaitingHint_{false};

    // The reader's own.
    Batch pending_;
    uint64_t pendingBytes_ = 0, produced_ = 0, knownConsumed_ = 0;

    // The building thread's own.
    std::vector<FileForks> files_;
    size_t fileAt_ = 0;
    FileForks current_;
    std::vector<Piece> pieces_;
    size_t pieceAt_ = 0;
    Piece piece_;
    uint64_t released_ = 0;
};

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
    Bytes buffer;
    uint64_t block = startingAtBlockNumber;
    // From here on the items count again, as they are copied: the folders
    // hold nothing to copy.
    state.progress.itemsDone = state.folders.size();
    state.reportProgress(buildOptions_, std::string());
    try {
        handle.seekToFileOffset(state.allocationAreaStart() + block * blockSize);
        state.writebackOffset = handle.offsetInFile();
        // From here the prefetch owns the files' forks and kept openings: while
        // it runs, this thread reads neither state.files' descriptors nor
        // state.forkSources.
        std::optional<ForkPrefetch> prefetch;
        if (!state.files.empty()) prefetch.emplace(state, state.progress.bytesTotal, bool(buildOptions_.progress));
        for (BuildState::File& file : state.files) {
            ForkPrefetch::FileForks* forks = prefetch->nextFile(error);
            if (forks == nullptr) return false;
            // Without a progress observer the prefetch hands over no path: a
            // failure finds it once the prefetch (and with it `forks`) has stopped.
            std::filesystem::path named;
            auto path = [&]() -> const std::filesystem::path& {
                if (named.empty() && !forks->path.empty()) named = forks->path;
                if (named.empty()) {
                    prefetch.reset();
                    named = state.filePath(file);
                }
                return named;
            };
            std::array<ForkPlacement, 2> placements;
            for (size_t side = 0; side < 2; ++side) {
                const uint64_t length = forks->lengths[side];
                if (length == 0) continue;
                if (!forks->prefetched[side]) {
                    const HostForkSource fork = std::move((*forks->unread)[side]);
                    if (!copyFork(*this, handle, path, fork, buffer, block, placements[side], state, error))
                        return false;
                    continue;
                }
                if (!forkFits(*this, path, length, block, error)) return false;
                auto next = [&](uint64_t want) { return prefetch->nextBytes(want, error); };
                if (!writeFork(*this, handle, path, length, next, block, placements[side], state)) return false;
            }
            placeForks(state.leaves.record(file.record), placements[0], placements[1]);
            ++state.progress.itemsDone;
            reportFile(state, buildOptions_, path);
        }
        prefetch.reset();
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
