// HFSPartition: the building factory, which sets the defaults of a new volume
// and hands over to the generation driver (src/generator/). Kept apart from the
// reading side so that programs which only read images link without the
// generator.
#include <chrono>

#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// The bitmap of a new volume starts in the sector after the MDB.
constexpr uint16_t kNewVolumeFirstVBMBlock = 3;

HostDate currentHostDate() {
    using namespace std::chrono;
    // 978307200 s: 1970-01-01 to 2001-01-01 (UTC).
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

}  // namespace

std::shared_ptr<HFSPartition> HFSPartition::partitionWithDiskImage(const std::shared_ptr<HFSDiskImage>& image,
                                                                   uint64_t offset, uint64_t length,
                                                                   const std::filesystem::path& sourceURL,
                                                                   Error* error) {
    return partitionWithDiskImage(image, offset, length, sourceURL, HFSBuildOptions{}, error);
}

std::shared_ptr<HFSPartition> HFSPartition::partitionWithDiskImage(const std::shared_ptr<HFSDiskImage>& image,
                                                                   uint64_t offset, uint64_t length,
                                                                   const std::filesystem::path& sourceURL,
                                                                   const HFSBuildOptions& options, Error* error) {
    std::shared_ptr<HFSPartition> partition(new HFSPartition());
    partition->diskImage_ = image;
    partition->offset_ = offset;
    partition->length_ = length;
    partition->buildOptions_ = options;

    // Defaults of a new volume; the building stages set every other MDB field.
    partition->setMdbSig(kHFSSigWord);
    partition->setExtentsNodeSize(kHFSNodeSize);
    partition->setCatalogNodeSize(kHFSNodeSize);
    const HostDate now = currentHostDate();
    partition->setModificationDate(now);
    partition->setCreationDate(now);
    partition->setFirstVBMBlock(kNewVolumeFirstVBMBlock);

    if (!partition->generateFromURL(sourceURL, error)) {
        return nullptr;
    }
    return partition;
}

}  // namespace hfs
