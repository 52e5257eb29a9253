// Finding the host's HFS consistency checker.
#pragma once

#include <filesystem>
#include <optional>

namespace hfs {

// The first of fsck.hfs, fsck_hfs found on PATH or in /sbin and /usr/sbin;
// nothing when the host has none installed.
std::optional<std::filesystem::path> findHostHFSChecker();

}  // namespace hfs
