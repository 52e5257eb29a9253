/*
 * Opens an image and reads its folders through one HFSCatalogSalvage per partition. A volume
 * number is an index into both the image's partitions and `salvage_`, which are filled in the same
 * order and not changed afterwards; numbers past the end throw std::out_of_range.
 */
#include "cli/CLIVolumeReader.h"

#include "btree/HFSCatalogSalvage.h"
#include "cli/CLIImageVolumes.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::cli {

std::shared_ptr<CLIVolumeReader> CLIVolumeReader::readerWithURL(const std::filesystem::path& url, Error* error) {
    auto image = HFSDiskImage::diskImageWithURL(url, imageFindOptions(), error);
    if (!image) {
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<CLIVolumeReader> reader(new CLIVolumeReader());
    for (const auto& partition : image->partitions()) {
        reader->salvage_.push_back(std::make_unique<HFSCatalogSalvage>(partition));
    }
    reader->image_ = std::move(image);
    return reader;
}

// Defined here, where HFSCatalogSalvage is a complete type, as deleting through the unique_ptrs
// requires.
CLIVolumeReader::~CLIVolumeReader() = default;

size_t CLIVolumeReader::numberOfVolumes() const { return image_->partitions().size(); }

std::string CLIVolumeReader::volumeName(size_t volume) const { return image_->partitions().at(volume)->volumeName(); }

std::vector<std::string> CLIVolumeReader::notices() const { return image_->shortVolumeNotices(); }

std::vector<CLIListEntry> CLIVolumeReader::childrenOfDirectoryWithID(size_t volume, uint32_t folderID,
                                                                     std::vector<CLIListMiss>& missed) const {
    HFSCatalogSalvage& salvage = *salvage_.at(volume);
    std::vector<HFSCatalogMiss> misses;
    std::vector<CLIListEntry> entries;
    for (const auto& child : salvage.childrenOfDirectoryWithID(folderID, &misses)) {
        entries.push_back(HFSVolumeItem::itemForRecord(*child));
    }
    for (const auto& miss : misses) missed.push_back({miss.name, miss.why});
    // Lost catalog nodes belong to no known folder, so they are reported with an empty name, after
    // the misses that do have one.
    for (const auto& lost : salvage.takeLostNodes()) missed.push_back({"", QWErrorText(lost)});
    return entries;
}

}  // namespace hfs::cli
