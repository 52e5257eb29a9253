// Checking an image with an HFS checker: every HFS volume in it, one after
// the other. A bare volume is checked in place; a volume behind a partition
// map is copied to a temporary file first, since the host's checkers (like
// ours) take a whole file as one volume. The checker runs with "-n" (answer
// no to every repair). Its transcript is shown with -v; otherwise one line
// says which checker passed the volume, and a failing check shows the
// checker's findings whatever the verbosity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/HFSCheckerLocator.h"

namespace hfs::cli {

// The checker to run: the host's when one is installed, else ours beside
// this program; nothing when neither is there.
std::optional<HFSCheckerChoice> locateChecker();

// The checker as messages name it: its path, or that it is our own.
std::string checkerDescription(const HFSCheckerChoice& checker);

// Checks every HFS volume of `image`. The exit status: 0 every volume passed,
// 3 a volume failed (or the checker could not run on it), 1 the file is no
// image (said in a sentence about it).
int checkImage(const HFSCheckerChoice& checker, const std::filesystem::path& image);

// Runs `argv` (argv[0] a path, no shell, standard input from /dev/null) and
// collects what it writes to standard output and standard error into
// `*output`, also copying it to our standard error as it comes when
// `streamToStandardError`. Its exit status, or nothing with `*launchError` set
// when it could not be started or was ended by a signal.
std::optional<int> runCollectingOutput(const std::vector<std::string>& argv, bool streamToStandardError,
                                       std::string* output, std::string* launchError);

}  // namespace hfs::cli
