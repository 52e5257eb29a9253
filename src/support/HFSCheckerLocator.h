// Finding the HFS consistency checker to run on a finished image.
#pragma once

#include <filesystem>
#include <optional>

namespace hfs {

// The first of fsck.hfs, fsck_hfs found on PATH or in /sbin and /usr/sbin;
// nothing when the host has none installed.
std::optional<std::filesystem::path> findHostHFSChecker();

// Our own checker, hfscheck, in the folder of the running executable (taken
// from /proc/self/exe); nothing when it is not there or not executable.
std::optional<std::filesystem::path> findBundledHFSChecker();

struct HFSCheckerChoice {
    std::filesystem::path path;
    bool isBundled = false;  // true: our hfscheck, because the host has no checker
};

// The host's checker when one is installed, else our bundled hfscheck. Both
// take "-n IMAGE" and exit with 0 when the volume is valid.
std::optional<HFSCheckerChoice> findHFSChecker();

}  // namespace hfs
