// hfscheck [-n] IMAGE: checks the HFS volume in an image file and never repairs
// it. "-n" (answer no to every repair) is accepted so that it runs exactly like
// a platform HFS checker. Exit status: 0 valid, 4 problems found, 8 unreadable
// or bad usage; --help and --version print and exit 0. docs/hfscheck.1 says the
// same.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "check/HFSChecker.h"
#include "support/QWTextTable.h"

#ifndef FOLDER2HFS_VERSION
#define FOLDER2HFS_VERSION "0.0.0"
#endif

namespace {

constexpr int kUsageStatus = 8;

void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int usageError() {
    const std::string usage = hfs::QWLocalizedText("HFSCHECK_USAGE");
    std::fprintf(stderr, "%s\n", usage.c_str());
    return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-n") continue;
        if (arg == "-h" || arg == "--help") {
            printLine(hfs::QWLocalizedText("HFSCHECK_HELP"));
            return 0;
        }
        if (arg == "--version") {
            printLine(hfs::QWLocalizedText("HFSCHECK_VERSION %@", FOLDER2HFS_VERSION));
            return 0;
        }
        if (!image.empty() || arg.empty() || (arg.front() == '-' && arg != "-")) return usageError();
        image = std::string(arg);
    }
    if (image.empty()) return usageError();
    try {
        const hfs::HFSCheckResult result = hfs::HFSCheckImage(image, printLine);
        return hfs::HFSCheckExitStatus(result.verdict);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hfscheck: %s\n", e.what());
        return kUsageStatus;
    }
}
