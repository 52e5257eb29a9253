// DiskCopy 4.2 images: the 84-byte header decoded and encoded back to the
// same fields, and an image that has one opened through the disk-image reader
// (its size and checksum judged) and listed completely. Inputs without the
// header take the partition-map and bare-volume paths of image_list.
#include <cstring>

#include "FuzzImageListing.h"
#include "FuzzSupport.h"
#include "codec/HFSSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    DiskCopy42Header header{};
    if (!HFSSerialization::loadDiskCopyHeader(header, std::span<const uint8_t>(data, size))) return 0;
    DiskCopy42Header again{};
    if (!HFSSerialization::loadDiskCopyHeader(again, HFSSerialization::dataFromDiskCopyHeader(header)) ||
        std::memcmp(&header, &again, sizeof header) != 0)
        __builtin_trap();
    fuzz::keep(HFSSerialization::diskCopyChecksum(std::span<const uint8_t>(data, size).subspan(kDiskCopy42HeaderSize)));
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    fuzz::listImage(input.path());
    return 0;
}
