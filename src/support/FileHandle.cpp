/*
 * Reads and writes go through one logical position, over either a descriptor or a source of
 * computed bytes. Reads fill a cache, and small writes gather in a second buffer until it is full,
 * a gap appears or another call needs the file current. Reading flushes pending writes first and
 * writing empties the read cache, so at most one of the two buffers holds bytes at a time. Opening
 * reports failure through an Error; later failures go through fail(), which throws, except in the
 * destructor, which swallows them.
 */
#include "support/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hfs {
namespace {

constexpr const char* kExceptionName = "FileHandleOperationException";

// The constructor is private, so this free function cannot call it. The static members pass
// captureless lambdas, which have member access and still convert to a plain function pointer.
std::shared_ptr<FileHandle> openWith(const std::filesystem::path& path, int flags, Error* error,
                                     std::shared_ptr<FileHandle> (*make)(int, const std::filesystem::path&)) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may overwrite errno.
        int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", path.string(), std::strerror(err));
        return nullptr;
    }
    return make(fd, path);
}

}  // namespace

FileHandleException::FileHandleException(Operation operation, const std::filesystem::path& path, int code)
    : FileHandleException(kExceptionName, std::string(operation == Operation::Write ? "write " : "read ") +
                                              path.string() + ": " + std::strerror(code)) {
    operation_ = operation;
    path_ = path;
    code_ = code;
}

void QWGenerateFileHandleError(Error* error, const FileHandleException& exception) {
    // Code 0 marks an exception built from a name and reason alone. There is no errno to describe,
    // so only the reason is passed on.
    if (exception.code() == 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "%@", exception.reason());
        return;
    }
    const char* key = exception.operation() == FileHandleException::Operation::Write ? "COULD_NOT_WRITE %@ %@"
                                                                                       : "COULD_NOT_READ %@ %@";
    QWGenerateError(error, NSPOSIXErrorDomain, exception.code(), key, exception.path().string(),
                    std::strerror(exception.code()));
}

FileHandle::FileHandle(int fd, std::filesystem::path path, Mode mode)
    : fd_(fd), path_(std::move(path)), mode_(mode) {}

std::shared_ptr<FileHandle> FileHandle::fileHandleForReading(const std::filesystem::path& path, Error* error) {
    return openWith(path, O_RDONLY, error, [](int fd, const std::filesystem::path& p) {
        return std::shared_ptr<FileHandle>(new FileHandle(fd, p, Mode::Reading));
    });
}

std::shared_ptr<FileHandle> FileHandle::fileHandleForUpdating(const std::filesystem::path& path, Error* error) {
    return openWith(path, O_RDWR, error, [](int fd, const std::filesystem::path& p) {
        return std::shared_ptr<FileHandle>(new FileHandle(fd, p, Mode::Updating));
    });
}

FileHandle::~FileHandle() {
    try {
        closeFile();
    } catch (const FileHandleException&) {
        // A destructor cannot report; callers that care call synchronizeFile() first.
    }
}

void FileHandle::fail(const char* operation, int err) const {
    // Reads and seeks of a reading handle are reads; everything an updating
    // handle fails at is part of writing the file.
    const bool reading = std::strncmp(operation, "read", 4) == 0 ||
                         (mode_ == Mode::Reading && std::strncmp(operation, "write", 5) != 0);
    throw FileHandleException(reading ? FileHandleException::Operation::Read : FileHandleException::Operation::Write,
                              displayPath_.empty() ? path_ : displayPath_, err);
}

std::shared_ptr<FileHandle> FileHandle::fileHandleWithSource(std::shared_ptr<FileHandleSource> source,
                                                             const std::filesystem::path& path) {
    // The descriptor stays -1, so writeData() and truncateFileAtOffset() refuse this handle, while
    // reads and seeks also test source_ and go ahead.
    std::shared_ptr<FileHandle> handle(new FileHandle(-1, path, Mode::Reading));
    handle->source_ = std::move(source);
    return handle;
}

ssize_t FileHandle::readAt(uint8_t* buffer, size_t length, uint64_t offset) {
    if (source_) return static_cast<ssize_t>(source_->readAt(offset, std::span<uint8_t>(buffer, length)));
    return ::pread(fd_, buffer, length, static_cast<off_t>(offset));
}

size_t FileHandle::readInto(std::span<uint8_t> buffer) {
    if (fd_ < 0 && !source_) {
        fail("read from closed file", EBADF);
    }
    // Pending bytes are not in the file yet, so reading without this would return the old content.
    flushWrites();
    size_t done = 0;
    while (done < buffer.size()) {
        // Serve from the read cache when the position lies inside it.
        if (position_ >= readStart_ && position_ < readStart_ + readBuffer_.size()) {
            // A request can straddle the cache's end: with 65536 bytes cached from 0 and position
            // 65530, a read of 10 copies 6 here, then the loop refills at 65536 and copies the
            // other 4.
            size_t at = static_cast<size_t>(position_ - readStart_);
            size_t n = std::min(buffer.size() - done, readBuffer_.size() - at);
            std::memcpy(buffer.data() + done, readBuffer_.data() + at, n);
            done += n;
            position_ += n;
            continue;
        }
        size_t want = buffer.size() - done;
        if (want >= kBufferSize) {
            // Large reads go straight into the caller's buffer.
            ssize_t got = readAt(buffer.data() + done, want, position_);
            if (got < 0) {
                if (errno == EINTR) continue;
                fail("read", errno);
            }
            if (got == 0) break;
            done += static_cast<size_t>(got);
            position_ += static_cast<uint64_t>(got);
            continue;
        }
        readBuffer_.resize(kBufferSize);
        ssize_t got = readAt(readBuffer_.data(), kBufferSize, position_);
        if (got < 0) {
            readBuffer_.clear();
            if (errno == EINTR) continue;
            fail("read", errno);
        }
        // Trimmed to what arrived, so a short read near the end never exposes stale bytes. The
        // next turn of the loop copies from the cache.
        readBuffer_.resize(static_cast<size_t>(got));
        readStart_ = position_;
        if (got == 0) break;
    }
    return done;
}

