// UDIF images (.dmg): the input as a whole file, found by the one volume
// search, its chunks decoded and its volumes listed completely; the input as
// a property list of block tables; and the input as an ADC stream.
#include "FuzzImageListing.h"
#include "FuzzSupport.h"
#include "diskimage/UDIFImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    const std::span<const uint8_t> input(data, size);
    if (auto chunks = UDIFImage::chunksOfPropertyList(input, 0, size)) fuzz::keep(chunks->size());
    Bytes expanded(4096);
    fuzz::keep(ADCExpand(input, expanded));
    fuzz::InputFile file(data, size);
    if (!file.ok()) return 0;
    fuzz::listImage(file.path());
    return 0;
}
