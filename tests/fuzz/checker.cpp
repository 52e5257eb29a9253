// Our HFS checker over any bytes: every check runs to its verdict.
#include "FuzzSupport.h"
#include "check/HFSChecker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hfs::fuzz::QuietLog quiet;
    hfs::fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    size_t lines = 0;
    (void)hfs::HFSCheckImage(input.path(), [&lines](std::string_view) { ++lines; });
    return 0;
}
