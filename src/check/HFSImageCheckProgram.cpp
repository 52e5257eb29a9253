// The platform checker takes a file holding one volume and answers with its
// exit status. A volume behind a partition map or a DiskCopy header is copied
// out for it: only the image's data regions (SEEK_DATA/SEEK_HOLE), so that the
// holes of a large, mostly empty volume stay holes and cost neither time nor
// room. The copy goes to $TMPDIR, or beside the image when $TMPDIR has no room
// for its data, and is unlinked on every way out. A raised cancel flag stops the
// copy between chunks, and the checker within 100 ms: it is killed and reaped.
#include "check/HFSImageCheckProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/FileHandle.h"
#include "support/QWTextTable.h"

extern char** environ;

namespace hfs {
namespace {

constexpr size_t kCopyChunk = 1 << 20;
// Room kept free on top of the copy's data: the file system's own blocks for it.
constexpr uint64_t kRoomMargin = 1 << 20;
constexpr int kPollMilliseconds = 100;

bool isCancelled(const HFSImageCheckOptions& options) {
    return options.cancelFlag && options.cancelFlag->load(std::memory_order_relaxed);
}

// A descriptor closed with this object.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DataRange {
    uint64_t begin, end;  // bytes of the image
};

// The data regions of [offset, offset + length) of the image; the whole range
// when the file system cannot tell holes.
std::vector<DataRange> dataRanges(int fd, uint64_t offset, uint64_t length) {
    std::vector<DataRange> ranges;
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            return {DataRange{offset, end}};
        }
        if (static_cast<uint64_t>(data) >= end) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
        ranges.push_back(DataRange{static_cast<uint64_t>(data), stop});
        at = stop;
    }
    return ranges;
}

enum class CopyResult { made, noRoom, failed, cancelled };

