// The partition map of a new hard-disk image, and the driver template it may
// copy drivers from.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "codec/HFSSerialization.h"
#include "diskimage/HFSDiskImageKinds.h"
#include "support/FileHandle.h"

namespace hfs {
namespace {

// Reads the drivers out of an existing hard-disk image and works out the block numbers and
// structures of a new disk that carries them. templateWithURL checks the source and collects its
// driver partitions, layoutForTemplate gives each one a new place, and driverDescriptorMap and
// partitionMapEntries describe the result. The last two pair partitions with driverFirstBlocks by
// index, so they need the template the layout was made from. A null template gives a disk without
// drivers. The new disk itself is not written here.
constexpr char kMapType[] = "Apple_partition_map";
constexpr char kHFSType[] = "Apple_HFS";
constexpr char kFreeType[] = "Apple_Free";
constexpr std::string_view kDriverTypePrefix = "Apple_Driver";
constexpr char kPatchesType[] = "Apple_Patches";

// A field filled to all 32 characters has no terminating zero, so the search for one stops at the
// field's size.
std::string_view fieldText(const char (&field)[32]) {
    return std::string_view(field, strnlen(field, sizeof field));
}

// Driver types match by prefix, so a longer name such as "Apple_Driver43" counts too, while the
// patches type must match whole.
bool isDriverPartition(const dpme& entry) {
    const std::string_view type = fieldText(entry.partitionType);
    return type.substr(0, kDriverTypePrefix.size()) == kDriverTypePrefix || type == kPatchesType;
}

// Clears the field first so no old bytes follow a shorter text, and copies at most 31 bytes so the
// last one stays zero. A name of 40 bytes keeps its first 31.
void setField(char (&field)[32], std::span<const uint8_t> text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

void setField(char (&field)[32], std::string_view text) {
    setField(field, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// mapBlockCount stays zero here, because the number of entries is known only once
// partitionMapEntries has gathered them all. The block numbers are cut to 32 bits, which hold any
// disk up to kHFSLargestPartitionedDiskBytes.
dpme newEntry(uint64_t firstBlock, uint64_t blocks, std::string_view name, std::string_view type, uint32_t status) {
    dpme entry{};
    entry.signature = kHFSPartitionMapSignature;
    entry.physicalStartBlock = static_cast<uint32_t>(firstBlock);
    entry.partitionBlockCount = static_cast<uint32_t>(blocks);
    setField(entry.partitionName, name);
    setField(entry.partitionType, type);
    // The whole partition holds data: a file system, or the map itself.
    entry.logicalDataStart = 0;
    entry.dataBlockCount = static_cast<uint32_t>(blocks);
    entry.partitionStatus = status;
    return entry;
}

// Reads one 512-byte block of the template, or fewer bytes at its end.
Bytes readBlock(FileHandle& file, uint64_t block) {
    file.seekToFileOffset(block * kHFSSectorSize);
    return file.readDataOfLength(kHFSSectorSize);
}

// The key carries a %@ that the path fills. Returns false so that a check can report and leave in
// one statement.
bool templateFailure(Error* error, std::string_view key, const std::filesystem::path& url) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, url.string());
    return false;
}

// result.url must be set beforehand, as the messages name it. When this returns false, result may
// be partly filled, and templateWithURL drops it.
bool readTemplate(HFSDriverTemplate& result, FileHandle& file, Error* error) {
    const std::filesystem::path& url = result.url;
    const uint64_t fileBlocks = file.seekToEndOfFile() / kHFSSectorSize;
    if (!HFSSerialization::loadDriverDescriptorMap(result.block0, readBlock(file, 0)))
        return templateFailure(error, "DRIVER_TEMPLATE_NO_DDM %@", url);
    // Every offset here and in the later copying is counted in 512-byte blocks, so a template with
    // another block size would be read at the wrong places.
    if (result.block0.sbBlkSize != kHFSSectorSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_BLOCK_SIZE %@ %@", url.string(),
                        result.block0.sbBlkSize);
        return false;
    }
    dpme first{};
    if (!HFSSerialization::loadPartitionMap(first, readBlock(file, kHFSPartitionMapFirstBlock)))
        return templateFailure(error, "DRIVER_TEMPLATE_NO_MAP %@", url);
    // The entry count must fit the file and, when entry 1 describes the map, the map.
    const uint64_t count = first.mapBlockCount;
    const bool firstIsMap = fieldText(first.partitionType) == kMapType;
    // Block 0 is the descriptor map, so a file of 100 blocks has room for 99 entries at most. When
    // entry 1 is not the map's own, only the file's length limits the count.
    if (count == 0 || count > fileBlocks - 1 || (firstIsMap && count > first.partitionBlockCount)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_BAD_MAP %@ %@", url.string(),
                        count);
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        dpme entry{};
        const bool loaded = HFSSerialization::loadPartitionMap(entry, readBlock(file, kHFSPartitionMapFirstBlock + i));
        // Each entry repeats the number of entries in the map, so one that disagrees with the
        // first is refused, even if it is not a driver. The error numbers entries from 1.
        if (!loaded || entry.mapBlockCount != count) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_BAD_ENTRY %@ %@", url.string(),
                            i + 1);
            return false;
        }
        if (!isDriverPartition(entry)) continue;
        // A driver must have blocks, end within the file and start after the map. With 5 entries
        // the map uses blocks 1 to 5, so the first block a driver can have is 6.
        if (entry.partitionBlockCount == 0 ||
            !rangeFits(fileBlocks, entry.physicalStartBlock, entry.partitionBlockCount) ||
            entry.physicalStartBlock <= count) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_BAD_ENTRY %@ %@", url.string(),
                            i + 1);
            return false;
        }
        // firstBlock remembers the place in the template, which is still needed to find the
        // driver's blocks and to move its descriptors once the new map's entry names another
        // place.
        result.partitions.push_back({entry, entry.physicalStartBlock});
    }
    if (result.partitions.empty()) return templateFailure(error, "DRIVER_TEMPLATE_NO_DRIVER %@", url);
    // The new map holds them with its own entry, the volume's and a free one in its 63 blocks.
    if (result.partitions.size() > kHFSPartitionMapBlocks - 3) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_BAD_MAP %@ %@", url.string(),
                        count);
        return false;
    }
    // Each descriptor must point at a driver that is copied, or the new disk's would point at nothing.
    const uint16_t descriptors = result.block0.sbDrvrCount;
    for (uint16_t d = 0; d < descriptors; ++d) {
        // The index is tested first, so a driver count larger than the descriptor table fails here
        // instead of reading past sbMap.
        const bool inside =
            d < kDriverDescriptorMapEntries &&
            std::any_of(result.partitions.begin(), result.partitions.end(), [&](const HFSDriverTemplate::Partition& p) {
                const DDMap& map = result.block0.sbMap[d];
                // The start is compared before the subtraction, which would wrap for a descriptor
                // below the partition. For a partition of 32 blocks at 64, a driver at block 70
                // with 10 blocks fits (6 + 10 is 16), while one with 30 does not (36).
                return map.ddBlock >= p.firstBlock &&
                       rangeFits(p.entry.partitionBlockCount, map.ddBlock - p.firstBlock, map.ddSize);
            });
        if (!inside) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "DRIVER_TEMPLATE_BAD_DESCRIPTOR %@ %@",
                            url.string(), d + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<HFSDriverTemplate> HFSDriverTemplate::templateWithURL(const std::filesystem::path& url, Error* error) {
    auto file = FileHandle::fileHandleForReading(url, error);
    if (!file) return std::nullopt;
    HFSDriverTemplate result;
    // Kept with the result because HFSWritePartitionMap opens the same file later to copy the
    // driver blocks.
    result.url = url;
    try {
        if (!readTemplate(result, *file, error)) return std::nullopt;
    } catch (const FileHandleException& e) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "%@: %@", e.name(), e.reason());
        return std::nullopt;
    }
    return result;
}

