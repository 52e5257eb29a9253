/*
 * Gives access to the volumes of an opened disk image by index and turns their catalog records
 * into list entries. readerWithURL is the way to get a reader and returns one only after the image
 * has opened, so the other methods use image_ without testing it.
 */
#include "cli/CLIVolumeReader.h"

#include "btree/HFSCatalogNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::cli {
namespace {


}  // namespace

std::shared_ptr<CLIVolumeReader> CLIVolumeReader::readerWithURL(const std::filesystem::path& url, Error* error) {
    auto image = HFSDiskImage::diskImageWithURL(url, error);
    if (!image) {
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<CLIVolumeReader> reader(new CLIVolumeReader());
    reader->image_ = std::move(image);
    return reader;
}

size_t CLIVolumeReader::numberOfVolumes() const { return image_->partitions().size(); }

std::string CLIVolumeReader::volumeName(size_t volume) const { return image_->partitions().at(volume)->volumeName(); }

std::optional<std::vector<CLIListEntry>> CLIVolumeReader::childrenOfDirectoryWithID(size_t volume, uint32_t folderID,
                                                                                    Error* error) const {
    auto partition = image_->partitions().at(volume);
    auto root = partition->rootCatalogNode();
    std::vector<CLIListEntry> entries;
    if (!root) {
        return entries;  // a catalog without leaf records holds nothing
    }
    // No value means the folder could not be read; an empty list means it holds nothing. Callers
    // must keep the two apart.
    auto children = root->childrenOfDirectoryWithID(folderID, error);
    if (!children) {
        return std::nullopt;
    }
    for (const auto& child : *children) {
        // Null entries and records that are no file system object are dropped.
        if (child && child->isFileSystemObject()) {
            entries.push_back(HFSVolumeItem::itemForRecord(*child));
        }
    }
    return entries;
}

}  // namespace hfs::cli
