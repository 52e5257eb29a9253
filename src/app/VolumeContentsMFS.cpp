// The contents of an MFS floppy (volume/MFSVolume.h): one volume row, its
// files below it flat. MFS has no folders on disk (the Finder keeps them in
// its own file, and a file's fdFldr only names one of them), so every file
// is read with the directory when the image opens and nothing is fetched later.
#include "app/BuildJob.h"
#include "app/VolumeContents.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSNameMapping.h"
#include "support/QWTextTable.h"
#include "volume/MFSVolume.h"

namespace hfs {
namespace {

ContentsEntry entryOfFile(const MFSFileEntry& file) {
    ContentsEntry entry;
    entry.name = HFSHostNameForMacRoman(file.name);
    entry.cnid = file.fileNumber;
    entry.typeCode = file.type;
    entry.creatorCode = file.creator;
    entry.dataSize = file.dataLength;
    entry.rsrcSize = file.rsrcLength;
    entry.finderFlags = file.finderFlags;
    entry.isLocked = file.isLocked();
    entry.creationDate = HFSSerialization::cocoaDateFromHFSDate(file.created);
    entry.modificationDate = HFSSerialization::cocoaDateFromHFSDate(file.modified);
    return entry;
}

}  // namespace

bool VolumeContentsModel::openMFSImage(const std::filesystem::path& url, Error* error) {
    const std::optional<MFSVolume::Location> location = MFSVolume::locateInImage(url);
    if (!location) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_DAMAGED %@", QWLocalizedText("MFS_NO_SIGNATURE"));
        return false;
    }
    std::shared_ptr<MFSVolume> volume = MFSVolume::volumeWithImage(url, *location, error);
    if (!volume) return false;
    beginResetModel();
    const MFSVolumeInfo& info = volume->info();
    ContentsVolumeFacts facts;
    facts.offset = location->offset;
    facts.size = uint64_t{info.drNmAlBlks} * info.drAlBlkSiz;
    facts.freeBytes = uint64_t{info.drFreeBks} * info.drAlBlkSiz;
    facts.isDiskCopy = location->isDiskCopy;
    facts.isMFS = true;
    facts.number = 1;
    volumeFacts_.push_back(facts);
    layoutText_ = location->isDiskCopy ? tr("a DiskCopy 4.2 image") : QString();
    auto root = std::make_unique<Node>();
    root->entry.isVolume = true;
    root->entry.isFolder = true;
    root->entry.name = HFSHostNameForMacRoman(info.name);
    root->entry.creationDate = HFSSerialization::cocoaDateFromHFSDate(info.drCrDate);
    root->entry.itemCount = volume->files().size();
    root->fetched = true;
    for (const MFSFileEntry& file : volume->files()) {
        auto child = std::make_unique<Node>();
        child->parent = root.get();
        child->row = static_cast<int>(root->children.size());
        child->entry = entryOfFile(file);
        root->children.push_back(std::move(child));
    }
    volumes_.push_back(std::move(root));
    // An entry the directory could not read is said above the tree.
    if (!volume->problems().empty()) {
        lastProblem_ = QString::fromStdString(QWLocalizedText("APP_CONTENTS_UNREADABLE %@", volume->problems().front()));
    }
    endResetModel();
    return true;
}

}  // namespace hfs
