/*
 * Turns an error into one readable sentence and reports errors that have no caller to go to. A
 * report logs the sentence first, then gives the whole error to this thread's handler; scopes
 * install that handler and must end in reverse order.
 */
#include "support/QWError.h"

#include <cstring>

#include "support/QWDiagnosticLog.h"

namespace hfs {
namespace {
thread_local std::function<void(const Error&)> tReportHandler;
}

std::string QWErrorText(const Error& error) {
    if (!error.description.empty()) {
        return error.description;
    }
    // Errors without a description (the file-level Cocoa codes, node full,
    // a bare errno) still read as a sentence, never as a domain and a number.
    if (error.domain == NSCocoaErrorDomain) {
        // A code without a case here leaves the switch and ends at the UNKNOWN_ERROR text.
        switch (error.code) {
            case NSFileReadCorruptFileError: return QWLocalizedText("ERROR_FILE_DAMAGED");
            case NSFileReadUnsupportedSchemeError:
            case NSFileWriteUnsupportedSchemeError: return QWLocalizedText("ERROR_BAD_PATH");
            case NSFileWriteUnknownError: return QWLocalizedText("ERROR_WRITE_FAILED");
            case NSUserCancelledError: return QWLocalizedText("ERROR_CANCELLED");
            default: break;
        }
    } else if (error.domain == NSPOSIXErrorDomain && error.code > 0) {
        // The key's text is a bare placeholder, so code 2 reads as strerror's own "No such file or
        // directory".
        return QWLocalizedText("ERROR_SYSTEM %@", std::strerror(static_cast<int>(error.code)));
    } else if (error.domain == QWErrorDomain && error.code == QWNodeFullErrorCode) {
        return QWLocalizedText("ERROR_NODE_FULL");
    } else if (error.domain == NSOSStatusErrorDomain && error.code == QWUnimplementedErrorCode) {
        return QWLocalizedText("ERROR_UNSUPPORTED");
    }
    return QWLocalizedText("UNKNOWN_ERROR");
}

void QWReportError(const Error& error) {
    QWLog(QWErrorText(error));
    if (tReportHandler) {
        tReportHandler(error);
    }
}

QWErrorReportScope::QWErrorReportScope(std::function<void(const Error&)> handler)
    : previous_(std::move(tReportHandler)) {
    tReportHandler = std::move(handler);
}

// Puts back what the constructor moved out, so nested scopes unwind to the outer handler.
QWErrorReportScope::~QWErrorReportScope() { tReportHandler = std::move(previous_); }

}  // namespace hfs
