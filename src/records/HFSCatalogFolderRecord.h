// HFSCatalogFolderRecord: the catalog leaf record of a folder.
//
// A catalog key followed by the 70-byte HFSCatalogFolder body. Made by the
// catalog leaf node from disk, or by the volume generator for a host folder by
// name or by URL. Every property reads or writes the body held by value; the
// setters store only the bits their field holds.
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

class HFSCatalogFolderRecord : public HFSCatalogLeafRecord {
public:
    [[nodiscard]] static std::shared_ptr<HFSCatalogFolderRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, const HFSCatalogFolder& folderDesc,
        Error* error = nullptr);
    // A new folder record named `filename` with CNID `ID` in folder `parentID`;
    // the three dates are the current moment, everything else is zero.
    [[nodiscard]] static std::shared_ptr<HFSCatalogFolderRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, std::string_view filename, uint32_t ID, uint32_t parentID,
        Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSCatalogFolderRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const std::string& filename, uint32_t ID, uint32_t parentID,
        Error* error = nullptr) {
        return recordWithNode(node, std::string_view(filename), ID, parentID, error);
    }
    [[nodiscard]] static std::shared_ptr<HFSCatalogFolderRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const char* filename, uint32_t ID, uint32_t parentID,
        Error* error = nullptr) {
        return recordWithNode(node, std::string_view(filename), ID, parentID, error);
    }
    // The same, named after the URL's last path component, with localURL set.
    [[nodiscard]] static std::shared_ptr<HFSCatalogFolderRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const std::filesystem::path& URL, uint32_t ID,
        uint32_t parentID, Error* error = nullptr);

    const HFSCatalogFolder& folderDescriptor() const { return folder_; }
    void setFolderDescriptor(const HFSCatalogFolder& folder) { folder_ = folder; }

    bool isFileSystemObject() const override { return true; }
    bool isDirectory() const override { return true; }
    uint32_t cnid() const override { return folder_.folderID; }
    int16_t recordType() const override { return kHFSFolderRecord; }
    // valence: 16 bits wide, the setter keeps the low 16 bits.
    uint64_t numberOfChildren() const override { return folder_.valence; }
    void setNumberOfChildren(uint64_t count) { folder_.valence = static_cast<uint16_t>(count); }
    // Lists the folder from the volume's root catalog node and brings valence
    // up to date; a failed listing is reported and gives null.
    std::optional<HFSCatalogLeafRecordList> children() override;

    std::optional<HostDate> creationDate() const;
    void setCreationDate(std::optional<HostDate> date);
    std::optional<HostDate> modificationDate() const;
    void setModificationDate(std::optional<HostDate> date);
    std::optional<HostDate> backupDate() const;
    void setBackupDate(std::optional<HostDate> date);

    QWFileInfoRect windowRect() const;
    void setWindowRect(const QWFileInfoRect& rect);
    uint16_t finderFlags() const { return folder_.userInfo.frFlags; }
    void setFinderFlags(uint16_t flags) { folder_.userInfo.frFlags = flags; }
    QWFileInfoPoint iconLocation() const;
    void setIconLocation(const QWFileInfoPoint& location);
    QWFileInfoPoint scrollPosition() const;
    void setScrollPosition(const QWFileInfoPoint& position);
    uint16_t extendedFinderFlags() const { return folder_.finderInfo.frXFlags; }
    void setExtendedFinderFlags(uint16_t flags) { folder_.finderInfo.frXFlags = flags; }
    int32_t putAwayFolderID() const { return folder_.finderInfo.frPutAway; }
    void setPutAwayFolderID(int32_t folderID) { folder_.finderInfo.frPutAway = folderID; }

    uint64_t lengthOfDataRepresentation() const override;
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const override;
    std::string_view className() const override { return "HFSCatalogFolderRecord"; }

protected:
    HFSCatalogFolderRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                           const HFSCatalogFolder& folder);

private:
    HFSCatalogFolder folder_{};
};

}  // namespace hfs
