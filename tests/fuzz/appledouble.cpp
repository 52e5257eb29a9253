// AppleDouble and AppleSingle files, from memory and from a file.
#include "FuzzSupport.h"
#include "support/AppleDouble.h"

// Parse results are discarded, so an input counts as a finding only when it crashes, hangs or
// trips a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    const std::span<const uint8_t> bytes(data, size);
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    uint32_t entryID = 0;
    (void)AppleDouble::parseBytes(bytes, "/fuzz", &problem, &entryID);
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    // The same file is parsed under both magics, whatever its own first bytes say.
    for (uint32_t magic : {kAppleDoubleMagic, kAppleSingleMagic})
        (void)AppleDouble::parseFile(input.path(), &problem, &entryID, magic);
    return 0;
}
