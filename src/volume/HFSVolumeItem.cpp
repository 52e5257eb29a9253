/*
 * Flattens one catalog leaf record into a plain value for listings. The record's runtime type
 * decides which fields are filled, and those of the other kind keep the defaults declared in the
 * struct.
 */
#include "volume/HFSVolumeItem.h"

#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"

namespace hfs {

HFSVolumeItem HFSVolumeItem::itemForRecord(const HFSCatalogLeafRecord& record) {
    HFSVolumeItem item;
    item.name = record.name();
    item.cnid = record.cnid();
    // A record that is neither folder nor file falls through both casts and returns with just its
    // name and cnid set.
    if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(&record)) {
        item.isFolder = true;
        item.itemCount = folder->numberOfChildren();
        item.finderFlags = folder->finderFlags();
        item.modificationDate = folder->modificationDate();
        item.creationDate = folder->creationDate();
        // Zero on disk: never backed up.
        if (folder->folderDescriptor().backupDate != 0) item.backupDate = folder->backupDate();
    } else if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&record)) {
        item.typeCode = file->typeCode();
        item.creatorCode = file->creatorCode();
        // Sizes are signed 32-bit fields on disk; a damaged record may say less than zero.
        item.dataSize = file->dataLogicalSize() < 0 ? 0 : static_cast<uint64_t>(file->dataLogicalSize());
        // Unclamped, a length of -1 would become 18446744073709551615 in the unsigned cast.
        item.rsrcSize = file->rsrcLogicalSize() < 0 ? 0 : static_cast<uint64_t>(file->rsrcLogicalSize());
        item.finderFlags = file->finderFlags();
        item.isLocked = file->isLocked();
        item.modificationDate = file->modificationDate();
        item.creationDate = file->creationDate();
        // The raw field is tested, so a zero leaves the optional empty instead of holding a
        // converted date.
        if (file->fileDescriptor().backupDate != 0) item.backupDate = file->backupDate();
    }
    return item;
}

}  // namespace hfs
