// The check as the command line shows it, over the library's one checking
// path (check/HFSImageChecking.h): every HFS volume of a bare, partitioned or
// DiskCopy image. One line says which volume is checked; its transcript is
// shown with -v; otherwise one line says which checker passed it, a failed
// check shows the checker's findings whatever the verbosity, and a volume that
// could not be checked gets a sentence saying why (never that it failed).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "check/HFSImageChecking.h"

namespace hfs::cli {

// The checker to run: the host's when one is installed, else ours (in process).
HFSCheckerChoice locateChecker();

// The checker as messages name it: its path, or that it is our own.
std::string checkerDescription(const HFSCheckerChoice& checker);

// Checks every volume of `file`, printing as it goes; messages name the image
// `shownImage` (the build's target while its hidden temporary file is checked).
// A raised `cancelFlag` stops the check (nothing is printed about its verdict).
HFSImageCheckReport checkAndPrint(const HFSCheckerChoice& checker, const std::filesystem::path& file,
                                  const std::filesystem::path& shownImage,
                                  const std::shared_ptr<const std::atomic<bool>>& cancelFlag);

// Checks the one volume an edit changed, printing as checkAndPrint does. The
// exit status: 0 passed, 3 failed, 4 not checked, 128 + N stopped by signal N.
int checkEditedVolume(const std::filesystem::path& image, const HFSImageVolume& volume);

// `folder2hfs check IMAGE`. The exit status: 0 every volume passed, 3 a volume
// failed, 4 a volume could not be checked, 1 the file is no image (said in a
// sentence about it), 128 + N stopped by signal N (SIGINT, SIGTERM, SIGHUP).
int checkImage(const HFSCheckerChoice& checker, const std::filesystem::path& image);

}  // namespace hfs::cli
