// Helpers of the fuzz targets: the input as a file (the readers open paths)
// and a quiet diagnostic log (damaged inputs are reported there, by design).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/QWDiagnosticLog.h"
#include "support/QWError.h"

namespace hfs::fuzz {

// What a fuzz process leaves in /dev/shm (memory, when there is one): its
// input file and its scratch folder, both named by the process. They are
// removed however the process ends: at exit, and by a watcher process for
// the ends that skip atexit handlers (libFuzzer leaves through _Exit after a
// finding or a timeout, a sanitizer report aborts, a signal kills).
inline const std::filesystem::path& processFilesPrefix() {
    static const std::filesystem::path prefix = [] {
        std::error_code ec;
        const std::filesystem::path folder =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        return folder / ("folder2hfs-fuzz-" + std::to_string(::getpid()));
    }();
    return prefix;
}

namespace detail {

// The two names in plain arrays: nothing to destroy, so that they are still
// there for the exit handler, which runs after static objects are gone.
struct ProcessFileNames {
    char input[512] = {};
    char scratch[516] = {};
};
inline const ProcessFileNames& processFileNames() {
    static ProcessFileNames names;
    if (names.input[0] == 0) {
        std::snprintf(names.input, sizeof names.input, "%s", processFilesPrefix().c_str());
        std::snprintf(names.scratch, sizeof names.scratch, "%s.d", names.input);
    }
    return names;
}
inline const char* inputName() { return processFileNames().input; }
inline const char* scratchName() { return processFileNames().scratch; }

// Starts the watcher once: a shell whose standard input is a pipe that only
// this process writes to (close-on-exec here). `cat` returns when every
// write end is closed, that is when this process is gone, whatever ended it;
// then `rm` removes what the process left. Nothing but exec runs in the
// child, so a fork of a threaded sanitizer process is safe.
inline void watchProcessFiles() {
    static const bool started = [] {
        std::atexit([] {
            ::unlink(inputName());
            std::error_code ec;
            std::filesystem::remove_all(scratchName(), ec);
        });
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        const char* input = inputName();
        const char* scratch = scratchName();
        const pid_t watcher = ::fork();
        if (watcher == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(ends[0], 0);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execl("/bin/sh", "sh", "-c", "cat >/dev/null; exec rm -rf -- \"$0\" \"$1\"", input, scratch,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ends[0]);
        if (watcher < 0) ::close(ends[1]);
        // Otherwise the write end stays open in this process until it ends.
        return watcher > 0;
    }();
    (void)started;
}

}  // namespace detail

// The input as a regular file of its own, rewritten for every input: the
// readers open paths, and those of host files never follow a link (so a
// /proc/self/fd name would not do).
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size) {
        const std::filesystem::path& file = path();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        ok_ = done == size;
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    bool ok() const { return ok_; }
    static const std::filesystem::path& path() {
        detail::watchProcessFiles();
        static const std::filesystem::path file = detail::inputName();
        return file;
    }

private:
    bool ok_ = false;
};

// A folder of the process's own, made empty for every input (a target
// writes its host files there), removed when the process ends.
inline std::filesystem::path freshScratchFolder() {
    detail::watchProcessFiles();
    const std::filesystem::path folder = detail::scratchName();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    return folder;
}

// Keeps a value computed from what a target read, so that the reads are not
// optimised away.
template <typename T>
void keep(const T& value) {
    asm volatile("" : : "r"(value) : "memory");
}

// Drops the diagnostic log and error reports for the scope.
class QuietLog {
public:
    QuietLog() : previous_(QWSetLogSink([](std::string_view) {})), reports_([](const Error&) {}) {}
    ~QuietLog() { QWSetLogSink(std::move(previous_)); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    QWLogSink previous_;
    QWErrorReportScope reports_;
};

}  // namespace hfs::fuzz
