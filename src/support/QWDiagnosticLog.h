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

// Replaces the log's destination (null restores standard error); returns the
// previous sink. Tests use it to capture lines, quiet tools to drop them.
using QWLogSink = std::function<void(std::string_view)>;
QWLogSink QWSetLogSink(QWLogSink sink);

}  // namespace hfs
