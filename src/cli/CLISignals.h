// Interrupting a build or a check: SIGINT, SIGTERM and SIGHUP raise the cancel
// flag instead of ending the process, so that the build stops at its next item
// or its check (the checker killed and reaped, its copy of a volume removed),
// removes its temporary file and leaves an existing image as it was. A signal
// that comes once the image has replaced the target changes nothing of the
// outcome. The tool then ends with the shell's status for that signal (128 +
// its number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
#pragma once

#include <atomic>
#include <csignal>
#include <memory>

namespace hfs::cli {

class CLICancelOnSignals {
public:
    // Installs the handlers for the lifetime of the object (one at a time).
    CLICancelOnSignals();
    ~CLICancelOnSignals();
    CLICancelOnSignals(const CLICancelOnSignals&) = delete;
    CLICancelOnSignals& operator=(const CLICancelOnSignals&) = delete;

    // The flag to hand to HFSBuildOptions::cancelFlag.
    std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }
    // The first signal received; 0 while none came.
    static int signalNumber();
    // The exit status for the signal received: 128 + its number.
    static int exitStatus() { return 128 + signalNumber(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    struct sigaction previous_[3] {};
};

}  // namespace hfs::cli
