// A seekable, buffered file handle over a POSIX file descriptor.
//
// Like the handles the HFS code was designed around, I/O failures are
// exceptions (FileHandleException, carrying a name and a reason): readers and
// writers deep in the codec let them pass, and the B-tree writers, the fork
// copy and the top of every build turn them into errors. Reads at the end of
// the file return fewer bytes than asked; that is not an exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/QWError.h"

namespace hfs {

using Bytes = std::vector<uint8_t>;

class FileHandleException : public std::runtime_error {
public:
    // What failed, for the message a person reads: reading or writing a file.
    enum class Operation { Read, Write };

    FileHandleException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
    // A failed system call on `path` with errno `code`.
    FileHandleException(Operation operation, const std::filesystem::path& path, int code);

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    Operation operation() const { return operation_; }
    const std::filesystem::path& path() const { return path_; }
    int code() const { return code_; }  // errno; 0 when the failure is no system call's

private:
    std::string name_;
    std::string reason_;
    Operation operation_ = Operation::Read;
    std::filesystem::path path_;
    int code_ = 0;
};

// The error a person reads for a failed read or write: "Could not write
// '/x/out.img': No space left on device" (POSIX domain, the errno as code),
// never the exception's name. A failure that is no system call's keeps its reason.
void QWGenerateFileHandleError(Error* error, const FileHandleException& exception);

// Bytes that are no file's own but read as one: an image decoded or
// decompressed from its container, read at any offset.
class FileHandleSource {
public:
    virtual ~FileHandleSource() = default;
    virtual uint64_t size() const = 0;
    // Fills `buffer` with the bytes at `offset`; fewer at the end. Throws
    // FileHandleException when the bytes cannot be read or decoded.
    virtual size_t readAt(uint64_t offset, std::span<uint8_t> buffer) = 0;
};

class FileHandle {
public:
    enum class Mode { Reading, Updating };

    // Opens an existing file. Null with a POSIX-domain error when it cannot be opened.
    [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForReading(const std::filesystem::path& path,
                                                                          Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForUpdating(const std::filesystem::path& path,
                                                                           Error* error = nullptr);

    // A read-only handle over `source`, named `path` in messages.
    [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleWithSource(std::shared_ptr<FileHandleSource> source,
                                                                          const std::filesystem::path& path);
    // True for a handle over a FileHandleSource rather than a file.
    bool hasSource() const { return source_ != nullptr; }

    ~FileHandle();  // flushes and closes; never throws
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Reads up to `length` bytes at the current position; fewer at end of file.
    Bytes readDataOfLength(size_t length);
    // Reads into `buffer`; returns the count read (fewer at end of file).
    size_t readInto(std::span<uint8_t> buffer);
    void writeData(std::span<const uint8_t> data);
    // Writes `count` zero bytes.
    void writeZeros(uint64_t count);

    void seekToFileOffset(uint64_t offset);
    uint64_t seekToEndOfFile();
    uint64_t offsetInFile() const { return position_; }
    void truncateFileAtOffset(uint64_t offset);
    // Flushes the write buffer to the file.
    void synchronizeFile();
    // Flushes the write buffer and has the system start writing the bytes
    // [offset, offset + length) to the disk, without waiting: a long write
    // then overlaps with the disk, and the final fsync has less left to do.
    // Does nothing unless writesBackEarly(): a file that is never synced
    // only pays for it (its pages are written later, or never when the file
    // is removed first, as any other file's).
    void startWritingBack(uint64_t offset, uint64_t length);
    // Whether startWritingBack() asks the disk to write; set by whoever will
    // synchronize the file to disk once it is written (false by default).
    bool writesBackEarly() const { return writesBackEarly_; }
    void setWritesBackEarly(bool early) { writesBackEarly_ = early; }
    // Flushes the write buffer and has the system write the file to the disk (fsync).
    void synchronizeToDisk();
    // The name failures give the file: its path unless set (a hidden temporary
    // file is named after the image it becomes).
    void setDisplayPath(const std::filesystem::path& path) { displayPath_ = path; }
    void closeFile();

    // The file itself, whatever the display path (empty for a source's handle).
    const std::filesystem::path& filePath() const { return path_; }
    // The file's name in messages: the display path when one is set.
    const std::filesystem::path& path() const { return displayPath_.empty() ? path_ : displayPath_; }

private:
    FileHandle(int fd, std::filesystem::path path, Mode mode);
    void flushWrites();
    ssize_t readAt(uint8_t* buffer, size_t length, uint64_t offset);
    [[noreturn]] void fail(const char* operation, int err) const;

    static constexpr size_t kBufferSize = 1 << 16;

    int fd_;
    std::shared_ptr<FileHandleSource> source_;
    std::filesystem::path path_;
    std::filesystem::path displayPath_;
    Mode mode_;
    bool writesBackEarly_ = false;
    uint64_t position_ = 0;

    // Read cache: bytes [readStart_, readStart_ + readBuffer_.size()) of the file.
    Bytes readBuffer_;
    uint64_t readStart_ = 0;
    // Pending writes: bytes destined for [writeStart_, writeStart_ + writeBuffer_.size()).
    Bytes writeBuffer_;
    uint64_t writeStart_ = 0;
};

}  // namespace hfs
