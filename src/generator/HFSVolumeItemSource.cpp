// The volume kind of item source: the HFS volume of a disk image, its items
// keeping their catalog IDs (HFSItemSource.h).
//
// The catalog is walked once when the source opens, breadth first from the
// root folder through HFSCatalogSalvage, which lists a damaged catalog as far
// as it can be read: that walk makes the table of every item in CNID order
// that the scan needs before it starts. Each folder is listed again when the
// scan reaches it, and only the items of the table are handed out, so that
// the valence the table counted is the number of entries the copy holds.
//
// A file whose fork extents cannot be resolved (a missing overflow record, a
// block past the volume, a logical length beyond its blocks or beyond the
// image) is unreadable: it goes to the list the build reports, and is not in
// the table. Two records claiming one CNID, or a folder met twice, keep the
// first and report the second.
//
// The image is the bytes the volume's offsets count in: for a UDIF, NDIF or
// BinHex image its decoded disk (HFSImageVolumes.h), which the forks are
// read through as well.
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include "btree/HFSCatalogSalvage.h"
#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSImageVolumes.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSNameMapping.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "support/QWFileInfo.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint64_t kBootBlocksSize = 1024;
// The first catalog ID of an item other than the root folder (hfsutils and
// the Mac's own format give 16 to the first; IDs 3 to 15 are the special files').
constexpr uint32_t kFirstItemID = 16;
// An item of a volume has no host status: its dates come from its record.
const struct statx kNoStatus {};

std::span<const uint8_t> nameBytes(const HFSCatalogKey& key) {
    const size_t length = std::min<size_t>(key.nodeName[0], kHFSMaxNameLength);
    return {key.nodeName + 1, length};
}

class VolumeItemSource final : public HFSItemSource {
public:
    // `decoded`: the decoded disk of a compressed or encoded image, opened for
    // the forks alone (null when the volume's offsets are in the file itself).
    VolumeItemSource(std::filesystem::path image, std::shared_ptr<HFSDiskImage> disk,
                     std::shared_ptr<HFSPartition> partition, std::shared_ptr<FileHandle> decoded)
        : image_(std::move(image)),
          decoded_(std::move(decoded)),
          disk_(std::move(disk)),
          partition_(std::move(partition)),
          salvage_(std::make_unique<HFSCatalogSalvage>(partition_)) {}

    bool open(std::vector<HostUnreadableItem>& unreadable, Error* error) {
        if (!openForks(error)) return false;
        volume_.mdb = partition_->masterDirectoryBlock();
        try {
            FileHandle& handle = *disk_->fileHandle();
            handle.seekToFileOffset(partition_->offset());
            volume_.bootBlocks = handle.readDataOfLength(kBootBlocksSize);
        } catch (const FileHandleException& e) {
            QWGenerateFileHandleError(error, e);
            return false;
        }
        volume_.bootBlocks.resize(kBootBlocksSize, 0);
        walk(unreadable);
        if (entries_.empty() || entries_.front().cnid != kHFSRootFolderID) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_NO_VOLUME", image_.string(),
                            QWLocalizedText("SOURCE_IMAGE_NO_ROOT"));
            return false;
        }
        return true;
    }

    std::optional<HostItem> rootItem(Error* error) override {
        std::optional<HostItem> root;
        std::vector<HostUnreadableItem> ignored;
        const bool listed = listRecords(kHFSRootParentID, ignored, [&](HostItem&& item) {
            if (!root && item.catalog->cnid == kHFSRootFolderID) root = std::move(item);
            return true;
        });
        if (!listed || !root) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_NO_VOLUME", image_.string(),
                            QWLocalizedText("SOURCE_IMAGE_NO_ROOT"));
            return std::nullopt;
        }
        return root;
    }

    bool itemsInFolder(uint32_t cnid, const std::string&, std::vector<HostUnreadableItem>& unreadable,
                       std::vector<HostLeftOutItem>*, const std::function<bool(HostItem&&)>& visit,
                       Error*) override {
        return listRecords(cnid, unreadable, visit);
    }

    const std::vector<HFSSourceCatalogEntry>* catalogEntries() const override { return &entries_; }
    // The forks are read through their byte ranges and the shared opening alone.
    void listingsDone() override {
        salvage_.reset();
        partition_.reset();
        disk_.reset();
    }
    const HFSSourceVolume* volume() const override { return &volume_; }

