// HFSCatalogFileRecord: the catalog leaf record of a file.
//
// A catalog key followed by the 102-byte HFSCatalogFile body. Made by the
// catalog leaf node from disk, or by the volume generator for a host file by
// name or by URL; the generator then fills in the Finder information and,
// once the file's data is placed, the fork extents and physical sizes. Fields
// without a property (start blocks, clump size, fileType, reserved parts) keep
// whatever the body holds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/HFSSerialization.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWFileInfo.h"

namespace hfs {

class HFSCatalogFileRecord : public HFSCatalogLeafRecord {
public:
    [[nodiscard]] static std::shared_ptr<HFSCatalogFileRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, const HFSCatalogFile& fileDesc,
        Error* error = nullptr);
    // A new file record named `filename` with CNID `ID` in folder `parentID`;
    // the three dates are the current moment, everything else is zero.
    [[nodiscard]] static std::shared_ptr<HFSCatalogFileRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, std::string_view filename, uint32_t ID, uint32_t parentID,
        Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSCatalogFileRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const std::string& filename, uint32_t ID, uint32_t parentID,
        Error* error = nullptr) {
        return recordWithNode(node, std::string_view(filename), ID, parentID, error);
    }
    [[nodiscard]] static std::shared_ptr<HFSCatalogFileRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const char* filename, uint32_t ID, uint32_t parentID,
        Error* error = nullptr) {
        return recordWithNode(node, std::string_view(filename), ID, parentID, error);
    }
    // The same, named after the URL's last path component, with localURL set.
    [[nodiscard]] static std::shared_ptr<HFSCatalogFileRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const std::filesystem::path& URL, uint32_t ID,
        uint32_t parentID, Error* error = nullptr);

    const HFSCatalogFile& fileDescriptor() const { return file_; }
    void setFileDescriptor(const HFSCatalogFile& file) { file_ = file; }

    bool isFileSystemObject() const override { return true; }
    uint32_t cnid() const override { return file_.fileID; }
    int16_t recordType() const override { return kHFSFileRecord; }

    // Bits 0x01 and 0x02 of flags; each setter changes only its bit.
    bool isLocked() const { return (file_.flags & kHFSFileLockedMask) != 0; }
    void setLocked(bool locked) { setFlag(kHFSFileLockedMask, locked); }
    bool hasThreadRecord() const { return (file_.flags & kHFSThreadExistsMask) != 0; }
    void setHasThreadRecord(bool hasThread) { setFlag(kHFSThreadExistsMask, hasThread); }

    uint32_t typeCode() const { return file_.userInfo.fdType; }
    void setTypeCode(uint32_t code) { file_.userInfo.fdType = code; }
    uint32_t creatorCode() const { return file_.userInfo.fdCreator; }
    void setCreatorCode(uint32_t code) { file_.userInfo.fdCreator = code; }
    uint16_t finderFlags() const { return file_.userInfo.fdFlags; }
    void setFinderFlags(uint16_t flags) { file_.userInfo.fdFlags = flags; }
    // fdLocation bit for bit: the on-disk halves are signed, the point's unsigned.
    QWFileInfoPoint iconLocation() const;
    void setIconLocation(const QWFileInfoPoint& location);
    uint16_t extendedFinderFlags() const { return file_.finderInfo.fdXFlags; }
    void setExtendedFinderFlags(uint16_t flags) { file_.finderInfo.fdXFlags = flags; }
    int32_t putAwayFolderID() const { return file_.finderInfo.fdPutAway; }
    void setPutAwayFolderID(int32_t folderID) { file_.finderInfo.fdPutAway = folderID; }

    int32_t dataLogicalSize() const { return file_.dataLogicalSize; }
    void setDataLogicalSize(int32_t size) { file_.dataLogicalSize = size; }
    int32_t dataPhysicalSize() const { return file_.dataPhysicalSize; }
    void setDataPhysicalSize(int32_t size) { file_.dataPhysicalSize = size; }
    int32_t rsrcLogicalSize() const { return file_.rsrcLogicalSize; }
    void setRsrcLogicalSize(int32_t size) { file_.rsrcLogicalSize = size; }
    int32_t rsrcPhysicalSize() const { return file_.rsrcPhysicalSize; }
    void setRsrcPhysicalSize(int32_t size) { file_.rsrcPhysicalSize = size; }

    std::optional<HostDate> creationDate() const;
    void setCreationDate(std::optional<HostDate> date);
    std::optional<HostDate> modificationDate() const;
    void setModificationDate(std::optional<HostDate> date);
    std::optional<HostDate> backupDate() const;
    void setBackupDate(std::optional<HostDate> date);

    // The first three extents of each fork.
    HFSExtentRecord dataExtents() const { return file_.dataExtents; }
    void setDataExtents(const HFSExtentRecord& extents) { file_.dataExtents = extents; }
    HFSExtentRecord rsrcExtents() const { return file_.rsrcExtents; }
    void setRsrcExtents(const HFSExtentRecord& extents) { file_.rsrcExtents = extents; }

    uint64_t lengthOfDataRepresentation() const override;
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const override;
    std::string description() const override;
    std::string_view className() const override { return "HFSCatalogFileRecord"; }

protected:
    HFSCatalogFileRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                         const HFSCatalogFile& file);

private:
    void setFlag(uint8_t mask, bool on) {
        file_.flags = static_cast<uint8_t>(on ? (file_.flags | mask) : (file_.flags & ~mask));
    }

    HFSCatalogFile file_{};
};

}  // namespace hfs
