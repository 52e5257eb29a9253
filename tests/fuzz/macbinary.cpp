// MacBinary I, II and III headers, and the whole-file recognition that tells
// MacBinary, BinHex and plain files apart.
#include "FuzzSupport.h"
#include "support/MacEncodedFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    (void)decodeMacBinaryHeader(std::span<const uint8_t>(data, size < 128 ? size : 128), size);
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    bool damaged = false;
    (void)decodeMacEncodedFile(input.path(), &damaged);
    return 0;
}
