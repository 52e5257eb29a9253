// The MFS kind of volume source: the files of an MFS volume (volume/MFSVolume.h)
// in the root folder of a new HFS volume. MFS keeps no folders on disk, so
// the copy is flat, as the volume is; the files are named and numbered as the
// scan names and numbers host items (an MFS name may be 255 bytes long, an
// HFS name 31), with their codes, Finder flags, location, lock and dates,
// and both forks read chain by chain from the image.
#include "generator/HFSItemSource.h"
#include "generator/HFSNameMapping.h"
#include "codec/HFSSerialization.h"
#include "support/QWFileInfo.h"
#include "volume/MFSVolume.h"

namespace hfs {
namespace {

// An item of an MFS volume has no host status: its dates come from its entry.
const struct statx kNoStatus {};

class MFSItemSource final : public HFSItemSource {
public:
    MFSItemSource(std::filesystem::path image, MFSVolume::Location location, std::shared_ptr<MFSVolume> volume,
                  std::shared_ptr<HostSharedFile> file)
        : image_(std::move(image)), location_(location), volume_(std::move(volume)), file_(std::move(file)) {}

    std::optional<HostItem> rootItem(Error*) override {
        HostItem root;
        root.type = HostItem::Type::Folder;
        root.name = HFSHostNameForMacRoman(volume_->info().name);
        if (root.name.empty()) root.name = image_.stem().string();
        root.url = image_;
        root.info = QWFileInfo::fileInfoWithStatx(kNoStatus);
        root.info->setCreationDate(HFSSerialization::cocoaDateFromHFSDate(volume_->info().drCrDate));
        root.info->setModificationDate(HFSSerialization::cocoaDateFromHFSDate(volume_->info().drCrDate));
        root.info->setBackupDate(HFSSerialization::cocoaDateFromHFSDate(volume_->info().drLsBkUp));
        return root;
    }

    bool itemsInFolder(uint32_t, const std::string&, std::vector<HostUnreadableItem>& unreadable,
                       std::vector<HostLeftOutItem>*, const std::function<bool(HostItem&&)>& visit,
                       Error*) override {
        for (const std::string& problem : volume_->problems()) unreadable.push_back({image_, problem});
        for (const MFSFileEntry& file : volume_->files()) {
            HostItem item;
            item.type = HostItem::Type::File;
            item.name = HFSHostNameForMacRoman(file.name);
            item.url = image_ / item.name;
            Error problem;
            auto data = volume_->forkExtents(file, false, &problem);
            auto rsrc = data ? volume_->forkExtents(file, true, &problem) : std::nullopt;
            if (!data || !rsrc) {
                unreadable.push_back({item.url, problem.description});
                continue;
            }
            setFork(item.dataFork, *data, file.dataLength);
            setFork(item.resourceFork, *rsrc, file.rsrcLength);
            item.info = QWFileInfo::fileInfoWithStatx(kNoStatus);
            QWFileInfo& info = *item.info;
            info.setTypeCode(file.type);
            info.setCreatorCode(file.creator);
            info.setFinderFlags(file.finderFlags);
            info.setLocation({static_cast<uint16_t>(file.locationV), static_cast<uint16_t>(file.locationH)});
            info.setFinderFolder(file.folder);
            info.setImmutable(file.isLocked());
            info.setLogicalSizeOfDataFork(file.dataLength);
            info.setLogicalSizeOfResourceFork(file.rsrcLength);
            info.setCreationDate(HFSSerialization::cocoaDateFromHFSDate(file.created));
            info.setModificationDate(HFSSerialization::cocoaDateFromHFSDate(file.modified));
            if (!visit(std::move(item))) return false;
        }
        return true;
    }

private:
    void setFork(HostForkSource& fork, const std::vector<MFSExtent>& extents, uint64_t length) const {
        if (length == 0) return;
        fork.kind = HostForkSource::Kind::FileRanges;
        fork.length = length;
        for (const MFSExtent& extent : extents) fork.ranges.push_back({location_.offset + extent.offset, extent.length});
        fork.sharedFile = file_;
    }

    std::filesystem::path image_;
    MFSVolume::Location location_;
    std::shared_ptr<MFSVolume> volume_;
    std::shared_ptr<HostSharedFile> file_;
};

}  // namespace

bool HFSIsMFSImage(const std::filesystem::path& url) {
    std::error_code ec;
    return std::filesystem::is_regular_file(url, ec) && MFSVolume::locateInImage(url).has_value();
}

std::unique_ptr<HFSItemSource> HFSMFSItemSource(const std::filesystem::path& image, Error* error) {
    auto location = MFSVolume::locateInImage(image);
    if (!location) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_DAMAGED %@", QWLocalizedText("MFS_NO_SIGNATURE"));
        return nullptr;
    }
    auto volume = MFSVolume::volumeWithImage(image, *location, error);
    if (!volume) return nullptr;
    auto file = HostSharedFile::open(image, error);
    if (!file) return nullptr;
    return std::make_unique<MFSItemSource>(image, *location, std::move(volume), std::move(file));
}

}  // namespace hfs
