/*
 * Looks for a checker program by testing paths for execute permission, without running anything.
 * The host's own checker is tried first and the one beside the running executable second, and the
 * result records which of them it was.
 */
#include "support/HFSCheckerLocator.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace hfs {

std::optional<std::filesystem::path> findHostHFSChecker() {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("PATH")) {
        // Empty PATH entries are skipped, so "/usr/bin::/opt/x" gives two folders.
        std::string_view rest(path);
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) dirs.emplace_back(std::string(dir));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    dirs.emplace_back("/sbin");
    dirs.emplace_back("/usr/sbin");
    // The name counts before the folder: fsck.hfs in /usr/sbin wins over fsck_hfs in the first
    // PATH folder.
    for (const char* name : {"fsck.hfs", "fsck_hfs"}) {
        for (const auto& dir : dirs) {
            std::filesystem::path candidate = dir / name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> findBundledHFSChecker() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    std::filesystem::path candidate = self.parent_path() / "hfscheck";
    // access also succeeds for a folder that may be entered, so folders are ruled out.
    if (::access(candidate.c_str(), X_OK) != 0 || std::filesystem::is_directory(candidate, ec)) return std::nullopt;
    return candidate;
}

std::optional<HFSCheckerChoice> findHFSChecker() {
    if (auto host = findHostHFSChecker()) return HFSCheckerChoice{*host, false};
    if (auto bundled = findBundledHFSChecker()) return HFSCheckerChoice{*bundled, true};
    return std::nullopt;
}

}  // namespace hfs
