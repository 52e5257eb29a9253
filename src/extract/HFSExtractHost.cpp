/*
 * Does the host calls of an extraction relative to an open parent descriptor, so that a path is
 * never resolved again from the top. writeExtractFile is the centre: it opens a temporary file,
 * lets the caller's fill function write through ExtractFileOutput, then sets date and permissions,
 * closes and renames. A refused write travels as a thrown ExtractHostFailure and is turned there
 * into a result code and an errno. Folders are made or opened by makeExtractFolder, and their
 * dates and attributes are set through the same kind of descriptor.
 */
#include "extract/HFSExtractHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <string>

namespace hfs::detail {
namespace {

constexpr size_t kZeroPiece = 4096;

// A temporary name: a dot name, so that one left behind by a crash stays out
// of plain listings, and made with O_EXCL, so that none is ever reused.
std::string temporaryName() {
    static std::atomic<uint64_t> counter{0};
    return ".folder2hfs-extract-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

struct timespec timespecOf(HostDate date) {
    // Rounding down, not towards zero, keeps the fraction positive before 1970: -1.25 becomes -2
    // seconds and 750000000 nanoseconds.
    const double unixSeconds = std::floor(date + kHostDateUnixOffset);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(unixSeconds);
    ts.tv_nsec = static_cast<long>((date + kHostDateUnixOffset - unixSeconds) * 1e9);
    // The product can round up to a full 1000000000, which futimens would refuse as out of range.
    if (ts.tv_nsec < 0 || ts.tv_nsec > 999999999) ts.tv_nsec = 0;
    return ts;
}

bool setDate(int fd, std::optional<HostDate> date) {
    if (!date) return true;
    struct timespec times[2] = {{0, UTIME_OMIT}, timespecOf(*date)};
    return ::futimens(fd, times) == 0;
}

}  // namespace

ExtractFolder::~ExtractFolder() {
    if (fd_ >= 0) ::close(fd_);
}

ExtractFolder& ExtractFolder::operator=(ExtractFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void ExtractFileOutput::write(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // The host may take only part of the bytes, so the loop goes on from `done`. An
        // interrupted call is repeated, and a call that takes nothing counts as a full disk, since
        // it would otherwise loop for ever.
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ExtractHostFailure{n < 0 ? errno : ENOSPC};
        done += static_cast<size_t>(n);
    }
    written_ += bytes.size();
}

void ExtractFileOutput::writeZeros(uint64_t count) {
    static const uint8_t zeros[kZeroPiece] = {};
    while (count > 0) {
        // 10000 zeros go out as pieces of 4096, 4096 and 1808.
        const size_t n = count < kZeroPiece ? static_cast<size_t>(count) : kZeroPiece;
        write(std::span<const uint8_t>(zeros, n));
        count -= n;
    }
}

bool ExtractFileOutput::setAttribute(const std::string& name, std::span<const uint8_t> value, int* errorNumber) {
    if (::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) == 0) return true;
    *errorNumber = errno;
    return false;
}

ExtractFolder makeExtractFolder(const ExtractFolder& parent, const std::string& name, bool mayExist,
                                int* errorNumber) {
    if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0 && !(errno == EEXIST && mayExist)) {
        *errorNumber = errno;
        return ExtractFolder();
    }
    int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *errorNumber = errno;
    return ExtractFolder(fd);
}

ExtractFileResult writeExtractFile(const ExtractFolder& parent, const std::string& name,
                                   const std::function<bool(ExtractFileOutput&)>& fill,
                                   std::optional<HostDate> modificationDate, bool readOnly, int* errorNumber) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName();
        fd = ::openat(parent.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try; after any other error the loop ends with
        // errno still that of openat.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *errorNumber = errno;
        return ExtractFileResult::HostFailed;
    }
    // Usable only while fd is open. The error comes in by value, so close and unlinkat cannot
    // overwrite it.
    auto abandon = [&](ExtractFileResult result, int err) {
        ::close(fd);
        ::unlinkat(parent.fd(), temporary.c_str(), 0);
        *errorNumber = err;
        return result;
    };
    ExtractFileOutput output(fd);
    try {
        if (!fill(output)) return abandon(ExtractFileResult::SourceFailed, 0);
    } catch (const ExtractHostFailure& failure) {
        return abandon(ExtractFileResult::HostFailed, failure.errorNumber);
    }
    // Must follow the last write, which would set the modification time to now.
    if (!setDate(fd, modificationDate)) return abandon(ExtractFileResult::HostFailed, errno);
    if (readOnly) {
        struct stat st {};
        // Starts from the mode the umask left, so 0644 becomes 0444. The open descriptor keeps its
        // write access.
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & ~mode_t{0222}) != 0) {
            return abandon(ExtractFileResult::HostFailed, errno);
        }
    }
    // Some file systems report a failed write only here, so the file is not renamed before this
    // succeeds. The descriptor is gone either way, hence no call of abandon from here on.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(parent.fd(), temporary.c_str(), 0);
        *errorNumber = err;
        return ExtractFileResult::HostFailed;
    }
    // renameat replaces a file (or a link) of that name, never following it.
    if (::renameat(parent.fd(), temporary.c_str(), parent.fd(), name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(parent.fd(), temporary.c_str(), 0);
        *errorNumber = err;
        return ExtractFileResult::HostFailed;
    }
    return ExtractFileResult::Written;
}

bool setExtractFolderDate(const ExtractFolder& folder, std::optional<HostDate> modificationDate) {
    return setDate(folder.fd(), modificationDate);
}

bool setExtractFolderAttribute(const ExtractFolder& folder, const std::string& name,
                               std::span<const uint8_t> value, int* errorNumber) {
    if (::fsetxattr(folder.fd(), name.c_str(), value.data(), value.size(), 0) == 0) return true;
    *errorNumber = errno;
    return false;
}

}  // namespace hfs::detail
