// Readers of the fork sources that the host-item layer hands out.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/HostItem.h"
#include "host/HostSidecars.h"
#include "macfiles/MacEncodedFile.h"
#include "macfiles/MacRomanText.h"

namespace hfs {
namespace {

class EmptyForkReader final : public HostForkReader {
public:
    size_t read(std::span<uint8_t>) override { return 0; }
};

class MemoryForkReader final : public HostForkReader {
public:
    explicit MemoryForkReader(Bytes bytes, uint64_t length) : bytes_(std::move(bytes)) {
        if (bytes_.size() > length) bytes_.resize(static_cast<size_t>(length));
    }
    size_t read(std::span<uint8_t> buffer) override {
        size_t n = std::min(buffer.size(), bytes_.size() - position_);
        if (n != 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
        position_ += n;
        return n;
    }

private:
    Bytes bytes_;
    size_t position_ = 0;
};

// Reads [offset, offset + length) of a regular file with pread. A file that
// has shrunk since it was measured ends early; one that has grown is cut at
// the measured length, so the fork always matches what the catalog says.
class FileRangeForkReader final : public HostForkReader {
public:
    FileRangeForkReader(int fd, std::filesystem::path path, uint64_t offset, uint64_t length)
        : fd_(fd), path_(std::move(path)), position_(offset), end_(offset + length) {}
    FileRangeForkReader(std::shared_ptr<HostOpenFile> file, std::filesystem::path path, uint64_t offset,
                        uint64_t length)
        : FileRangeForkReader(file->fd(), std::move(path), offset, length) {
        shared_ = std::move(file);
    }
    ~FileRangeForkReader() override {
        if (!shared_) ::close(fd_);
    }
    FileRangeForkReader(const FileRangeForkReader&) = delete;
    FileRangeForkReader& operator=(const FileRangeForkReader&) = delete;

    size_t read(std::span<uint8_t> buffer) override {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end_ - position_));
        while (want != 0) {
            ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(position_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FileHandleException(FileHandleException::Operation::Read, path_, errno);
            position_ += static_cast<uint64_t>(n);
            if (n == 0) end_ = position_;
            return static_cast<size_t>(n);
        }
        return 0;
    }

private:
    int fd_;
    std::shared_ptr<HostOpenFile> shared_;  // when the descriptor is the scan's
    std::filesystem::path path_;
    uint64_t position_;
    uint64_t end_;
};

// The ranges of a file one after another, by position: a fork of a volume in
// an image, extent by extent, read without copying the image anywhere.
class RangesForkReader final : public HostForkReader {
public:
    RangesForkReader(std::shared_ptr<HostSharedFile> file, const HostForkSource& fork)
        : file_(std::move(file)), ranges_(fork.ranges), remaining_(fork.length) {}

    size_t read(std::span<uint8_t> buffer) override {
        while (range_ < ranges_.size() && inRange_ == ranges_[range_].length) {
            ++range_;
            inRange_ = 0;
        }
        if (range_ >= ranges_.size() || remaining_ == 0) return 0;
        const HostByteRange& range = ranges_[range_];
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>({buffer.size(), range.length - inRange_, remaining_}));
        const size_t n = file_->readAt(range.offset + inRange_, buffer.first(want));
        // An image cut short ends the fork early: the copy reports it.
        if (n == 0) remaining_ = 0;
        inRange_ += n;
        remaining_ -= n;
        return n;
    }

private:
    std::shared_ptr<HostSharedFile> file_;
    std::vector<HostByteRange> ranges_;
    size_t range_ = 0;
    uint64_t inRange_ = 0;
    uint64_t remaining_;
};

// One fork of a BinHex file, decoded as it is read, cut at the measured length.
class BinHexHostForkReader final : public HostForkReader {
public:
    BinHexHostForkReader(std::unique_ptr<BinHexForkReader> reader, uint64_t length)
        : reader_(std::move(reader)), remaining_(length) {}
    size_t read(std::span<uint8_t> buffer) override {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining_));
        if (want == 0) return 0;
        size_t n = reader_->read(buffer.first(want));
        remaining_ = n == 0 ? 0 : remaining_ - n;
        return n;
    }

private:
    std::unique_ptr<BinHexForkReader> reader_;
    uint64_t remaining_;
};

// A UTF-8 text file converted to Mac OS Roman as it is read, cut at the
// measured length (a file that has changed since may end early).
class MacRomanTextForkReader final : public HostForkReader {
public:
    MacRomanTextForkReader(int fd, std::filesystem::path path, uint64_t length)
        : fd_(fd), path_(std::move(path)), remaining_(length), input_(kReadLength) {}
    ~MacRomanTextForkReader() override { ::close(fd_); }
    MacRomanTextForkReader(const MacRomanTextForkReader&) = delete;
    MacRomanTextForkReader& operator=(const MacRomanTextForkReader&) = delete;

