// BinHex 4.0: recognition, then both forks decoded to their ends.
#include <vector>

#include "FuzzSupport.h"
#include "support/MacEncodedFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    bool damaged = false;
    (void)decodeMacEncodedFile(input.path(), &damaged);
    std::vector<uint8_t> buffer(4096);
    for (bool resourceFork : {false, true}) {
        auto reader = BinHexForkReader::open(input.path(), resourceFork);
        if (!reader) continue;
        try {
            while (reader->read(buffer) != 0) {
            }
        } catch (const FileHandleException&) {
            // A fork that stops decoding midway is reported this way.
        }
    }
    return 0;
}
