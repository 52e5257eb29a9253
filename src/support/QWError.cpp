#include "support/QWError.h"

#include "support/QWDiagnosticLog.h"

namespace hfs {
namespace {
thread_local std::function<void(const Error&)> tReportHandler;
}

std::string QWErrorText(const Error& error) {
    if (!error.description.empty()) {
        return error.description;
    }
    return fmt::format("{} error {}", error.domain, error.code);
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

QWErrorReportScope::~QWErrorReportScope() { tReportHandler = std::move(previous_); }

}  // namespace hfs