Bytes FileHandle::readDataOfLength(size_t length) {
    Bytes data(length);
    data.resize(readInto(data));
    return data;
}

void FileHandle::writeData(std::span<const uint8_t> data) {
    if (fd_ < 0) {
        fail("write to closed file", EBADF);
    }
    if (mode_ != Mode::Updating) {
        fail("write to read-only file", EBADF);
    }
    readBuffer_.clear();
    // The buffer holds one contiguous run. With 100 bytes pending from 0, a write at 100 joins
    // them, but after a seek to 500 they must go out first.
    if (!writeBuffer_.empty() && writeStart_ + writeBuffer_.size() != position_) {
        flushWrites();
    }
    if (data.size() >= kBufferSize) {
        // Large writes (fork copies) go straight to the file, without a copy
        // through the buffer.
        flushWrites();
        for (size_t done = 0; done < data.size();) {
            ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(position_));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail("write", errno);
            }
            done += static_cast<size_t>(put);
            position_ += static_cast<uint64_t>(put);
        }
        return;
    }
    if (writeBuffer_.empty()) {
        writeStart_ = position_;
    }
    writeBuffer_.insert(writeBuffer_.end(), data.begin(), data.end());
    position_ += data.size();
    // A run that crosses the limit goes out whole: 65000 pending bytes plus 1000 are flushed as
    // 66000. Fewer than kBufferSize bytes are therefore pending on return.
    if (writeBuffer_.size() >= kBufferSize) {
        flushWrites();
    }
}

// Goes through writeData() in pieces, so zeros join the pending run: 10000 becomes 4096, 4096 and
// 1808.
void FileHandle::writeZeros(uint64_t count) {
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        writeData(std::span<const uint8_t>(zeros, n));
        count -= n;
    }
}

// An empty buffer makes no system call, which lets readInto() call this on a handle without a
// descriptor.
void FileHandle::flushWrites() {
    size_t done = 0;
    while (done < writeBuffer_.size()) {
        ssize_t put = ::pwrite(fd_, writeBuffer_.data() + done, writeBuffer_.size() - done,
                               static_cast<off_t>(writeStart_ + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            // The unwritten bytes are dropped, so a later flush, such as the one in closeFile(),
            // does not try them again. The exception is the only sign of the loss.
            writeBuffer_.clear();
            fail("write", err);
        }
        done += static_cast<size_t>(put);
    }
    writeBuffer_.clear();
}

void FileHandle::seekToFileOffset(uint64_t offset) {
    if (fd_ < 0 && !source_) {
        fail("seek in closed file", EBADF);
    }
    // Neither buffer is touched: a seek within the cache costs no read, and writeData() notices a
    // gap by itself.
    position_ = offset;
}

uint64_t FileHandle::seekToEndOfFile() {
    if (source_) {
        position_ = source_->size();
        return position_;
    }
    if (fd_ < 0) {
        fail("seek in closed file", EBADF);
    }
    // The size from fstat leaves out bytes still in the buffer.
    flushWrites();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        fail("stat", errno);
    }
    position_ = static_cast<uint64_t>(st.st_size);
    return position_;
}

void FileHandle::truncateFileAtOffset(uint64_t offset) {
    if (fd_ < 0) {
        fail("truncate closed file", EBADF);
    }
    // Flushed before the cut, since a later flush could make the file grow again: 200 bytes
    // pending at 900 would stretch a file cut to 1000 back to 1100.
    flushWrites();
    readBuffer_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
        fail("truncate", errno);
    }
    position_ = offset;
}

void FileHandle::synchronizeFile() {
    if (fd_ < 0) {
        return;
    }
    flushWrites();
}

void FileHandle::startWritingBack(uint64_t offset, uint64_t length) {
    if (fd_ < 0 || !writesBackEarly_) return;
    flushWrites();
    // Only a hint: the fsync that finishes the file is what makes it durable.
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void FileHandle::synchronizeToDisk() {
    if (source_) return;  // nothing written: what it reads is its source's to sync
    if (fd_ < 0) {
        // Unlike synchronizeFile(), a closed handle is an error here, as returning quietly would
        // suggest the data had reached the disk.
        fail("synchronize closed file", EBADF);
    }
    flushWrites();
    if (::fsync(fd_) != 0) {
        fail("synchronize", errno);
    }
}

void FileHandle::closeFile() {
    source_.reset();
    if (fd_ < 0) {
        return;
    }
    int fd = fd_;
    try {
        flushWrites();
    } catch (...) {
        ::close(fd);
        // The descriptor is given up even when the flush fails. Marking it closed keeps the
        // destructor from closing the number again, when it may already belong to another file.
        fd_ = -1;
        throw;
    }
    // Cleared before the result is known, so a failed close is not repeated. A second closeFile()
    // returns early.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        fail("close", errno);
    }
}

}  // namespace hfs
