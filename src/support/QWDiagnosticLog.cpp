#include "support/QWDiagnosticLog.h"

#include <cstdio>
#include <mutex>

namespace hfs {
namespace {
std::mutex gLogMutex;
QWLogSink gSink;
thread_local std::function<void(std::string_view)> tWarningHandler;
thread_local std::function<void(std::string_view)> tNoticeHandler;
}  // namespace

void QWLogNotice(std::string_view line) {
    QWLog(line);
    if (tNoticeHandler) {
        tNoticeHandler(line);
    }
}

QWNoticeScope::QWNoticeScope(std::function<void(std::string_view)> handler) : previous_(std::move(tNoticeHandler)) {
    tNoticeHandler = std::move(handler);
}

QWNoticeScope::~QWNoticeScope() { tNoticeHandler = std::move(previous_); }

void QWLogWarning(std::string_view line) {
    QWLog(line);
    if (tWarningHandler) {
        tWarningHandler(line);
    }
}

QWWarningScope::QWWarningScope(std::function<void(std::string_view)> handler)
    : previous_(std::move(tWarningHandler)) {
    tWarningHandler = std::move(handler);
}

QWWarningScope::~QWWarningScope() { tWarningHandler = std::move(previous_); }

void QWLog(std::string_view line) {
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
