// Catalog entries of an edit: looking items up by name, CNID and path, and
// adding, removing and changing their records together with their threads,
// their parents' valences and the MDB's counts.
#include <chrono>
#include <utility>

#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSVolumeEditor.h"

namespace hfs {
namespace {

// The count goes into a 16-bit field, so adjustParent checks against this before its cast: 65535
// items pass, and one more would wrap to 0.
constexpr uint32_t kLargestValence = 65535;
// drNxtCNID may lag behind the IDs in use on a damaged or foreign volume: so
// many IDs past it are tried before the edit gives up.
constexpr uint32_t kCNIDProbes = 4096;

// Decodes the part of a catalog record after its key. A folder or file record yields nothing, so
// callers can tell a real thread from another record that sits at the same key.
std::optional<HFSCatalogThread> threadOf(std::span<const uint8_t> record) {
    const std::span<const uint8_t> body = record.subspan(HFSEditBTree::keySize(record));
    HFSCatalogThread thread{};
    if (!HFSSerialization::loadThreadRecord(thread, body)) return std::nullopt;
    if (thread.recordType != kHFSFolderThreadRecord && thread.recordType != kHFSFileThreadRecord) return std::nullopt;
    return thread;
}

}  // namespace

// An empty name gives the key of the thread of `parentID`, which sorts before the keys of that
// folder's children; entryForCNID and children both build on this. A name that is too long is cut
// rather than refused, so hfsName and insertEntry check the length themselves.
Bytes HFSVolumeEditor::catalogKey(uint32_t parentID, std::span<const uint8_t> name) {
    HFSCatalogKey key{};
    const size_t length = std::min(name.size(), kHFSMaxNameLength);
    key.keyLength = static_cast<uint8_t>(kHFSCatalogKeyMinimumLength + length);
    key.parentID = parentID;
    key.nodeName[0] = static_cast<uint8_t>(length);
    std::copy_n(name.begin(), length, key.nodeName + 1);
    return HFSSerialization::dataFromCatalogKey(key);
}

// Key and body stand back to back, the layout from which the tree's insert and replace recover the
// key with keySize. Only the half of the entry that `isFolder` selects is written.
Bytes HFSVolumeEditor::encodedRecord(const Entry& entry) {
    Bytes record = catalogKey(entry.parentID, entry.name);
    const Bytes body = entry.isFolder ? HFSSerialization::dataFromFolderRecord(entry.folder)
                                      : HFSSerialization::dataFromFileRecord(entry.file);
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

Bytes HFSVolumeEditor::hfsName(const std::string& hostName) {
    uint8_t buffer[256] = {};
    HFSSerialization::encodeHFSFilename(hostName, buffer, sizeof buffer);
    // The buffer holds a length byte, then the name. Refusing 0 here matters because an empty name
    // would address a folder's thread instead of an item.
    if (buffer[0] == 0 || buffer[0] > kHFSMaxNameLength) HFSEditFail("EDIT_BAD_NAME %@", hostName);
    return Bytes(buffer + 1, buffer + 1 + buffer[0]);
}

namespace {

// A folder or file record, decoded; nothing for a thread.
template <typename Entry>
std::optional<Entry> decodeEntry(std::span<const uint8_t> record) {
    HFSCatalogKey key{};
    if (!HFSSerialization::loadCatalogKey(key, record)) HFSEditFail("EDIT_BAD_RECORD");
    const std::span<const uint8_t> body = record.subspan(HFSEditBTree::keySize(record));
    Entry entry;
    entry.parentID = key.parentID;
    // The length byte comes from the disk and could say up to 255, so it is capped at what a name
    // may hold before the copy.
    entry.name.assign(key.nodeName + 1, key.nodeName + 1 + std::min<size_t>(key.nodeName[0], kHFSMaxNameLength));
    const int16_t type = static_cast<int16_t>(BigEndianReader(body).u16(0));
    if (type == kHFSFolderRecord) {
        entry.isFolder = true;
        if (!HFSSerialization::loadFolderRecord(entry.folder, body)) HFSEditFail("EDIT_BAD_RECORD");
        return entry;
    }
    if (type == kHFSFileRecord) {
        if (!HFSSerialization::loadFileRecord(entry.file, body)) HFSEditFail("EDIT_BAD_RECORD");
        return entry;
    }
    // Threads are expected among a folder's records and are merely skipped; any other type ends
    // the edit.
    if (type == kHFSFolderThreadRecord || type == kHFSFileThreadRecord) return std::nullopt;
    HFSEditFail("EDIT_BAD_RECORD");
}

}  // namespace

std::optional<HFSVolumeEditor::Entry> HFSVolumeEditor::lookup(uint32_t parentID, std::span<const uint8_t> name) {
    auto record = catalog_->find(catalogKey(parentID, name));
    if (!record) return std::nullopt;
    return decodeEntry<Entry>(*record);
}

// Takes two searches: the thread at (cnid, empty name) gives the parent and the name, and these
// lead to the item itself. A file without a thread is therefore not found this way.
std::optional<HFSVolumeEditor::Entry> HFSVolumeEditor::entryForCNID(uint32_t cnid) {
    auto record = catalog_->find(catalogKey(cnid, {}));
    if (!record) return std::nullopt;
    auto thread = threadOf(*record);
    if (!thread) return std::nullopt;
    const size_t length = std::min<size_t>(thread->nodeName[0], kHFSMaxNameLength);
    auto entry = lookup(thread->parentID, std::span<const uint8_t>(thread->nodeName + 1, length));
    // An item that is missing or carries another CNID means thread and record disagree; going on
    // would change the wrong item.
    if (!entry || entry->cnid() != cnid) HFSEditFail("EDIT_BAD_THREAD %@", cnid);
    return entry;
}

// Walks down from the root folder one component at a time. Empty components are skipped, so
// "/a//b/" looks up a, then b, and "" or "/" gives the root folder.
HFSVolumeEditor::Entry HFSVolumeEditor::entryForPath(const std::string& path) {
    auto entry = entryForCNID(kHFSRootFolderID);
    if (!entry) HFSEditFail("EDIT_BAD_THREAD %@", kHFSRootFolderID);
    size_t at = 0;
    while (at < path.size()) {
        // After the last slash find returns npos, which min turns into the path's size; `at` then
        // passes the end and the loop stops.
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string component = path.substr(at, end - at);
        at = end + 1;
        if (component.empty()) continue;
        if (!entry->isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(*entry));
        auto child = lookup(entry->cnid(), hfsName(component));
        if (!child) HFSEditFail("EDIT_NOT_FOUND %@", path);
        entry = std::move(child);
    }
    return *entry;
}

std::vector<HFSVolumeEditor::Entry> HFSVolumeEditor::children(uint32_t folderID) {
    std::vector<Entry> found;
    // The walk starts at the folder's own thread, which decodes to nothing, and runs on through
    // its children, as records are sorted by parent ID first.
    catalog_->visitFrom(catalogKey(folderID, {}), [&](std::span<const uint8_t> record) {
        // The parent ID lies at byte 2 of the key, after the length byte and a reserved byte. The
        // first different one ends the walk.
        if (BigEndianReader(record).u32(2) != folderID) return false;
        if (auto entry = decodeEntry<Entry>(record)) found.push_back(std::move(*entry));
        return true;
    });
    return found;
}

std::string HFSVolumeEditor::pathOf(const Entry& entry) {
    std::string path = HFSSerialization::decodeHFSFilename(entry.name);
    uint32_t parent = entry.parentID;
    // The depth limit ends the climb when damaged threads form a loop.
    for (int depth = 0; parent != kHFSRootFolderID && parent != kHFSRootParentID && depth < 1000; ++depth) {
        auto folder = entryForCNID(parent);
        if (!folder) break;
        path = HFSSerialization::decodeHFSFilename(folder->name) + "/" + path;
        parent = folder->parentID;
    }
    // Only the root folder has kHFSRootParentID as its parent, and it shows as "/"; an item "a"
    // directly inside it shows as "/a".
    return parent == kHFSRootParentID ? "/" : "/" + path;
}

uint32_t HFSVolumeEditor::newCNID() {
    // Zero means not yet worked out. The last record has the greatest parent ID, so no thread
    // exists above it: if that is 40, IDs from 41 on need no search.
    if (threadFreeFrom_ == 0) {
        const auto last = catalog_->lastRecord();
        threadFreeFrom_ = last && last->size() >= 6 ? BigEndianReader(*last).u32(2) + 1 : 1;
    }
    for (uint32_t probe = 0; probe < kCNIDProbes; ++probe) {
        const uint32_t next = mdb_.drNxtCNID;  // packed: copied before std::max takes a reference
        const uint32_t cnid = std::max(next, kHFSFirstGeneratedCNID);
        // The greatest ID is not handed out, since the next one would wrap to 0.
        if (cnid == UINT32_MAX) break;
        // Moved on before the search, so that a taken ID is not tried again.
        mdb_.drNxtCNID = cnid + 1;
        if (cnid < threadFreeFrom_ && catalog_->find(catalogKey(cnid, {}))) continue;
        // Its thread, if it gets one, is the greatest key so far.
        threadFreeFrom_ = std::max(threadFreeFrom_, cnid + 1);
        return cnid;
    }
    HFSEditFail("EDIT_NO_CNID");
}

// ---- Changing entries ------------------------------------------------------------

void HFSVolumeEditor::adjustParent(uint32_t parentID, bool isFolder, int delta) {
    auto parent = entryForCNID(parentID);
    if (!parent || !parent->isFolder) HFSEditFail("EDIT_BAD_THREAD %@", parentID);
    // Computed in signed 64 bits, so that taking 1 from 0 gives -1 and is caught instead of
    // wrapping to a large count.
    const int64_t valence = int64_t{parent->folder.valence} + delta;
    if (valence < 0 || valence > kLargestValence) HFSEditFail("EDIT_FOLDER_FULL %@", pathOf(*parent));
    parent->folder.valence = static_cast<uint16_t>(valence);
    parent->folder.modifyDate = HFSEditNow();
    updateEntry(*parent);
    // The first two counts cover only items directly in the root folder, the last two the whole
    // volume.
    if (parentID == kHFSRootFolderID && isFolder) mdb_.drNmRtDirs = static_cast<uint16_t>(mdb_.drNmRtDirs + delta);
    if (parentID == kHFSRootFolderID && !isFolder) mdb_.drNmFls = static_cast<uint16_t>(mdb_.drNmFls + delta);
    if (isFolder) mdb_.drDirCnt = static_cast<uint32_t>(mdb_.drDirCnt + delta);
    else mdb_.drFilCnt = static_cast<uint32_t>(mdb_.drFilCnt + delta);
}

// Changes to the folder being gathered are only summed here, so its record and the MDB's counts
// lag behind until flushValences; other folders are updated at once.
void HFSVolumeEditor::changeValence(uint32_t parentID, bool isFolder, int delta) {
    if (parentID != gathered_.folderID || parentID == 0) {
        adjustParent(parentID, isFolder, delta);
        return;
    }
    (isFolder ? gathered_.folders : gathered_.files) += delta;
    // Remembers that something changed even when the sums cancel out, as with one file added and
    // one removed.
    gathered_.touched = true;
}

void HFSVolumeEditor::flushValences() {
    // Emptied before anything is applied, so a failure below cannot lead to the same sums being
    // added twice.
    const GatheredValence gathered = std::exchange(gathered_, GatheredValence{});
    // With both sums 0 but the folder touched, a change of 0 still renews its modification date.
    if (gathered.files != 0 || (gathered.touched && gathered.folders == 0))
        adjustParent(gathered.folderID, false, gathered.files);
    if (gathered.folders != 0) adjustParent(gathered.folderID, true, gathered.folders);
}

// With `known`, the caller vouches that neither the name nor the thread is in the catalog yet,
// which saves both searches.
void HFSVolumeEditor::insertEntry(Entry& entry, bool known) {
    if (entry.name.empty() || entry.name.size() > kHFSMaxNameLength) HFSEditFail("EDIT_BAD_NAME %@", "");
    if (!known && lookup(entry.parentID, entry.name)) HFSEditFail("EDIT_EXISTS %@", pathOf(entry));
    catalog_->insert(encodedRecord(entry));
    // A folder always gets a thread, a file only when its flag asks for one.
    const bool hasThread = entry.isFolder || (entry.file.flags & kHFSThreadExistsMask) != 0;
    if (hasThread) {
        HFSCatalogThread thread{};
        thread.recordType = entry.isFolder ? kHFSFolderThreadRecord : kHFSFileThreadRecord;
        thread.parentID = entry.parentID;
        thread.nodeName[0] = static_cast<uint8_t>(entry.name.size());
        std::copy(entry.name.begin(), entry.name.end(), thread.nodeName + 1);
        Bytes record = catalogKey(entry.cnid(), {});
        const Bytes body = HFSSerialization::dataFromThreadRecord(thread);
        record.insert(record.end(), body.begin(), body.end());
        // A thread left over under this CNID is overwritten, because insert ends the edit on a
        // duplicate key.
        if (!known && catalog_->find(catalogKey(entry.cnid(), {}))) catalog_->replace(record);
        else catalog_->insert(record);
    }
    changeValence(entry.parentID, entry.isFolder, +1);
}

void HFSVolumeEditor::removeEntry(const Entry& entry) {
    noteRemoval();
    catalog_->remove(catalogKey(entry.parentID, entry.name));
    // Searched for first, since a file may have no thread and remove fails on a missing key.
    if (auto thread = catalog_->find(catalogKey(entry.cnid(), {})); thread && threadOf(*thread))
        catalog_->remove(catalogKey(entry.cnid(), {}));
    changeValence(entry.parentID, entry.isFolder, -1);
}

// The record is found by its key, so parent and name must be unchanged; a move or rename needs the
// entry removed and inserted again.
void HFSVolumeEditor::updateEntry(const Entry& entry) { catalog_->replace(encodedRecord(entry)); }

}  // namespace hfs
