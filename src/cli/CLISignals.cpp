#include "cli/CLISignals.h"

namespace hfs::cli {
namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Only lock-free atomics are touched in the handler (async-signal-safe).
std::atomic<bool>* gFlag = nullptr;
std::atomic<int> gSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void cancelBuild(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
    if (gFlag != nullptr) gFlag->store(true);
}

}  // namespace

CLICancelOnSignals::CLICancelOnSignals() : flag_(std::make_shared<std::atomic<bool>>(false)) {
    gFlag = flag_.get();
    struct sigaction action {};
    action.sa_handler = cancelBuild;
    sigemptyset(&action.sa_mask);
    // A repeated signal only raises the flag again: the build ends at its next
    // item either way, and nothing must end it before its temporary file is gone.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], nullptr, &previous_[i]);
        // A signal the tool was started with ignored (nohup, a background job) stays ignored.
        if (previous_[i].sa_handler == SIG_IGN) continue;
        sigaction(kSignals[i], &action, nullptr);
    }
}

CLICancelOnSignals::~CLICancelOnSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    gFlag = nullptr;
}

int CLICancelOnSignals::signalNumber() { return gSignal.load(); }

}  // namespace hfs::cli
