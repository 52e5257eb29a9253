// The exit statuses of folder2hfs, for scripts that drive it (`--help` and the
// man page say the same).
#pragma once

namespace hfs::cli {

inline constexpr int kExitSuccess = 0;
// The build or the listing failed; the error's text is on standard error. An
// earlier image is left as it was.
inline constexpr int kExitFailure = 1;
// The command line could not be understood.
inline constexpr int kExitUsage = 2;
// The checker found problems. `build`: the earlier image is left as it was and
// the new one is kept beside it as "NAME (failed check).EXT".
inline constexpr int kExitCheckFailed = 3;
// The checker could not run (none could be started, it was ended by a signal,
// no room for the copy it reads). `build`: the new image is in place, unverified.
inline constexpr int kExitNotChecked = 4;
// Stopped by SIGINT, SIGTERM or SIGHUP: 128 + the signal's number, as shells
// report it (CLISignals.h). `build`: stopped before the image replaced
// anything; the earlier image is left as it was and nothing is left behind.

}  // namespace hfs::cli