private:
    // What the forks' byte ranges are read from: the image file by position
    // (its bytes as they stand), or its decoded disk, in which the partition's
    // offset and the allocation blocks count. The decoded disk is an opening
    // of its own, not the one the catalog is read through: the copier reads
    // it on its own thread, and the reading side's opening goes with the listings.
    bool openForks(Error* error) {
        try {
            file_ = decoded_ ? HostSharedFile::decoded(std::move(decoded_), image_)
                             : HostSharedFile::open(image_, error);
        } catch (const FileHandleException& e) {
            QWGenerateFileHandleError(error, e);
            return false;
        }
        if (!file_) return false;
        imageLength_ = file_->size();
        return true;
    }

    const HFSSourceCatalogEntry* entry(uint32_t cnid) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), cnid,
                                   [](const HFSSourceCatalogEntry& e, uint32_t wanted) { return e.cnid < wanted; });
        return it != entries_.end() && it->cnid == cnid ? &*it : nullptr;
    }

    std::string folderPath(uint32_t cnid) const {
        const HFSSourceCatalogEntry* folder = entry(cnid);
        return folder ? folder->path : image_.string();
    }

    // The byte ranges of one fork in the image, extent by extent; nothing
    // (with the reason) when its extents do not hold its logical length.
    std::optional<std::vector<HostByteRange>> forkRanges(const HFSCatalogFile& file, HFSForkType fork,
                                                         std::string& why) const {
        const bool isData = fork == HFSForkType::Data;
        const int64_t logical = isData ? file.dataLogicalSize : file.rsrcLogicalSize;
        const int64_t physical = isData ? file.dataPhysicalSize : file.rsrcPhysicalSize;
        std::vector<HostByteRange> ranges;
        if (logical == 0) return ranges;
        if (logical < 0 || physical < logical) {
            why = QWLocalizedText("FORK_EXTENTS_DAMAGED", file.fileID);
            return std::nullopt;
        }
        Error error;
        auto extents = partition_->extentsOfFork(file.fileID, fork, isData ? file.dataExtents : file.rsrcExtents,
                                                 static_cast<uint64_t>(physical), &error);
        if (!extents) {
            why = error.description;
            return std::nullopt;
        }
        const uint64_t blockSize = partition_->allocationBlockSize();
        const uint64_t areaStart = partition_->offset() + uint64_t{partition_->firstAllocationBlock()} * kHFSSectorSize;
        uint64_t remaining = static_cast<uint64_t>(logical);
        for (const HFSExtentDescriptor& extent : *extents) {
            if (remaining == 0) break;
            const uint64_t length = std::min<uint64_t>(remaining, uint64_t{extent.blockCount} * blockSize);
            const uint64_t offset = areaStart + uint64_t{extent.startBlock} * blockSize;
            if (offset + length > imageLength_) {
                why = QWLocalizedText("FORK_PAST_IMAGE_END %@ %@ %@", isData ? "data" : "resource", file.fileID,
                                      HFSFormatByteCount(imageLength_));
                return std::nullopt;
            }
            ranges.push_back({offset, length});
            remaining -= length;
        }
        return ranges;
    }

    // The host item of one folder or file record of folder `parentPath`;
    // nothing (with the reason) for a file whose forks cannot be read.
    std::optional<HostItem> itemForRecord(const HFSCatalogLeafRecord& record, const std::string& parentPath,
                                          std::string& why) const {
        auto catalog = std::make_shared<HostItemCatalogEntry>();
        const auto bytes = nameBytes(record.key());
        catalog->hfsName.assign(bytes.begin(), bytes.end());
        catalog->cnid = record.cnid();
        HostItem item;
        item.name = HFSHostNameForMacRoman(catalog->hfsName);
        item.url = parentPath + "/" + item.name;
        item.info = QWFileInfo::fileInfoWithStatx(kNoStatus);
        QWFileInfo& info = *item.info;
        uint32_t created = 0, modified = 0, backedUp = 0;
        if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(&record)) {
            catalog->isFolder = true;
            catalog->folder = folder->folderDescriptor();
            item.type = HostItem::Type::Folder;
            info.setFinderFlags(catalog->folder.userInfo.frFlags);
            created = catalog->folder.createDate, modified = catalog->folder.modifyDate;
            backedUp = catalog->folder.backupDate;
        } else if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&record)) {
            catalog->file = file->fileDescriptor();
            const HFSCatalogFile& body = catalog->file;
            auto data = forkRanges(body, HFSForkType::Data, why);
            auto rsrc = data ? forkRanges(body, HFSForkType::Resource, why) : std::nullopt;
            if (!data || !rsrc) return std::nullopt;
            item.type = HostItem::Type::File;
            setFork(item.dataFork, std::move(*data), static_cast<uint32_t>(body.dataLogicalSize));
            setFork(item.resourceFork, std::move(*rsrc), static_cast<uint32_t>(body.rsrcLogicalSize));
            info.setTypeCode(body.userInfo.fdType);
            info.setCreatorCode(body.userInfo.fdCreator);
            info.setFinderFlags(body.userInfo.fdFlags);
            info.setImmutable((body.flags & kHFSFileLockedMask) != 0);
            info.setLogicalSizeOfDataFork(body.dataLogicalSize);
            info.setLogicalSizeOfResourceFork(body.rsrcLogicalSize);
            created = body.createDate, modified = body.modifyDate, backedUp = body.backupDate;
        } else {
            return std::nullopt;
        }
        info.setCreationDate(HFSSerialization::cocoaDateFromHFSDate(created));
        info.setModificationDate(HFSSerialization::cocoaDateFromHFSDate(modified));
        info.setBackupDate(HFSSerialization::cocoaDateFromHFSDate(backedUp));
        item.catalog = std::move(catalog);
        return item;
    }

    void setFork(HostForkSource& fork, std::vector<HostByteRange> ranges, uint32_t length) const {
        if (length == 0) return;
        fork.kind = HostForkSource::Kind::FileRanges;
        fork.length = length;
        fork.ranges = std::move(ranges);
        fork.sharedFile = file_;
    }

    // The items of folder `cnid` that the table holds (all of them while the
    // table is being made), each handed to `visit`.
    bool listRecords(uint32_t cnid, std::vector<HostUnreadableItem>& unreadable,
                     const std::function<bool(HostItem&&)>& visit) {
        const std::string parentPath = cnid == kHFSRootParentID ? image_.string() : folderPath(cnid);
        std::vector<HFSCatalogMiss> missed;
        if (!salvage_) return false;
        HFSCatalogLeafRecordList records = salvage_->childrenOfDirectoryWithID(cnid, &missed);
        // What the catalog does not let be read is told by the walk, once.
        if (building_)
            for (const HFSCatalogMiss& miss : missed) unreadable.push_back({parentPath + "/" + miss.name, miss.why});
        for (const auto& record : records) {
            if (!record || !record->isFileSystemObject()) continue;
            if (!building_) {
                // The very record the table holds: its ID, its folder and its name.
                const HFSSourceCatalogEntry* kept = entry(record->cnid());
                const auto name = nameBytes(record->key());
                if (!kept || kept->parentID != cnid || !std::equal(name.begin(), name.end(), kept->name.begin(),
                                                                    kept->name.end()))
                    continue;
            }
            std::string why;
            std::optional<HostItem> item = itemForRecord(*record, parentPath, why);
            if (!item) {
                unreadable.push_back({parentPath + "/" + HFSHostNameForMacRoman(nameBytes(record->key())), why});
                continue;
            }
            if (!visit(std::move(*item))) return false;
        }
        return true;
    }

    // The table of every item, breadth first from the root folder.
    void walk(std::vector<HostUnreadableItem>& unreadable) {
        building_ = true;
        std::set<uint32_t> seen;
        std::vector<size_t> folders;  // indexes in entries_ of the folders still to list
        // The names of the folder being listed, as the catalog compares them.
        std::unordered_set<Bytes, HFSCatalogNameHash, HFSCatalogNameEqual> names;
        auto add = [&](uint32_t parentID, HostItem&& item) {
            const uint32_t cnid = item.catalog->cnid;
            // The root folder is 2 in folder 1; every other item has an ID of
            // its own from 16 up (3 to 15 name the volume's special files).
            const bool isRoot = cnid == kHFSRootFolderID && parentID == kHFSRootParentID;
            if ((!isRoot && (cnid < kFirstItemID || parentID == kHFSRootParentID)) ||
                !seen.insert(cnid).second) {
                unreadable.push_back({item.url, QWLocalizedText("SOURCE_IMAGE_ID_REPEATED %@", cnid)});
                return true;
            }
            // A key of no name is a thread's; two names the catalog holds equal cannot both be keys.
            if (!isRoot && (item.catalog->hfsName.empty() || !names.insert(item.catalog->hfsName).second)) {
                unreadable.push_back({item.url, QWLocalizedText("SOURCE_IMAGE_NAME_REPEATED")});
                return true;
            }
            HFSSourceCatalogEntry kept;
            kept.cnid = cnid;
            kept.parentID = parentID;
            kept.name = item.catalog->hfsName;
            kept.isFolder = item.catalog->isFolder;
            kept.hasThread = kept.isFolder || (item.catalog->file.flags & kHFSThreadExistsMask) != 0;
            if (kept.isFolder) {
                kept.path = item.url.string();
                folders.push_back(entries_.size());
            }
            entries_.push_back(std::move(kept));
            if (parentID != kHFSRootParentID) ++entries_[parentIndex_].valence;
            return true;
        };
        parentIndex_ = 0;
        (void)listRecords(kHFSRootParentID, unreadable,
                          [&](HostItem&& item) { return add(kHFSRootParentID, std::move(item)); });
        for (size_t next = 0; next < folders.size(); ++next) {
            parentIndex_ = folders[next];
            const uint32_t cnid = entries_[parentIndex_].cnid;
            names.clear();
            (void)listRecords(cnid, unreadable, [&](HostItem&& item) { return add(cnid, std::move(item)); });
        }
        std::sort(entries_.begin(), entries_.end(),
                  [](const HFSSourceCatalogEntry& a, const HFSSourceCatalogEntry& b) { return a.cnid < b.cnid; });
        building_ = false;
    }

    std::filesystem::path image_;
    std::shared_ptr<FileHandle> decoded_;
    std::shared_ptr<HFSDiskImage> disk_;
    std::shared_ptr<HFSPartition> partition_;
    std::unique_ptr<HFSCatalogSalvage> salvage_;
    std::shared_ptr<HostSharedFile> file_;
    uint64_t imageLength_ = 0;
    HFSSourceVolume volume_;
    std::vector<HFSSourceCatalogEntry> entries_;
    bool building_ = false;
    size_t parentIndex_ = 0;
};

}  // namespace

