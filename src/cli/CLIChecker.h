// Checking a finished image with an HFS checker, as the app's document does:
// "CHECKING_IMAGE", attach, run the checker with "-n" (answer no to every
// repair) and the device path, its output streamed to standard error, detach,
// then "CHECK_SUCCEEDED" or "CHECK_FAILED".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hfs::cli {

// The checker to run: the host's when one is installed, else ours beside
// this program; nothing when neither is there.
std::optional<std::filesystem::path> locateChecker();

// True when the checker ran and passed the image. Every outcome is logged.
bool checkImage(const std::filesystem::path& checker, const std::filesystem::path& image);

// Runs `argv` (argv[0] a path, no shell, standard input from /dev/null),
// copying its standard output and standard error to our standard error as they
// come. Its exit status, or nothing with `*launchError` set when it could not
// be started or was ended by a signal.
std::optional<int> runStreamingToStandardError(const std::vector<std::string>& argv, std::string* launchError);

}  // namespace hfs::cli
