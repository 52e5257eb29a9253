// HFSCatalogThreadRecord: the thread record of a folder (0x0300) or file (0x0400).
//
// Its key holds the item's own CNID as the parent ID and an empty name; its
// 46-byte HFSCatalogThread body holds the item's real parent and name, so that
// an item can be found from its CNID alone. The key-based parentID and name of
// a catalog record are replaced here by the body's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "records/HFSCatalogLeafRecord.h"

namespace hfs {

class HFSCatalogThreadRecord : public HFSCatalogLeafRecord {
public:
    // The thread record of a folder or file record, in the target's node.
    // Fails with "INAPPROPRIATE_RECORD_TYPE" for any other target.
    [[nodiscard]] static std::shared_ptr<HFSCatalogThreadRecord> threadRecordForRecord(
        const std::shared_ptr<HFSCatalogLeafRecord>& target, Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSCatalogThreadRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, const HFSCatalogThread& threadDesc,
        Error* error = nullptr);
    // A new thread record for the item `ID` named `filename` in folder
    // `parentID`. Fails with "INVALID_THREAD_TYPE" unless recordType is 0x0300
    // or 0x0400.
    [[nodiscard]] static std::shared_ptr<HFSCatalogThreadRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, int16_t recordType, std::string_view filename, uint32_t ID,
        uint32_t parentID, Error* error = nullptr);

    const HFSCatalogThread& threadDescriptor() const { return thread_; }
    void setThreadDescriptor(const HFSCatalogThread& thread) { thread_ = thread; }

    // The CNID of the item the thread belongs to: the key's parent ID.
    uint32_t cnid() const override { return key().parentID; }
    // The item's parent folder and name, from the body.
    uint32_t parentID() const override { return thread_.parentID; }
    std::string name() const override;
    void setName(std::string_view name) override;
    int16_t recordType() const override { return thread_.recordType; }

    uint64_t lengthOfDataRepresentation() const override;
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const override;
    std::string description() const override;
    std::string_view className() const override { return "HFSCatalogThreadRecord"; }

protected:
    HFSCatalogThreadRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                           const HFSCatalogThread& thread);

private:
    HFSCatalogThread thread_{};
};

}  // namespace hfs
