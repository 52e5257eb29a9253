/*
 * Builds and encodes folder records, and lists what a folder contains. Properties and encoding
 * work on folder_ alone, but children() reaches out from the holding node to its partition and on
 * to the root catalog node, so it needs that node alive and attached to a partition. A successful
 * listing also changes the record: the count found goes into the body that is encoded later.
 */
#include "records/HFSCatalogFolderRecord.h"

#include "btree/HFSCatalogNode.h"
#include "volume/HFSPartition.h"

namespace hfs {

HFSCatalogFolderRecord::HFSCatalogFolderRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                                               const HFSCatalogFolder& folder)
    : HFSCatalogLeafRecord(node, key), folder_(folder) {}

std::shared_ptr<HFSCatalogFolderRecord> HFSCatalogFolderRecord::recordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, const HFSCatalogFolder& folderDesc,
    Error* /*error*/) {
    return std::shared_ptr<HFSCatalogFolderRecord>(new HFSCatalogFolderRecord(node, key, folderDesc));
}

std::shared_ptr<HFSCatalogFolderRecord> HFSCatalogFolderRecord::recordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, std::string_view filename, uint32_t ID, uint32_t parentID,
    Error* error) {
    const HFSCatalogKey key = keyWithFilename(filename, parentID, false);
    const uint32_t now = currentHFSDate(error);
    // The braces zero the whole body first, so the valence, window, flags and positions of a new
    // folder start at 0 and only the fields below differ.
    HFSCatalogFolder folder{};
    folder.recordType = kHFSFolderRecord;
    folder.folderID = ID;
    folder.createDate = now;
    folder.modifyDate = now;
    folder.backupDate = now;
    return recordWithNode(node, key, folder, error);
}

std::shared_ptr<HFSCatalogFolderRecord> HFSCatalogFolderRecord::recordWithNode(
    const std::shared_ptr<HFSBTreeNode>& node, const std::filesystem::path& URL, uint32_t ID, uint32_t parentID,
    Error* error) {
    // The path should not end in a separator: filename() gives "b" for "/a/b" but an empty name
    // for "/a/b/".
    return withLocalURL(recordWithNode(node, URL.filename().string(), ID, parentID, error), URL);
}

std::optional<HFSCatalogLeafRecordList> HFSCatalogFolderRecord::children() {
    std::shared_ptr<HFSBTreeNode> holder = node();
    // Any link in this chain may be missing, and null is passed along: a lost node, a node without
    // a partition and a partition without a catalog root all end in the same NO_CATALOG_TREE
    // report.
    std::shared_ptr<HFSPartition> partition = holder ? holder->partition() : nullptr;
    std::shared_ptr<HFSCatalogNode> root = partition ? partition->rootCatalogNode() : nullptr;
    Error error;
    if (!root) {
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "NO_CATALOG_TREE");
        QWReportError(error);
        return std::nullopt;
    }
    // Catalog keys carry the ID of the parent folder, so this folder's own ID is what selects its
    // children.
    std::optional<HFSCatalogLeafRecordList> items = root->childrenOfDirectoryWithID(cnid(), &error);
    // Null means the listing failed, while an empty list is a folder without entries. Failure
    // returns before the count is touched, so valence keeps its former value.
    if (!items) {
        QWReportError(error);
        return std::nullopt;
    }
    // An empty folder sets the count to 0. Only 16 bits are stored, so 65,538 items would leave 2
    // in valence while the returned list stays complete.
    setNumberOfChildren(items->size());
    return items;
}

std::optional<HostDate> HFSCatalogFolderRecord::creationDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(folder_.createDate);
}
void HFSCatalogFolderRecord::setCreationDate(std::optional<HostDate> date) {
    folder_.createDate = HFSSerialization::hfsDateFromCocoaDate(date);
}
std::optional<HostDate> HFSCatalogFolderRecord::modificationDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(folder_.modifyDate);
}
void HFSCatalogFolderRecord::setModificationDate(std::optional<HostDate> date) {
    folder_.modifyDate = HFSSerialization::hfsDateFromCocoaDate(date);
}
std::optional<HostDate> HFSCatalogFolderRecord::backupDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(folder_.backupDate);
}
void HFSCatalogFolderRecord::setBackupDate(std::optional<HostDate> date) {
    folder_.backupDate = HFSSerialization::hfsDateFromCocoaDate(date);
}

QWFileInfoRect HFSCatalogFolderRecord::windowRect() const {
    const HFSRect r = folder_.userInfo.frRect;
    // Both structures are filled by position, as top, left, bottom, right. Reordering the fields
    // of either one could swap edges without a compile error.
    return QWFileInfoRect{r.top, r.left, r.bottom, r.right};
}
void HFSCatalogFolderRecord::setWindowRect(const QWFileInfoRect& rect) {
    folder_.userInfo.frRect = HFSRect{rect.top, rect.left, rect.bottom, rect.right};
}

QWFileInfoPoint HFSCatalogFolderRecord::iconLocation() const {
    const HFSFolderPoint p = folder_.userInfo.frLocation;
    // Vertical comes first in both point types. No cast is needed, unlike in the file record,
    // because these halves convert without narrowing.
    return QWFileInfoPoint{p.v, p.h};
}
void HFSCatalogFolderRecord::setIconLocation(const QWFileInfoPoint& location) {
    folder_.userInfo.frLocation = HFSFolderPoint{location.v, location.h};
}

QWFileInfoPoint HFSCatalogFolderRecord::scrollPosition() const {
    const HFSFolderPoint p = folder_.finderInfo.frScroll;
    return QWFileInfoPoint{p.v, p.h};
}
void HFSCatalogFolderRecord::setScrollPosition(const QWFileInfoPoint& position) {
    folder_.finderInfo.frScroll = HFSFolderPoint{position.v, position.h};
}

uint64_t HFSCatalogFolderRecord::lengthOfDataRepresentation() const {
    // Key part plus the 70-byte body, the same total that dataRepresentationWithError has to
    // produce.
    return HFSCatalogRecord::lengthOfDataRepresentation() + kHFSCatalogFolderSize;
}

std::optional<Bytes> HFSCatalogFolderRecord::dataRepresentationWithError(Error* error) const {
    return dataRepresentationWithBody(HFSSerialization::dataFromFolderRecord(folder_, error), error);
}

}  // namespace hfs
