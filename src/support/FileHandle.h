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
#include <vector>

#include "support/QWError.h"

namespace hfs {

using Bytes = std::vector<uint8_t>;

class FileHandleException : public std::runtime_error {
public:
    FileHandleException(std::string name, std::string reason, int errorNumber = 0)
        : std::runtime_error(name + ": " + reason),
          name_(std::move(name)),
          reason_(std::move(reason)),
          errorNumber_(errorNumber) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    // The errno of the failed call; 0 when the thrower did not say.
    int errorNumber() const { return errorNumber_; }

private:
    std::string name_;
    std::string reason_;
    int errorNumber_ = 0;
};

class FileHandle {
public:
    enum class Mode { Reading, Updating };

    // Opens an existing file. Null with a POSIX-domain error when it cannot be opened.
    [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForReading(const std::filesystem::path& path,
                                                                          Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForUpdating(const std::filesystem::path& path,
                                                                           Error* error = nullptr);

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
    // Flushes the write buffer to the file (and the file to the disk).
    void synchronizeFile();
    void closeFile();

    const std::filesystem::path& path() const { return path_; }

private:
    FileHandle(int fd, std::filesystem::path path, Mode mode);
    void flushWrites();
    [[noreturn]] void fail(const char* operation, int err) const;

    static constexpr size_t kBufferSize = 1 << 16;

    int fd_;
    std::filesystem::path path_;
    Mode mode_;
    uint64_t position_ = 0;

    // Read cache: bytes [readStart_, readStart_ + readBuffer_.size()) of the file.
    Bytes readBuffer_;
    uint64_t readStart_ = 0;
    // Pending writes: bytes destined for [writeStart_, writeStart_ + writeBuffer_.size()).
    Bytes writeBuffer_;
    uint64_t writeStart_ = 0;
};

}  // namespace hfs