std::unique_ptr<HFSItemSource> HFSVolumeItemSource(const std::filesystem::path& image, const std::string& partition,
                                                   std::vector<HostUnreadableItem>& unreadable, Error* error) {
    Error problem;
    auto disk = HFSDiskImage::diskImageWithURL(image, &problem);
    if (!disk || disk->partitions().empty() || !disk->fileHandle()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_NO_VOLUME", image.string(),
                        problem.description);
        return nullptr;
    }
    if (partition.empty() && disk->partitions().size() > 1) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_CHOOSE_PARTITION", image.string(),
                        disk->partitions().size());
        return nullptr;
    }
    // The numbers and names of the one volume search (HFSImageVolumes.h), as ls shows them.
    std::shared_ptr<HFSPartition> chosen = partition.empty() ? disk->partitions().front() : nullptr;
    HFSImageLayout layout = HFSImageLayoutOfFile(image);
    if (const HFSImageVolume* named = HFSImageVolumeNamed(layout, partition)) {
        for (const auto& candidate : disk->partitions())
            if (candidate->offset() == named->offset) chosen = candidate;
    }
    if (!chosen) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "SOURCE_IMAGE_NO_SUCH_PARTITION", image.string(),
                        partition);
        return nullptr;
    }
    auto source =
        std::make_unique<VolumeItemSource>(image, std::move(disk), std::move(chosen), std::move(layout.contents));
    if (!source->open(unreadable, error)) return nullptr;
    return source;
}

uint64_t HFSPartitionMapEntryOfVolume(const std::filesystem::path& image, uint64_t offset) {
    for (const HFSImageVolume& volume : HFSImageLayoutOfFile(image).volumes)
        if (volume.offset == offset) return volume.mapEntry;
    return 0;
}

}  // namespace hfs
