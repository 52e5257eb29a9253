// How the editor's inner layers give up: an exception carrying the error
// sentence, caught at every operation of HFSVolumeEditor and turned into its
// `Error*`. Whatever is thrown, the volume is untouched, because nothing but
// new forks in free blocks is written before an edit commits (HFSEditOverlay.h,
// HFSEditDataWriter.h).
#pragma once

#include <string_view>
#include <utility>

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

}  // namespace hfs
