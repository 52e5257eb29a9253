// Helpers of the fuzz targets: the input as a file (the readers open paths)
// and a quiet diagnostic log (damaged inputs are reported there, by design).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/QWDiagnosticLog.h"
#include "support/QWError.h"

namespace hfs::fuzz {

// The input as a regular file of its own, rewritten for every input: the
// readers open paths, and those of host files never follow a link (so a
// /proc/self/fd name would not do). It lives in /dev/shm (memory) when there
// is one, and is removed when the process ends.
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
        static const std::filesystem::path file = [] {
            std::error_code ec;
            const std::filesystem::path folder =
                std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
            std::atexit([] { ::unlink(path().c_str()); });
            return folder / ("folder2hfs-fuzz-" + std::to_string(::getpid()));
        }();
        return file;
    }

private:
    bool ok_ = false;
};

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
