// Error objects of the host support layer.
//
// A fallible operation takes a trailing `Error* error = nullptr` and fills it
// only when the caller gave one. Descriptions are never literal texts: they are
// looked up by key in the text table (QWTextTable.h) and formatted with the
// key's arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/QWTextTable.h"

namespace hfs {

struct Error {
    std::string domain;
    int64_t code = 0;
    std::string description;
};

// Our own failures: code -1 with a description, or -2 (node full, no description).
inline constexpr std::string_view QWErrorDomain = "QWErrorDomain";
// File-level failures, with the codes below and no description.
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
// Operations only subclasses provide (code -4, no description).
inline constexpr std::string_view NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
// Host system calls: the code is errno, the description names the path.
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

inline constexpr int64_t QWGenericErrorCode = -1;
inline constexpr int64_t QWNodeFullErrorCode = -2;
inline constexpr int64_t QWUnimplementedErrorCode = -4;  // OSStatus unimpErr

// Codes of the Cocoa error domain that the system raises.
inline constexpr int64_t NSFileReadCorruptFileError = 259;      // file too short or malformed
inline constexpr int64_t NSFileReadUnsupportedSchemeError = 262; // empty or relative path
inline constexpr int64_t NSFileWriteUnknownError = 512;          // the file could not be written
inline constexpr int64_t NSFileWriteUnsupportedSchemeError = 518;
inline constexpr int64_t NSUserCancelledError = 3072;

// Fills `*slot` with an error whose description is the text of `key` formatted
// with `args`. Makes nothing when `slot` is null. An empty key gives an error
// without a description (the Cocoa-domain and node-full errors).
template <typename... Args>
void QWGenerateError(Error* slot, std::string_view domain, int64_t code, std::string_view key,
                     const Args&... args) {
    if (slot == nullptr) {
        return;
    }
    slot->domain = std::string(domain);
    slot->code = code;
    slot->description = key.empty() ? std::string() : QWLocalizedText(key, args...);
}

// Reports an error where there is no caller to hand it to: a line in the
// diagnostic log, and the current report handler of this thread when one is set
// (the app points it at the document's log during a build).
void QWReportError(const Error& error);

// A readable one-line form of an error, for logs and command-line messages.
std::string QWErrorText(const Error& error);

// Routes QWReportError on the current thread to `handler` while the scope lives.
class QWErrorReportScope {
public:
    explicit QWErrorReportScope(std::function<void(const Error&)> handler);
    ~QWErrorReportScope();
    QWErrorReportScope(const QWErrorReportScope&) = delete;
    QWErrorReportScope& operator=(const QWErrorReportScope&) = delete;

private:
    std::function<void(const Error&)> previous_;
};

}  // namespace hfs
