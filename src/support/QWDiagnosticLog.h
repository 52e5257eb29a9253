// The diagnostic log: one line per message, standard error by default.
// It receives warnings and the debugging listings of nodes and volumes; the
// user's progress report is the document log, not this.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/QWTextTable.h"

namespace hfs {

// Writes one line. Safe from any thread.
void QWLog(std::string_view line);

// Writes the text of `key` formatted with `args`.
template <typename... Args>
void QWLogText(std::string_view key, const Args&... args) {
    QWLog(QWLocalizedText(key, args...));
}

// Writes a warning meant for the user (a damaged sidecar, a file kept as it
// is): a line in the diagnostic log, and the current warning handler of this
// thread when one is set. The app points it at the document's log during a
// build, so each document sees only its own build's warnings.
void QWLogWarning(std::string_view line);

// Writes a notice meant for the user (what a build did on its own, such as
// blessing a system folder): a line in the diagnostic log, which a quiet tool
// drops, and the current notice handler of this thread when one is set (the
// app's document log during a build).
void QWLogNotice(std::string_view line);

// The user-facing messages of a thread that a handler can receive.
enum class QWLogChannel { warnings, notices };

// Routes one channel of the current thread to `handler` while the scope lives.
class QWLogHandlerScope {
public:
    QWLogHandlerScope(QWLogChannel channel, std::function<void(std::string_view)> handler);
    ~QWLogHandlerScope();
    QWLogHandlerScope(const QWLogHandlerScope&) = delete;
    QWLogHandlerScope& operator=(const QWLogHandlerScope&) = delete;

private:
    QWLogChannel channel_;
    std::function<void(std::string_view)> previous_;
};

// Routes QWLogWarning on the current thread to `handler` while the scope lives.
class QWWarningScope : public QWLogHandlerScope {
public:
    explicit QWWarningScope(std::function<void(std::string_view)> handler)
        : QWLogHandlerScope(QWLogChannel::warnings, std::move(handler)) {}
};

// Routes QWLogNotice on the current thread to `handler` while the scope lives.
class QWNoticeScope : public QWLogHandlerScope {
public:
    explicit QWNoticeScope(std::function<void(std::string_view)> handler)
        : QWLogHandlerScope(QWLogChannel::notices, std::move(handler)) {}
};

// Replaces the log's destination (null restores standard error); returns the
// previous sink. Tests use it to capture lines, quiet tools to drop them.
using QWLogSink = std::function<void(std::string_view)>;
QWLogSink QWSetLogSink(QWLogSink sink);

}  // namespace hfs
