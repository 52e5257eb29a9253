// Attaching a disk image so that a checker can read it.
//
// On Linux the HFS checkers read the image file itself, so attaching hands
// back the image's own path and detaching does nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "support/QWError.h"

namespace hfs {

class QWDiskImageMounter {
public:
    using YesNoPromptHandler = std::function<bool(const std::string& question, const std::string& explanation)>;
    using LicenseHandler = std::function<bool(const std::string& license)>;

    static QWDiskImageMounter& sharedInstance();

    // True with `*devEntryURL` set to the path a checker opens; false with an
    // error when the image cannot be read.
    [[nodiscard]] bool attachImageWithoutMounting(const std::filesystem::path& url,
                                                  std::filesystem::path* devEntryURL,
                                                  const LicenseHandler& licenseHandler,
                                                  const YesNoPromptHandler& yesNoPromptHandler,
                                                  Error* error = nullptr);
    [[nodiscard]] bool detachImageWithDevEntryURL(const std::filesystem::path& devEntryURL,
                                                  Error* error = nullptr);

private:
    QWDiskImageMounter() = default;
};

}  // namespace hfs
