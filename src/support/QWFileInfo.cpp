#include "support/QWFileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace hfs {
namespace {

HostDate hostDateFromTimestamp(const struct statx_timestamp& ts) {
    return static_cast<double>(ts.tv_sec) - kHostDateUnixOffset + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::shared_ptr<QWFileInfo> QWFileInfo::fileInfoWithURL(const std::filesystem::path& url, Error* error) {
    struct statx stx {};
    // Links are not followed: the generator stores a link as a file holding its text.
    if (::statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0) {
        int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", url.string(), std::strerror(err));
        return nullptr;
    }
    return fileInfoWithStatx(stx);
}

std::shared_ptr<QWFileInfo> QWFileInfo::fileInfoWithStatx(const struct statx& stx) {
    std::shared_ptr<QWFileInfo> info(new QWFileInfo());
    info->modificationDate_ = hostDateFromTimestamp(stx.stx_mtime);
    // Without a birth time the modification time is the nearest the host keeps
    // to the date the user knows as "created".
    if ((stx.stx_mask & STATX_BTIME) != 0) {
        info->creationDate_ = hostDateFromTimestamp(stx.stx_btime);
    } else {
        info->creationDate_ = info->modificationDate_;
    }
    info->isImmutable_ = (stx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 &&
                         (stx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    info->isDirectory_ = S_ISDIR(stx.stx_mode);
    info->logicalSizeOfDataFork_ = info->isDirectory_ ? 0 : static_cast<int64_t>(stx.stx_size);
    return info;
}

}  // namespace hfs
