// HFSCatalogLeafRecord: the common base of the catalog leaf records.
//
// Folder, file and thread records answer the same item-level questions (is it
// a file-system item, is it a folder, its CNID, its children, its record type),
// so that code walking the catalog can treat them alike. The base answers as
// an item that is nothing: no CNID, no children, record type 0.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "records/HFSCatalogRecord.h"

namespace hfs {

class HFSCatalogLeafRecord;
using HFSCatalogLeafRecordList = std::vector<std::shared_ptr<HFSCatalogLeafRecord>>;

class HFSCatalogLeafRecord : public HFSCatalogRecord {
public:
    [[nodiscard]] static std::shared_ptr<HFSCatalogLeafRecord> recordWithNode(
        const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, Error* error = nullptr);

    virtual bool isFileSystemObject() const { return false; }
    virtual bool isDirectory() const { return false; }
    // Every item that is not a folder is a leaf of the item tree.
    bool isLeaf() const { return !isDirectory(); }
    virtual uint32_t cnid() const { return 0; }
    // The records of the items directly inside; null for anything but a folder.
    virtual std::optional<HFSCatalogLeafRecordList> children() { return std::nullopt; }
    virtual uint64_t numberOfChildren() const { return 0; }
    virtual int16_t recordType() const { return 0; }

    std::string description() const override;
    std::string_view className() const override { return "HFSCatalogLeafRecord"; }

protected:
    HFSCatalogLeafRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key);

    // The current moment as an HFS date, for the three dates of a new record.
    static uint32_t currentHFSDate(Error* error = nullptr);

    // A new record made for a host item, with the item's URL as its local URL
    // (a null record stays null).
    template <typename Record>
    static std::shared_ptr<Record> withLocalURL(std::shared_ptr<Record> record, const std::filesystem::path& URL) {
        if (record) record->setLocalURL(URL);
        return record;
    }

    // The key as the base encodes it, followed by the record's encoded body.
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithBody(const Bytes& body, Error* error) const;
};

}  // namespace hfs
