// Opening an image (bare volume or partition map) and listing it completely:
// every folder of every volume, every file's both forks read to the end.
#include "FuzzImageListing.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    fuzz::listImage(input.path());
    return 0;
}
