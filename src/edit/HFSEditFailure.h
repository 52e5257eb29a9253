// How the editor's inner layers give up: an exception carrying the error
// sentence, caught at every operation of HFSVolumeEditor and turned into its
// `Error*`. Whatever is thrown, the volume is untouched, because nothing but
// new forks in free blocks is written before an edit commits (HFSEditOverlay.h,
// HFSEditDataWriter.h).
#pragma once

#include <string_view>
#include <utility>

#include <exception>

#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

struct HFSEditFailure {
    Error error;
};

template <typename... Args>
[[noreturn]] void HFSEditFail(std::string_view key, const Args&... args) {
    HFSEditFailure failure;
    QWGenerateError(&failure.error, QWErrorDomain, QWGenericErrorCode, key, args...);
    throw failure;
}

// Called inside a catch block: the exception in flight said as the error an
// editor operation gives (a file handle's failure with its own sentence,
// anything else of the standard library as an internal error); any other
// exception goes on up, as it would without the catch.
inline void HFSEditErrorOfCurrentException(Error* error) {
    try {
        throw;
    } catch (const HFSEditFailure& failure) {
        if (error != nullptr) *error = failure.error;
    } catch (const FileHandleException& exception) {
        QWGenerateFileHandleError(error, exception);
    } catch (const std::exception& exception) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EDIT_INTERNAL %@", exception.what());
    }
}

}  // namespace hfs
