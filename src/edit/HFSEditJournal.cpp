// Minimal stand-in for the rollback journal (each change written in place, one
// sync, no journal file); the journal's own implementation replaces this file.
#include "edit/HFSEditJournal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hfs {
std::filesystem::path HFSEditJournal::journalPathForImage(const std::filesystem::path& image) { return image.string() + "-journal"; }
bool HFSEditJournal::recoverImage(const std::filesystem::path&, bool* rolledBack, Error*) {
    if (rolledBack != nullptr) *rolledBack = false;
    return true;
}
bool HFSEditJournal::commitChanges(const std::filesystem::path& image, int fd, const std::vector<HFSEditChange>& changes, Error* error) {
    bool ok = true;
    for (const HFSEditChange& c : changes)
        for (size_t done = 0; ok && done < c.bytes.size();) {
            const ssize_t n = ::pwrite(fd, c.bytes.data() + done, c.bytes.size() - done, static_cast<off_t>(c.offset + done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    if (ok && ::fsync(fd) == 0) return true;
    QWGenerateError(error, NSPOSIXErrorDomain, errno, "EDIT_WRITE_FAILED %@ %@", image.string(), std::strerror(errno));
    return false;
}
}  // namespace hfs
