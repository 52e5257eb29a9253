// Helpers of the fuzz targets: the input as a file (the readers open paths)
// and a quiet diagnostic log (damaged inputs are reported there, by design).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/QWDiagnosticLog.h"
#include "support/QWError.h"

namespace hfs::fuzz {

// The input in an anonymous in-memory file, named by its /proc/self/fd path.
class InputFile {
public:
    InputFile(const uint8_t* data, size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        size_t done = 0;
        while (fd_ >= 0 && done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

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
