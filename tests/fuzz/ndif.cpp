// NDIF (DiskCopy 6) images: the input as a 'bcem' block map read over a data
// fork as long as itself, and the input as a whole file (a MacBinary file
// carrying both forks), found by the one volume search, its chunks decoded and
// its volumes listed completely.
#include "FuzzImageListing.h"
#include "FuzzSupport.h"
#include "diskimage/NDIFImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    if (auto map = NDIFImage::mapOfBlockMap(std::span<const uint8_t>(data, size), 0, size)) fuzz::keep(map->size);
    fuzz::InputFile file(data, size);
    if (!file.ok()) return 0;
    fuzz::listImage(file.path());
    return 0;
}