    size_t read(std::span<uint8_t> buffer) override {
        while (at_ == output_.size() && !inputEnded_) refill();
        size_t n = std::min({buffer.size(), output_.size() - at_, static_cast<size_t>(std::min<uint64_t>(
                                                                      remaining_, SIZE_MAX))});
        if (n != 0) std::memcpy(buffer.data(), output_.data() + at_, n);
        at_ += n;
        remaining_ -= n;
        return n;
    }

private:
    static constexpr size_t kReadLength = 1 << 16;

    void refill() {
        output_.clear();
        at_ = 0;
        ssize_t n;
        do {
            n = ::read(fd_, input_.data(), input_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw FileHandleException(FileHandleException::Operation::Read, path_, errno);
        if (n == 0) {
            converter_.finish(output_);
            inputEnded_ = true;
            return;
        }
        converter_.add(std::span<const uint8_t>(input_.data(), static_cast<size_t>(n)), output_);
    }

    int fd_;
    std::filesystem::path path_;
    uint64_t remaining_;
    Bytes input_;
    Bytes output_;
    size_t at_ = 0;
    bool inputEnded_ = false;
    MacRomanTextConverter converter_;
};

}  // namespace

namespace detail {

namespace {
// What one call to lgetxattr reads before an attribute is measured.
constexpr uint64_t kSmallAttributeLength = 4096;
}  // namespace

// Opens a regular file for reading without following a link and without
// blocking on a FIFO put in its place since the listing; -1 with errno otherwise.
int openRegularFile(const std::filesystem::path& path, struct stat* status) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat own {};
    struct stat& st = status != nullptr ? *status : own;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Reads a whole extended attribute of a path (links not followed).
std::optional<Bytes> readExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                                           uint64_t maxLength, int* errorNumber) {
    // Most attributes are small: one call reads them; a longer one is measured first.
    // (A zero-length buffer would measure instead of read.)
    Bytes value(static_cast<size_t>(std::min<uint64_t>(maxLength, kSmallAttributeLength)));
    bool tooSmall = true;
    if (!value.empty()) {
        ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return value;
        }
        tooSmall = errno == ERANGE;
    }
    for (int attempt = 0; tooSmall && attempt < 4; ++attempt) {
        ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) break;
        if (static_cast<uint64_t>(size) > maxLength) {
            errno = E2BIG;
            break;
        }
        value.resize(static_cast<size_t>(size));
        ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return value;
        }
        if (errno != ERANGE) break;  // grown since it was measured: measure again
    }
    if (errorNumber != nullptr) *errorNumber = errno;
    return std::nullopt;
}

}  // namespace detail

namespace {

// How many files may be kept open at once: the process's limit of open files
// (its soft limit raised to the hard one, once), less a reserve for everything
// else the process opens.
int64_t keptFileLimit() {
    static const int64_t limit = [] {
        constexpr rlim_t kReserve = 256, kEnough = rlim_t{1} << 20;
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return int64_t{0};
        if (files.rlim_cur < files.rlim_max && files.rlim_cur < kEnough) {
            struct rlimit raised = files;
            raised.rlim_cur = std::min<rlim_t>(files.rlim_max, kEnough);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
        const rlim_t usable = std::min<rlim_t>(files.rlim_cur, kEnough);
        return usable > 2 * kReserve ? static_cast<int64_t>(usable - kReserve) : int64_t{0};
    }();
    return limit;
}

std::atomic<int64_t>& keptFiles() {
    static std::atomic<int64_t> count{0};
    return count;
}

}  // namespace

std::shared_ptr<HostOpenFile> HostOpenFile::open(int folder, const char* name, struct statx* status) {
    // Past the budget the opening is one of the process's reserve, and brief.
    const bool kept = keptFiles().fetch_add(1) < keptFileLimit();
    if (!kept) keptFiles().fetch_sub(1);
    int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        if (::statx(fd, "", AT_EMPTY_PATH, QWFileInfo::kStatxMask, status) != 0) {
            err = errno;
        } else if (!S_ISREG(status->stx_mode)) {
            err = EINVAL;
        } else {
            return std::shared_ptr<HostOpenFile>(new HostOpenFile(fd, kept));
        }
        ::close(fd);
    }
    if (kept) keptFiles().fetch_sub(1);
    errno = err;
    return nullptr;
}

std::shared_ptr<HostOpenFile> HostOpenFile::adopt(int fd) {
    return fd < 0 ? nullptr : std::shared_ptr<HostOpenFile>(new HostOpenFile(fd));
}

void HostOpenFile::closeReleased(int fd) {
    if (fd < 0) return;
    ::close(fd);
    keptFiles().fetch_sub(1);
}

HostOpenFile::~HostOpenFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (kept_) keptFiles().fetch_sub(1);
}

void HostOpenFile::listAttributes() {
    // One call lists the attributes of almost any file; a longer list is measured first.
    char names[1024];
    ssize_t size = ::flistxattr(fd_, names, sizeof names);
    if (size >= 0) {
        attributeList_.emplace(names, static_cast<size_t>(size));
        return;
    }
    if (errno != ERANGE) return;
    std::string list;
    size = ::flistxattr(fd_, nullptr, 0);
    if (size > 0) {
        list.assign(static_cast<size_t>(size), '\0');
        size = ::flistxattr(fd_, list.data(), list.size());
    }
    if (size < 0) return;
    list.resize(static_cast<size_t>(size));
    attributeList_ = std::move(list);
}

