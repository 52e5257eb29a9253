#include "cli/CLIVolumeReader.h"

#include "btree/HFSCatalogNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::cli {
namespace {

CLIListEntry entryOfRecord(const HFSCatalogLeafRecord& record) {
    CLIListEntry entry;
    entry.name = record.name();
    entry.cnid = record.cnid();
    if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(&record)) {
        entry.isFolder = true;
        entry.itemCount = folder->numberOfChildren();
        entry.finderFlags = folder->finderFlags();
        entry.modificationDate = folder->modificationDate();
    } else if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&record)) {
        entry.typeCode = file->typeCode();
        entry.creatorCode = file->creatorCode();
        // Sizes are signed 32-bit fields on disk; a damaged record may say less than zero.
        entry.dataSize = file->dataLogicalSize() < 0 ? 0 : static_cast<uint64_t>(file->dataLogicalSize());
        entry.rsrcSize = file->rsrcLogicalSize() < 0 ? 0 : static_cast<uint64_t>(file->rsrcLogicalSize());
        entry.finderFlags = file->finderFlags();
        entry.isLocked = file->isLocked();
        entry.modificationDate = file->modificationDate();
    }
    return entry;
}

}  // namespace

std::shared_ptr<CLIVolumeReader> CLIVolumeReader::readerWithURL(const std::filesystem::path& url, Error* error) {
    auto image = HFSDiskImage::diskImageWithURL(url, error);
    if (!image) {
        return nullptr;
    }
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
    auto children = root->childrenOfDirectoryWithID(folderID, error);
    if (!children) {
        return std::nullopt;
    }
    for (const auto& child : *children) {
        if (child && child->isFileSystemObject()) {
            entries.push_back(entryOfRecord(*child));
        }
    }
    return entries;
}

}  // namespace hfs::cli
