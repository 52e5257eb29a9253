/*
 * Checks that an image file is readable and hands back its own path as the one to open; nothing is
 * attached, so detaching has nothing to undo.
 */
#include "support/QWDiskImageMounter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hfs {

QWDiskImageMounter& QWDiskImageMounter::sharedInstance() {
    static QWDiskImageMounter mounter;
    return mounter;
}

bool QWDiskImageMounter::attachImageWithoutMounting(const std::filesystem::path& url,
                                                    std::filesystem::path* devEntryURL,
                                                    const LicenseHandler& /*licenseHandler*/,
                                                    const YesNoPromptHandler& /*yesNoPromptHandler*/,
                                                    Error* error) {
    if (::access(url.c_str(), R_OK) != 0) {
        // Saved at once, because building the message calls library functions that may change
        // errno.
        int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", url.string(), std::strerror(err));
        return false;
    }
    // A caller may pass null to test readability alone; on failure the path is left untouched.
    if (devEntryURL != nullptr) {
        *devEntryURL = url;
    }
    return true;
}

bool QWDiskImageMounter::detachImageWithDevEntryURL(const std::filesystem::path& /*devEntryURL*/,
                                                    Error* /*error*/) {
    return true;
}

}  // namespace hfs