int HostOpenFile::release() {
    if (!kept_) return -1;
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

HostSharedFile::HostSharedFile(int fd, std::shared_ptr<FileHandle> contents, uint64_t size, std::filesystem::path path)
    : fd_(fd), contents_(std::move(contents)), size_(size), path_(std::move(path)) {}

std::shared_ptr<HostSharedFile> HostSharedFile::open(const std::filesystem::path& path, Error* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", path.string(), std::strerror(err));
        return nullptr;
    }
    return std::shared_ptr<HostSharedFile>(new HostSharedFile(fd, nullptr, static_cast<uint64_t>(size), path));
}

std::shared_ptr<HostSharedFile> HostSharedFile::decoded(std::shared_ptr<FileHandle> contents,
                                                        const std::filesystem::path& path) {
    const uint64_t size = contents->seekToEndOfFile();
    return std::shared_ptr<HostSharedFile>(new HostSharedFile(-1, std::move(contents), size, path));
}

HostSharedFile::~HostSharedFile() {
    if (fd_ >= 0) ::close(fd_);
}

size_t HostSharedFile::readAt(uint64_t offset, std::span<uint8_t> buffer) {
    if (contents_) {
        // The decoder's chunk and the handle's position belong to one reader at a time.
        std::lock_guard<std::mutex> lock(contentsLock_);
        contents_->seekToFileOffset(offset);
        return contents_->readInto(buffer);
    }
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw FileHandleException(FileHandleException::Operation::Read, path_, errno);
    }
}

namespace {

// A fork's ranges all lie inside what they are read from: one outside is an
// extent that names no byte of the disk, and is refused before a byte is read.
bool rangesInside(const HostForkSource& fork, const HostSharedFile& file, Error* error) {
    for (const HostByteRange& range : fork.ranges) {
        if (range.offset <= file.size() && range.length <= file.size() - range.offset) continue;
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_RANGE_OUTSIDE %@ %@ %@ %@",
                        file.path().string(), range.offset, range.length, file.size());
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<HostForkReader> HostForkReader::open(const HostForkSource& fork, Error* error) {
    switch (fork.kind) {
        case HostForkSource::Kind::FileRanges: {
            std::shared_ptr<HostSharedFile> file = fork.sharedFile ? fork.sharedFile : HostSharedFile::open(fork.file, error);
            if (!file || !rangesInside(fork, *file, error)) return nullptr;
            return std::make_unique<RangesForkReader>(std::move(file), fork);
        }
        case HostForkSource::Kind::Empty:
            return std::make_unique<EmptyForkReader>();
        case HostForkSource::Kind::Memory:
            return std::make_unique<MemoryForkReader>(fork.bytes, fork.length);
        case HostForkSource::Kind::ExtendedAttribute: {
            int err = 0;
            std::optional<Bytes> value =
                detail::readExtendedAttribute(fork.file, fork.attributeName,
                                              std::max<uint64_t>(fork.length, kMaxAttributeLength), &err);
            if (!value) {
                QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", fork.file.string(), std::strerror(err));
                return nullptr;
            }
            return std::make_unique<MemoryForkReader>(std::move(*value), fork.length);
        }
        case HostForkSource::Kind::File:
        case HostForkSource::Kind::MacRomanText: {
            if (fork.kind == HostForkSource::Kind::File && fork.openFile) {
                // The scan's own opening: read by position, closed when the last holder lets go.
                return std::make_unique<FileRangeForkReader>(fork.openFile, fork.file, fork.offset, fork.length);
            }
            struct stat status {};
            int fd = detail::openRegularFile(fork.file, &status);
            if (fd < 0) {
                int err = errno;
                QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", fork.file.string(), std::strerror(err));
                return nullptr;
            }
            if (fork.kind == HostForkSource::Kind::MacRomanText) {
                // Converted once already, when the text was measured, and unchanged since.
                if (std::optional<Bytes> kept = detail::takeConvertedText(fork.file, status);
                    kept && kept->size() == fork.length) {
                    ::close(fd);
                    return std::make_unique<MemoryForkReader>(std::move(*kept), fork.length);
                }
                return std::make_unique<MacRomanTextForkReader>(fd, fork.file, fork.length);
            }
            return std::make_unique<FileRangeForkReader>(fd, fork.file, fork.offset, fork.length);
        }
        case HostForkSource::Kind::BinHex: {
            std::unique_ptr<BinHexForkReader> reader = BinHexForkReader::open(fork.file, fork.binHexResourceFork, error);
            if (!reader) return nullptr;
            return std::make_unique<BinHexHostForkReader>(std::move(reader), fork.length);
        }
    }
    return std::make_unique<EmptyForkReader>();
}

}  // namespace hfs
