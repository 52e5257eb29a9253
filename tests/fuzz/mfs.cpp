// MFS volumes (volume/MFSVolume.h): the volume information, the block map and
// the file directory read from the input as a whole volume, and every fork's
// chain followed. Whatever the bytes say, each extent handed back lies inside
// the volume and no fork is longer than its extents; a chain that loops ends.
#include "FuzzSupport.h"
#include "volume/MFSVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    auto volume = MFSVolume::volumeWithBytes(std::span<const uint8_t>(data, size), size);
    if (!volume) return 0;
    for (const MFSFileEntry& file : volume->files()) {
        for (bool resource : {false, true}) {
            auto extents = volume->forkExtents(file, resource);
            if (!extents) continue;
            uint64_t total = 0;
            for (const MFSExtent& extent : *extents) {
                if (extent.offset > size || extent.length > size - extent.offset) __builtin_trap();
                total += extent.length;
            }
            if (total != (resource ? file.rsrcLength : file.dataLength)) __builtin_trap();
        }
    }
    fuzz::keep(volume->problems().size());
    return 0;
}
