// Finder metadata import: a host item's Finder information (type, creator,
// flags, icon position, folder window, dates, lock state) and fork lengths,
// copied into the catalog record made for it.
//
// Everything comes from the one host-item layer (host/HostItem.h), which
// merges the item's sidecars, so that the scan, the size estimate and the data
// writer see the same forks. Dates outside what an HFS date can hold are
// clamped to its range.
#include <algorithm>

#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSVolumeGeometry.h"
#include "host/HostItem.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "volume/HFSPartition.h"

namespace hfs {

// An empty date comes back empty, so "no date" is never turned into a real one. The upper bound is
// the reference date plus 4294967295 seconds, the most an unsigned 32-bit count can hold. A date
// one day before the reference date becomes the reference date itself.
std::optional<HostDate> HFSClampedHostDate(std::optional<HostDate> date) {
    if (!date) return date;
    const HostDate earliest = HFSSerialization::referenceDate();
    const HostDate latest = earliest + 4294967295.0;
    return std::clamp(*date, earliest, latest);
}

// A leading dot hides an item only when neither a sidecar convention nor a decoded Mac file stands
// behind it; otherwise the imported Finder flags decide alone. Callers add the invisible flag
// after the metadata copy, which would overwrite it.
bool HFSHiddenLikeUnix(const HostItem& item) {
    return item.name.starts_with('.') && item.finderInfoConvention == HostSidecarConvention::None &&
           !HFSImportReport::isDecodedMacFile(item);
}

// Needs `item.info` to be set. Name, folder ID and number of children are left to the caller.
void HFSCopyFolderMetadata(HFSCatalogFolderRecord& record, const HostItem& item) {
    const QWFileInfo& info = *item.info;
    record.setCreationDate(HFSClampedHostDate(info.creationDate()));
    record.setModificationDate(HFSClampedHostDate(info.modificationDate()));
    record.setBackupDate(HFSClampedHostDate(info.backupDate()));
    record.setWindowRect(info.windowBounds());
    record.setFinderFlags(info.finderFlags());
    record.setExtendedFinderFlags(info.extendedFinderFlags());
    record.setIconLocation(info.location());
    record.setScrollPosition(info.scrollPosition());
    record.setPutAwayFolderID(static_cast<int32_t>(info.putAwayFolderID()));
}

// Both forks are measured before anything is written, so on failure `file` is unchanged. A fork of
// exactly the largest length still passes.
bool HFSCopyFileMetadata(HFSCatalogFile& file, const HostItem& item, Error* error) {
    if (item.dataFork.length > kHFSLargestForkBytes || item.resourceFork.length > kHFSLargestForkBytes) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FILE_TOO_BIG", item.url.string(),
                        kHFSLargestForkBytes);
        return false;
    }
    const QWFileInfo& info = *item.info;
    // The lock bit follows the host item both ways, set or cleared, while the other flag bits stay
    // as they were.
    file.flags = static_cast<uint8_t>(info.isImmutable() ? (file.flags | kHFSFileLockedMask)
                                                         : (file.flags & ~kHFSFileLockedMask));
    // The scanner queues a thread record for each file it numbers itself, and this bit announces
    // that thread in the file record.
    file.flags = static_cast<uint8_t>(file.flags | kHFSThreadExistsMask);
    file.userInfo.fdType = info.typeCode();
    file.userInfo.fdCreator = info.creatorCode();
    file.userInfo.fdFlags = info.finderFlags();
    file.finderInfo.fdXFlags = info.extendedFinderFlags();
    // fdLocation bit for bit: the on-disk halves are signed, the point's unsigned.
    const QWFileInfoPoint location = info.location();
    // The vertical half comes first. A coordinate of 65535 is stored as -1.
    file.userInfo.fdLocation = HFSPoint{static_cast<int16_t>(location.v), static_cast<int16_t>(location.h)};
    // Going through uint32_t keeps the bit pattern in the signed field: a length of 2147483648
    // would be stored as -2147483648 and read back whole as unsigned.
    file.dataLogicalSize = static_cast<int32_t>(static_cast<uint32_t>(item.dataFork.length));
    // The allocation block size is calculated only after the scan, so no physical size can be
    // given yet, here or for the resource fork.
    file.dataPhysicalSize = 0;
    file.rsrcLogicalSize = static_cast<int32_t>(static_cast<uint32_t>(item.resourceFork.length));
    file.rsrcPhysicalSize = 0;
    file.createDate = HFSSerialization::hfsDateFromCocoaDate(HFSClampedHostDate(info.creationDate()));
    file.modifyDate = HFSSerialization::hfsDateFromCocoaDate(HFSClampedHostDate(info.modificationDate()));
    file.backupDate = HFSSerialization::hfsDateFromCocoaDate(HFSClampedHostDate(info.backupDate()));
    file.finderInfo.fdPutAway = static_cast<int32_t>(info.putAwayFolderID());
    return true;
}

// Works on a copy of the descriptor and stores it only on success, so a fork that is too long
// leaves the record as it was. Fields the copy does not set, such as the file ID, keep their
// values.
bool HFSCopyFileMetadata(HFSCatalogFileRecord& record, const HostItem& item, Error* error) {
    HFSCatalogFile file = record.fileDescriptor();
    if (!HFSCopyFileMetadata(file, item, error)) return false;
    record.setFileDescriptor(file);
    return true;
}

// The record's dynamic type picks the method. A null pointer fails both casts and ends in the same
// error as a record of another kind.
bool HFSPartition::setMetadataForRecord(const std::shared_ptr<HFSCatalogRecord>& record,
                                        const std::filesystem::path& sourceURL, Error* error) {
    if (auto folder = std::dynamic_pointer_cast<HFSCatalogFolderRecord>(record))
        return setMetadataForFolderRecord(folder, sourceURL, error);
    if (auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(record))
        return setMetadataForFileRecord(file, sourceURL, error);
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INAPPROPRIATE_RECORD_TYPE");
    return false;
}

bool HFSPartition::setMetadataForFolderRecord(const std::shared_ptr<HFSCatalogFolderRecord>& record,
                                              const std::filesystem::path& sourceURL, Error* error) {
    // The item and its listing use the same options, those of the running build if there is one,
    // so the count matches what these options let through.
    const HostItemOptions options = buildState_ ? buildState_->hostOptions : HostItemOptions{};
    auto item = hostItemAtURL(sourceURL, options, error);
    if (!item) return false;
    auto entries = hostItemsInFolder(sourceURL, options, error);
    if (!entries) return false;
    // Reached only once both host reads have succeeded, so a failed listing leaves the record
    // untouched.
    record->setNumberOfChildren(entries->size());
    HFSCopyFolderMetadata(*record, *item);
    return true;
}

bool HFSPartition::setMetadataForFileRecord(const std::shared_ptr<HFSCatalogFileRecord>& record,
                                            const std::filesystem::path& sourceURL, Error* error) {
    auto item = hostItemAtURL(sourceURL, buildState_ ? buildState_->hostOptions : HostItemOptions{}, error);
    if (!item) return false;
    return HFSCopyFileMetadata(*record, *item, error);
}

}  // namespace hfs
