// Driver templates (a Mac-formatted hard disk whose drivers a partitioned
// image copies): the file validated, then what a build makes of one that is
// accepted, checked against the template: each driver moved whole to its own
// place after the new map, each descriptor into the driver it pointed at,
// the new map's entries fitting its 63 blocks and encoding back unchanged.
#include <cstring>

#include "FuzzSupport.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSDiskImageKinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    const std::optional<HFSDriverTemplate> drivers = HFSDriverTemplate::templateWithURL(input.path());
    if (!drivers) return 0;
    const uint64_t fileBlocks = size / kHFSSectorSize;
    const HFSPartitionMapLayout layout = HFSPartitionMapLayout::layoutForTemplate(&*drivers);
    if (drivers->partitions.empty() || layout.driverFirstBlocks.size() != drivers->partitions.size())
        __builtin_trap();
    uint64_t next = kHFSPartitionMapFirstBlock + kHFSPartitionMapBlocks;
    for (size_t p = 0; p < drivers->partitions.size(); ++p) {
        const HFSDriverTemplate::Partition& partition = drivers->partitions[p];
        if (!rangeFits(fileBlocks, partition.firstBlock, partition.entry.partitionBlockCount) ||
            layout.driverFirstBlocks[p] != next)
            __builtin_trap();
        next += partition.entry.partitionBlockCount;
    }
    if (layout.volumeFirstBlock != next) __builtin_trap();

    const uint64_t volumeBlocks = 64;
    const uint64_t diskBlocks = layout.volumeFirstBlock + volumeBlocks + 8;
    const Block0 ddm = layout.driverDescriptorMap(&*drivers, diskBlocks);
    if (ddm.sbDrvrCount > kDriverDescriptorMapEntries) __builtin_trap();
    for (uint16_t d = 0; d < ddm.sbDrvrCount; ++d) {
        // Moved by as much as the first driver that holds it moved.
        const DDMap& before = drivers->block0.sbMap[d];
        const DDMap& after = ddm.sbMap[d];
        bool found = false;
        for (size_t p = 0; p < drivers->partitions.size() && !found; ++p) {
            const HFSDriverTemplate::Partition& partition = drivers->partitions[p];
            if (before.ddBlock < partition.firstBlock ||
                before.ddBlock - partition.firstBlock >= partition.entry.partitionBlockCount)
                continue;
            found = true;
            if (uint64_t{after.ddBlock} != layout.driverFirstBlocks[p] + (before.ddBlock - partition.firstBlock) ||
                after.ddSize != before.ddSize || after.ddType != before.ddType)
                __builtin_trap();
        }
        if (!found) __builtin_trap();
    }
    Block0 ddmAgain{};
    if (!HFSSerialization::loadDriverDescriptorMap(ddmAgain, HFSSerialization::dataFromDriverDescriptorMap(ddm)) ||
        std::memcmp(&ddm, &ddmAgain, sizeof ddm) != 0)
        __builtin_trap();

    const uint8_t name[] = {'F', 'u', 'z', 'z'};
    const std::vector<dpme> entries = layout.partitionMapEntries(&*drivers, volumeBlocks, diskBlocks, name);
    if (entries.size() > kHFSPartitionMapBlocks) __builtin_trap();
    for (const dpme& entry : entries) {
        dpme entryAgain{};
        if (entry.mapBlockCount != entries.size() ||
            !rangeFits(diskBlocks, entry.physicalStartBlock, entry.partitionBlockCount) ||
            !HFSSerialization::loadPartitionMap(entryAgain, HFSSerialization::dataFromPartitionMap(entry)) ||
            std::memcmp(&entry, &entryAgain, sizeof entry) != 0)
            __builtin_trap();
    }
    return 0;
}
