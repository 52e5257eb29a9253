/*
 * Builds file records and turns their in-memory body into catalog bytes. Creation runs in steps: a
 * URL supplies a name, a name supplies a key and a dated body, and key and body go to the
 * constructor. From then on the accessors work on file_ alone, converting dates and points on the
 * way, so dataRepresentationWithError encodes whatever was last set.
 */
#include "records/HFSCatalogFileRecord.h"

#include <fmt/format.h>

namespace hfs {

HFSCatalogFileRecord::HFSCatalogFileRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                                           const HFSCatalogFile& file)
    : HFSCatalogLeafRecord(node, key), file_(file) {}

std::shared_ptr<HFSCatalogFileRecord> HFSCatalogFileRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                           const HFSCatalogKey& key,
                                                                           const HFSCatalogFile& fileDesc,
                                                                           Error* /*error*/) {
    // Plain new is used because the constructor is protected, out of reach for std::make_shared.
    // The body is stored as given, without checking its recordType.
    return std::shared_ptr<HFSCatalogFileRecord>(new HFSCatalogFileRecord(node, key, fileDesc));
}

std::shared_ptr<HFSCatalogFileRecord> HFSCatalogFileRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                           std::string_view filename, uint32_t ID,
                                                                           uint32_t parentID, Error* error) {
    const HFSCatalogKey key = keyWithFilename(filename, parentID, false);
    // One clock reading serves all three dates, so they are equal in a new record.
    const uint32_t now = currentHFSDate();
    HFSCatalogFile file{};
    // recordType() returns a constant without reading the body, so the body's own field has to be
    // set here for the two to agree.
    file.recordType = kHFSFileRecord;
    file.fileID = ID;
    file.createDate = now;
    file.modifyDate = now;
    file.backupDate = now;
    return recordWithNode(node, key, file, error);
}

std::shared_ptr<HFSCatalogFileRecord> HFSCatalogFileRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                           const std::filesystem::path& URL,
                                                                           uint32_t ID, uint32_t parentID,
                                                                           Error* error) {
    // The std::string argument selects the overload that takes a name, so this one is not entered
    // again. filename() drops the directories: "/a/b.txt" gives "b.txt".
    return withLocalURL(recordWithNode(node, URL.filename().string(), ID, parentID, error), URL);
}

QWFileInfoPoint HFSCatalogFileRecord::iconLocation() const {
    const HFSPoint p = file_.userInfo.fdLocation;
    // The casts keep the 16 bits and change only how they are read: a v of -2 comes out as 65534,
    // and setIconLocation turns 65534 back into -2. Without them the braces would reject the
    // conversion as narrowing.
    return QWFileInfoPoint{static_cast<uint16_t>(p.v), static_cast<uint16_t>(p.h)};
}

void HFSCatalogFileRecord::setIconLocation(const QWFileInfoPoint& location) {
    file_.userInfo.fdLocation = HFSPoint{static_cast<int16_t>(location.v), static_cast<int16_t>(location.h)};
}

std::optional<HostDate> HFSCatalogFileRecord::creationDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(file_.createDate);
}
void HFSCatalogFileRecord::setCreationDate(std::optional<HostDate> date) {
    file_.createDate = HFSSerialization::hfsDateFromCocoaDate(date);
}
std::optional<HostDate> HFSCatalogFileRecord::modificationDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(file_.modifyDate);
}
void HFSCatalogFileRecord::setModificationDate(std::optional<HostDate> date) {
    file_.modifyDate = HFSSerialization::hfsDateFromCocoaDate(date);
}
std::optional<HostDate> HFSCatalogFileRecord::backupDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(file_.backupDate);
}
void HFSCatalogFileRecord::setBackupDate(std::optional<HostDate> date) {
    file_.backupDate = HFSSerialization::hfsDateFromCocoaDate(date);
}

uint64_t HFSCatalogFileRecord::lengthOfDataRepresentation() const {
    // Has to equal the byte count dataRepresentationWithError produces, since a node lays records
    // out by both: the key part plus 102 bytes.
    return HFSCatalogRecord::lengthOfDataRepresentation() + kHFSCatalogFileSize;
}

std::optional<Bytes> HFSCatalogFileRecord::dataRepresentationWithError(Error* error) const {
    // The body is encoded first, as an argument; the key is encoded inside the call and placed in
    // front of it. If the key fails, the body is dropped and the result is null.
    return dataRepresentationWithBody(HFSSerialization::dataFromFileRecord(file_, error), error);
}

std::string HFSCatalogFileRecord::description() const {
    // Fields of the packed structures are copied out before formatting.
    auto extents = [](const HFSExtentRecord& record) {
        std::string text;
        for (const HFSExtentDescriptor& extent : record) {
            const unsigned start = extent.startBlock;
            const unsigned count = extent.blockCount;
            // Doubled braces print literal ones, and the space goes only between entries. Start 16
            // with count 4, followed by an empty extent, reads "{0x10 0x4} {0x0 0x0}", so unused
            // extents show up too.
            text += fmt::format("{}{{0x{:x} 0x{:x}}}", text.empty() ? "" : " ", start, count);
        }
        return text;
    };
    return fmt::format("{} data extents: {} rsrc extents: {}", HFSCatalogLeafRecord::description(),
                       extents(file_.dataExtents), extents(file_.rsrcExtents));
}

}  // namespace hfs