HFSPartitionMapLayout HFSPartitionMapLayout::layoutForTemplate(const HFSDriverTemplate* driverTemplate) {
    HFSPartitionMapLayout layout;
    // The first block after the map is 1 + 63 = 64. Drivers are then packed without gaps: two of
    // 32 and 54 blocks go to 64 and 96, and the volume starts at 150.
    uint64_t next = kHFSPartitionMapFirstBlock + kHFSPartitionMapBlocks;
    if (driverTemplate != nullptr) {
        for (const auto& partition : driverTemplate->partitions) {
            layout.driverFirstBlocks.push_back(next);
            next += partition.entry.partitionBlockCount;
        }
    }
    layout.volumeFirstBlock = next;
    return layout;
}

Block0 HFSPartitionMapLayout::driverDescriptorMap(const HFSDriverTemplate* driverTemplate,
                                                  uint64_t diskBlocks) const {
    Block0 block0{};
    block0.sbSig = kDriverDescriptorMapSignature;
    block0.sbBlkSize = static_cast<uint16_t>(kHFSSectorSize);
    block0.sbBlkCount = static_cast<uint32_t>(diskBlocks);
    if (driverTemplate == nullptr) return block0;
    // The device fields describe what the drivers were installed for: kept.
    const Block0& source = driverTemplate->block0;
    block0.sbDevType = source.sbDevType;
    block0.sbDevId = source.sbDevId;
    block0.sbData = source.sbData;
    block0.sbDrvrCount = source.sbDrvrCount;
    // Bounded by the table as well as by the count, so a block0 that did not come through
    // templateWithURL cannot index past sbMap.
    for (uint16_t d = 0; d < source.sbDrvrCount && d < kDriverDescriptorMapEntries; ++d) {
        block0.sbMap[d] = source.sbMap[d];
        for (size_t p = 0; p < driverTemplate->partitions.size(); ++p) {
            const auto& partition = driverTemplate->partitions[p];
            // Wraps when the descriptor lies before the partition, so the test below compares the
            // start before it trusts the offset. A driver at block 106 in a partition at 100 has
            // offset 6, and moves to 70 when the partition moves to 64.
            const uint64_t offset = source.sbMap[d].ddBlock - partition.firstBlock;
            if (source.sbMap[d].ddBlock >= partition.firstBlock && offset < partition.entry.partitionBlockCount) {
                block0.sbMap[d].ddBlock = static_cast<uint32_t>(driverFirstBlocks[p] + offset);
                break;
            }
        }
    }
    return block0;
}

