// hfscheck [-n] IMAGE: checks the HFS volume in an image file and never repairs
// it. "-n" (answer no to every repair) is accepted so that it runs exactly like
// a platform HFS checker. Exit status: 0 valid, 4 problems found, 8 unreadable.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "check/HFSChecker.h"

namespace {

constexpr int kUsageStatus = 8;

void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-n") continue;
        if (!image.empty() || arg.empty() || (arg.front() == '-' && arg != "-")) {
            std::fprintf(stderr, "usage: hfscheck [-n] IMAGE\n");
            return kUsageStatus;
        }
        image = std::string(arg);
    }
    if (image.empty()) {
        std::fprintf(stderr, "usage: hfscheck [-n] IMAGE\n");
        return kUsageStatus;
    }
    try {
        const hfs::HFSCheckResult result = hfs::HFSCheckImage(image, printLine);
        return hfs::HFSCheckExitStatus(result.verdict);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hfscheck: %s\n", e.what());
        return kUsageStatus;
    }
}