// One volume copied into a new file of its own, unlinked with this object.
class VolumeCopy {
public:
    VolumeCopy() = default;
    ~VolumeCopy() { remove(); }
    VolumeCopy(const VolumeCopy&) = delete;
    VolumeCopy& operator=(const VolumeCopy&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

    // Tries `folder`: its free room first, then the copy; `*problem` is the system's words.
    // Reads up to `length` bytes at `offset` of the image (or of its decoded disk).
    using ImageReader = std::function<ssize_t(char* buffer, size_t length, uint64_t offset)>;

    CopyResult make(const ImageReader& read, const std::vector<DataRange>& ranges, const HFSImageVolume& volume,
                    const std::filesystem::path& pattern, const HFSImageCheckOptions& options, std::string* problem) {
        uint64_t data = 0;
        for (const DataRange& range : ranges) data += range.end - range.begin;
        struct statvfs room {};
        if (::statvfs(pattern.parent_path().c_str(), &room) != 0) {
            *problem = pattern.parent_path().string() + ": " + std::strerror(errno);
            return CopyResult::noRoom;
        }
        if (uint64_t{room.f_bavail} * room.f_frsize < data + kRoomMargin) {
            *problem = pattern.parent_path().string() + ": " + std::strerror(ENOSPC);
            return CopyResult::noRoom;
        }
        std::string name = pattern.string();
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            *problem = pattern.parent_path().string() + ": " + std::strerror(errno);
            return errno == ENOSPC || errno == EDQUOT ? CopyResult::noRoom : CopyResult::failed;
        }
        path_ = name;
        FileDescriptor out(fd);
        if (::ftruncate(fd, static_cast<off_t>(volume.length)) != 0) return fail(errno, problem);
        std::vector<char> buffer(kCopyChunk);
        for (const DataRange& range : ranges) {
            for (uint64_t at = range.begin; at < range.end;) {
                if (isCancelled(options)) return CopyResult::cancelled;
                const size_t want = static_cast<size_t>(std::min<uint64_t>(range.end - at, buffer.size()));
                const ssize_t n = read(buffer.data(), want, at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail(n == 0 ? EIO : errno, problem);
                if (!writeAll(fd, buffer.data(), static_cast<size_t>(n), at - volume.offset)) {
                    return fail(errno, problem);
                }
                at += static_cast<uint64_t>(n);
            }
        }
        return CopyResult::made;
    }

private:
    CopyResult fail(int err, std::string* problem) {
        *problem = std::strerror(err);
        remove();
        return err == ENOSPC || err == EDQUOT ? CopyResult::noRoom : CopyResult::failed;
    }
    static bool writeAll(int fd, const char* bytes, size_t length, uint64_t offset) {
        for (size_t done = 0; done < length;) {
            const ssize_t w = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    std::filesystem::path path_;
};

// Where copies go: the folder asked for, else $TMPDIR, else /tmp; then beside the image.
std::vector<std::filesystem::path> copyPatterns(const std::filesystem::path& image,
                                                const HFSImageCheckOptions& options) {
    std::filesystem::path temporary = options.temporaryFolder;
    if (temporary.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        temporary = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    const std::filesystem::path folder = image.has_parent_path() ? image.parent_path() : ".";
    return {temporary / "folder2hfs-check-XXXXXX", folder / ("." + image.filename().string() + ".check-XXXXXX")};
}

// Makes the copy in the first place with room; `check` tells why not otherwise.
bool makeCopy(VolumeCopy& copy, const std::filesystem::path& image, const HFSImageVolume& volume,
              const HFSImageCheckOptions& options, HFSVolumeCheck& check) {
    FileDescriptor in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        check.reason = HFSNotCheckedReason::copyFailed;
        check.problemText = std::strerror(errno);
        return false;
    }
    std::vector<DataRange> ranges;
    VolumeCopy::ImageReader read = [fd = in.get()](char* buffer, size_t length, uint64_t offset) {
        return ::pread(fd, buffer, length, static_cast<off_t>(offset));
    };
    // A volume of a compressed image is read through its decoded disk, all of it.
    std::shared_ptr<FileHandle> decoded;
    if (volume.inDecodedDisk) {
        Error error;
        decoded = HFSOpenImageContents(image, &error);
        if (!decoded) {
            check.reason = HFSNotCheckedReason::copyFailed;
            check.problemText = error.description;
            return false;
        }
        ranges = {{volume.offset, volume.offset + volume.length}};
        read = [&decoded](char* buffer, size_t length, uint64_t offset) -> ssize_t {
            try {
                decoded->seekToFileOffset(offset);
                return static_cast<ssize_t>(
                    decoded->readInto(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), length)));
            } catch (const FileHandleException&) {
                errno = EIO;
                return -1;
            }
        };
    } else {
        ranges = dataRanges(in.get(), volume.offset, volume.length);
    }
    std::string reasons;
    for (const std::filesystem::path& pattern : copyPatterns(image, options)) {
        std::string problem;
        switch (copy.make(read, ranges, volume, pattern, options, &problem)) {
            case CopyResult::made: return true;
            case CopyResult::cancelled: check.reason = HFSNotCheckedReason::cancelled; return false;
            case CopyResult::failed:
                check.reason = HFSNotCheckedReason::copyFailed;
                check.problemText = problem;
                return false;
            case CopyResult::noRoom: reasons += (reasons.empty() ? "" : "; ") + problem; break;
        }
    }
    check.reason = HFSNotCheckedReason::noRoomForCopy;
    check.problemText = reasons;
    return false;
}

struct ProgramRun {
    bool started = false;
    bool cancelled = false;
    int exitStatus = -1;  // after a normal exit
    int signal = 0;       // the signal that ended it
    std::string startError;
    std::string output;
};

// Reads the child's output until it closes its end or the cancel comes.
void collect(int fd, pid_t pid, const HFSImageCheckOptions& options, ProgramRun& run) {
    char buffer[4096];
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        if (isCancelled(options)) {
            ::kill(pid, SIGKILL);
            run.cancelled = true;
            return;
        }
        const int ready = ::poll(&watched, 1, kPollMilliseconds);
        if (ready <= 0) continue;  // a timeout or a signal: look at the flag again
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        run.output.append(buffer, static_cast<size_t>(n));
        if (options.transcript) options.transcript(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

// "PROGRAM -n FILE", no shell, standard input from /dev/null, both output streams into one pipe.
ProgramRun runProgram(const std::filesystem::path& program, const std::filesystem::path& file,
                      const HFSImageCheckOptions& options) {
    ProgramRun run;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        run.startError = std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    std::string programText = program.string(), option = "-n", fileText = file.string();
    char* argv[] = {programText.data(), option.data(), fileText.data(), nullptr};
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    FileDescriptor reading(pipefd[0]);
    if (spawnError != 0) {
        run.startError = std::strerror(spawnError);
        return run;
    }
    run.started = true;
    collect(reading.get(), pid, options, run);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace

HFSVolumeCheck HFSCheckVolumeWithProgram(const std::filesystem::path& image, const HFSImageVolume& volume,
                                         const HFSImageCheckOptions& options) {
    HFSVolumeCheck check;
    check.volume = volume;
    const std::filesystem::path& program = options.checker->path;
    VolumeCopy copy;
    if (volume.isPartition && !makeCopy(copy, image, volume, options, check)) return check;
    const ProgramRun run = runProgram(program, volume.isPartition ? copy.path() : image, options);
    copy.remove();
    if (!run.started) {
        check.reason = HFSNotCheckedReason::couldNotStart;
        check.problemText = program.string() + ": " + run.startError;
        return check;
    }
    // A signal the user sent to us reached the checker too (one terminal, one process group).
    if (run.cancelled || (run.signal != 0 && isCancelled(options))) {
        check.reason = HFSNotCheckedReason::cancelled;
        return check;
    }
    if (run.signal != 0) {
        check.reason = HFSNotCheckedReason::endedBySignal;
        check.problemText = program.string() + ": " + ::strsignal(run.signal);
        return check;
    }
    check.exitStatus = run.exitStatus;
    if (run.exitStatus == 0) {
        check.outcome = HFSImageCheckOutcome::passed;
        return check;
    }
    check.outcome = HFSImageCheckOutcome::failed;
    check.findings = HFSCheckerFindingLines(run.output);
    return check;
}

}  // namespace hfs