std::vector<dpme> HFSPartitionMapLayout::partitionMapEntries(const HFSDriverTemplate* driverTemplate,
                                                             uint64_t volumeBlocks, uint64_t diskBlocks,
                                                             std::span<const uint8_t> volumeName) const {
    constexpr uint32_t kInUseStatus =
        kPartitionStatusValid | kPartitionStatusAllocated | kPartitionStatusReadable | kPartitionStatusWritable;
    std::vector<dpme> entries;
    entries.push_back(newEntry(kHFSPartitionMapFirstBlock, kHFSPartitionMapBlocks, "Apple", kMapType, kInUseStatus));
    if (driverTemplate != nullptr) {
        for (size_t p = 0; p < driverTemplate->partitions.size(); ++p) {
            // A copy, so the template keeps its own numbers. The driver's name, type, status and
            // remaining fields carry over; only its place, and the entry count set at the end, are
            // changed.
            dpme entry = driverTemplate->partitions[p].entry;
            entry.physicalStartBlock = static_cast<uint32_t>(driverFirstBlocks[p]);
            entries.push_back(entry);
        }
    }
    dpme volume = newEntry(volumeFirstBlock, volumeBlocks, "", kHFSType, kInUseStatus | kPartitionStatusAutomount);
    // Set apart from newEntry, which takes its name as text, while the volume's name comes as Mac
    // OS Roman bytes.
    setField(volume.partitionName, volumeName);
    entries.push_back(volume);
    const uint64_t end = volumeFirstBlock + volumeBlocks;
    // A volume of 1000 blocks at 150 ends at 1150, so a disk of 1200 blocks gets a free entry of
    // 50. When the volume reaches the disk's end there is no such entry.
    if (diskBlocks > end) entries.push_back(newEntry(end, diskBlocks - end, "Extra", kFreeType, 0));
    // Done last, when the number of entries is final. This also replaces the count that the driver
    // entries brought from the template's map.
    for (dpme& entry : entries) entry.mapBlockCount = static_cast<uint32_t>(entries.size());
    return entries;
}

}  // namespace hfs
