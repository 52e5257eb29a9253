// Telling what an image file is and finding its HFS volumes, both ways the
// programs ask: the layout the checker and the command line read
// (HFSImageLayoutOfFile) and the volumes the reading side opens
// (HFSDiskImage). Whatever the bytes say, every volume found lies inside the
// file or the disk it decodes to (the reading side's start inside it: a cut
// image keeps its length) and is not empty, the layout has volumes or a problem and not both, and no
// more volumes are found than the file has sectors.
#include <algorithm>

#include "FuzzSupport.h"
#include "check/HFSImageChecking.h"
#include "codec/HFSDiskStructures.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace {

bool inside(uint64_t fileLength, uint64_t offset, uint64_t length) {
    return offset <= fileLength && length <= fileLength - offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    const uint64_t sectors = size / 512 + 1;

    const HFSImageLayout layout = HFSImageLayoutOfFile(input.path());
    if (layout.problem.has_value() == !layout.volumes.empty()) __builtin_trap();
    if (layout.volumes.size() > sectors) __builtin_trap();
    for (const HFSImageVolume& volume : layout.volumes) {
        // An Apple_HFS entry of no blocks is skipped with a notice, never an
        // empty volume (regressions/volume_finding/map-entry-of-no-blocks.img).
        if (volume.length == 0) __builtin_trap();
        // A compressed image's volumes lie in its decoded disk (as long as the
        // layout's fileSize), which may be longer than the file.
        if (!inside(volume.inDecodedDisk ? layout.fileSize : size, volume.offset, volume.length)) __builtin_trap();
        if (volume.isDiskCopy && !volume.isPartition) __builtin_trap();
        fuzz::keep(volume.name.size());
    }

    auto image = HFSDiskImage::diskImageWithURL(input.path());
    if (!image) return 0;
    if (image->partitions().size() > sectors) __builtin_trap();
    for (const auto& partition : image->partitions()) {
        // A cut image keeps the length its map or MDB says (the salvage reads what is there).
        if (!partition || partition->offset() > std::max<uint64_t>(size, layout.fileSize) || partition->length() == 0)
            __builtin_trap();
        fuzz::keep(partition->volumeName().size());
    }
    (void)image->shortVolumeNotices();
    return 0;
}
