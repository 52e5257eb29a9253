/*
 * Each line goes to one process-wide destination, and a warning or notice goes on to a handler of
 * the calling thread. Destination changes and writes share one mutex; the handlers need none, as
 * each thread has its own pair. A handler scope keeps the handler it displaces, so nested scopes
 * must end in reverse order, on the thread that opened them.
 */
#include "support/QWDiagnosticLog.h"

#include <cstdio>
#include <mutex>

namespace hfs {
namespace {
std::mutex gLogMutex;
QWLogSink gSink;
thread_local std::function<void(std::string_view)> tHandlers[2];

std::function<void(std::string_view)>& handlerFor(QWLogChannel channel) {
    return tHandlers[channel == QWLogChannel::warnings ? 0 : 1];
}

void logTo(QWLogChannel channel, std::string_view line) {
    QWLog(line);
    if (const auto& handler = handlerFor(channel)) handler(line);
}
}  // namespace

void QWLogWarning(std::string_view line) { logTo(QWLogChannel::warnings, line); }
void QWLogNotice(std::string_view line) { logTo(QWLogChannel::notices, line); }

QWLogHandlerScope::QWLogHandlerScope(QWLogChannel channel, std::function<void(std::string_view)> handler)
    : channel_(channel), previous_(std::move(handlerFor(channel))) {
    handlerFor(channel) = std::move(handler);
}

QWLogHandlerScope::~QWLogHandlerScope() { handlerFor(channel_) = std::move(previous_); }

void QWLog(std::string_view line) {
    // The lock stays held while the sink runs, so a sink must not log.
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gSink) {
        gSink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

QWLogSink QWSetLogSink(QWLogSink sink) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    QWLogSink previous = std::move(gSink);
    gSink = std::move(sink);
    return previous;
}

}  // namespace hfs
