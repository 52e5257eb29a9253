// Apple partition map entries and the master directory block: every 512-byte
// block decoded, and what decodes encodes back to the same fields.
#include <cstring>

#include "FuzzSupport.h"
#include "codec/HFSSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    for (size_t at = 0; at < size; at += 512) {
        const std::span<const uint8_t> block(data + at, size - at < 512 ? size - at : 512);
        dpme entry{};
        if (HFSSerialization::loadPartitionMap(entry, block)) {
            dpme again{};
            if (!HFSSerialization::loadPartitionMap(again, HFSSerialization::dataFromPartitionMap(entry)) ||
                std::memcmp(&entry, &again, sizeof entry) != 0)
                __builtin_trap();
        }
        HFSMasterDirectoryBlock mdb{};
        if (HFSSerialization::loadMDB(mdb, block)) {
            HFSMasterDirectoryBlock again{};
            if (!HFSSerialization::loadMDB(again, HFSSerialization::dataFromMDB(mdb)) ||
                std::memcmp(&mdb, &again, sizeof mdb) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
