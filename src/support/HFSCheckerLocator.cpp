#include "support/HFSCheckerLocator.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace hfs {

std::optional<std::filesystem::path> findHostHFSChecker() {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("PATH")) {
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

}  // namespace hfs
