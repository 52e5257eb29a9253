/*
 * Makes and serializes thread records, which lead from an item's CNID to its parent and name. A
 * thread for an existing folder or file record takes its type from that record, then goes through
 * the same building step as one made from separate values. Renaming changes only the body, so the
 * key by which the thread is found stays the same.
 */
#include "records/HFSCatalogThreadRecord.h"

#include <fmt/format.h>

#include "codec/HFSSerialization.h"

namespace hfs {

HFSCatalogThreadRecord::HFSCatalogThreadRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                                               const HFSCatalogThread& thread)
    : HFSCatalogLeafRecord(node, key), thread_(thread) {}

std::shared_ptr<HFSCatalogThreadRecord> HFSCatalogThreadRecord::threadRecordForRecord(
    const std::shared_ptr<HFSCatalogLeafRecord>& target, Error* error) {
    // A null target counts as type 0 and fails below, before target is dereferenced. A thread
    // record as target fails too.
    const int16_t targetType = target ? target->recordType() : 0;
    int16_t threadType = 0;
    if (targetType == kHFSFolderRecord) {
        threadType = kHFSFolderThreadRecord;
    } else if (targetType == kHFSFileRecord) {
        threadType = kHFSFileThreadRecord;
    } else {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INAPPROPRIATE_RECORD_TYPE");
        return nullptr;
    }
    return recordWithNode(target->node(), threadType, target->name(), target->cnid(), target->parentID(), error);
}

// Takes the key and body as given, without checking the record type.
std::shared_ptr<HFSCatalogThreadRecord> HFSCatalogThreadRecord::recordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, const HFSCatalogThread& threadDesc,
    Error* /*error*/) {
    return std::shared_ptr<HFSCatalogThreadRecord>(new HFSCatalogThreadRecord(node, key, threadDesc));
}

std::shared_ptr<HFSCatalogThreadRecord> HFSCatalogThreadRecord::recordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, int16_t recordType, std::string_view filename, uint32_t ID,
    uint32_t parentID, Error* error) {
    if (recordType != kHFSFolderThreadRecord && recordType != kHFSFileThreadRecord) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INVALID_THREAD_TYPE", int{recordType});
        return nullptr;
    }
    // The key: the item's own CNID and no name.
    const HFSCatalogKey key = keyWithFilename("", ID, false);
    // For folder 20 named "Docs" in folder 2, the key has parent ID 20 and length 6, and the body
    // has parent ID 2 and "Docs". cnid() then gives 20 and parentID() gives 2.
    HFSCatalogThread thread{};
    thread.recordType = recordType;
    thread.parentID = parentID;
    HFSNameToBuffer(filename, thread.nodeName);
    return recordWithNode(node, key, thread, error);
}

std::string HFSCatalogThreadRecord::name() const { return HFSNameFromBuffer(thread_.nodeName); }

void HFSCatalogThreadRecord::setName(std::string_view name) { HFSNameToBuffer(name, thread_.nodeName); }

// Must agree with the bytes produced below. A key of length 6 takes 7 bytes, rounded up to 8, and
// the 46-byte body brings the record to 54.
uint64_t HFSCatalogThreadRecord::lengthOfDataRepresentation() const {
    return HFSCatalogRecord::lengthOfDataRepresentation() + kHFSCatalogThreadSize;
}

std::optional<Bytes> HFSCatalogThreadRecord::dataRepresentationWithError(Error* error) const {
    return dataRepresentationWithBody(HFSSerialization::dataFromThreadRecord(thread_, error), error);
}

std::string HFSCatalogThreadRecord::description() const {
    return fmt::format("{}: 0x{:x} -> 0x{:x} {}", identity(), cnid(), parentID(), name());
}

}  // namespace hfs
