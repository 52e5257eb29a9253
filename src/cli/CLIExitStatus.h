// The exit statuses of folder2hfs, for scripts that drive it.
#pragma once

namespace hfs::cli {

inline constexpr int kExitSuccess = 0;
// The build or the listing failed; the error's text is on standard error.
inline constexpr int kExitFailure = 1;
// The command line could not be understood.
inline constexpr int kExitUsage = 2;
// The image was built (or exists) but the checker refused it.
inline constexpr int kExitCheckFailed = 3;
// Stopped by SIGINT, SIGTERM or SIGHUP: 128 + the signal's number, as shells
// report it (CLISignals.h).

}  // namespace hfs::cli
