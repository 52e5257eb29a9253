// The operations of an edit that work inside the volume: making folders,
// removing items, moving and renaming them, setting their Finder information,
// naming the volume and blessing a System Folder.
#include <chrono>

#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSVolumeEditor.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSNameMapping.h"
#include "macfiles/ResourceMap.h"

namespace hfs {
namespace {

// A label number moves up by this one bit to land under kHFSFinderLabelMask: label 3 becomes 6
// before the mask is applied.
constexpr uint16_t kLabelShift = 1;

}  // namespace

// Trailing slashes are dropped first, so "/A/B/" gives "/A" and "B". "/A" gives an empty parent
// and "A", as does a plain "A". "/" comes back as two empty strings, which the callers take as the
// root.
std::pair<std::string, std::string> HFSEditSplitPath(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return {"", trimmed};
    return {trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

// Inserts without looking for an item of the same name, so callers must have looked up (parentID,
// name) first. The new CNID is returned so that makeFolder can go on building the next level below
// it.
uint32_t HFSVolumeEditor::makeFolderNamed(uint32_t parentID, const Bytes& name) {
    Entry entry;
    entry.parentID = parentID;
    entry.name = name;
    entry.isFolder = true;
    entry.folder.recordType = kHFSFolderRecord;
    entry.folder.folderID = newCNID();
    entry.folder.createDate = entry.folder.modifyDate = HFSEditNow();
    insertEntry(entry);
    return entry.folder.folderID;
}

bool HFSVolumeEditor::makeFolder(const std::string& path, bool withParents, Error* error) {
    return run(
        [&] {
            const auto [parentPath, last] = HFSEditSplitPath(path);
            if (last.empty() || last == "/") HFSEditFail("EDIT_EXISTS %@", "/");
            uint32_t parentID = kHFSRootFolderID;
            // With withParents the path is walked from the root one component at a time, and
            // folders that are missing are made on the way. For "/A/B/C" this loop handles "A" and
            // "B"; "C" is left to the code after it.
            if (withParents) {
                size_t at = 0;
                while (at < parentPath.size()) {
                    // find gives npos after the last slash, and min turns that into the end of the
                    // string.
                    const size_t end = std::min(parentPath.find('/', at), parentPath.size());
                    const std::string component = parentPath.substr(at, end - at);
                    at = end + 1;
                    // A leading or doubled slash yields an empty component, which names nothing
                    // and is skipped.
                    if (component.empty()) continue;
                    auto child = lookup(parentID, hfsName(component));
                    if (child && !child->isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(*child));
                    // Found or new, this folder becomes the parent in which the next component is
                    // looked up.
                    parentID = child ? child->cnid() : makeFolderNamed(parentID, hfsName(component));
                }
            } else {
                const Entry parent = entryForPath(parentPath);
                if (!parent.isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(parent));
                parentID = parent.cnid();
            }
            const Bytes name = hfsName(last);
            if (auto existing = lookup(parentID, name)) {
                // With withParents a folder that is already there counts as success. A file of
                // that name still fails, and so does an existing folder without withParents.
                if (withParents && existing->isFolder) return;
                HFSEditFail("EDIT_EXISTS %@", pathOf(*existing));
            }
            makeFolderNamed(parentID, name);
        },
        error);
}

// ---- Removing ------------------------------------------------------------------------

void HFSVolumeEditor::removeTree(const Entry& entry) {
    report([&] { return HFSSerialization::decodeHFSFilename(entry.name); }, 0);
    if (entry.isFolder) {
        for (const Entry& child : children(entry.cnid())) removeTree(child);
        // A blessed folder that goes leaves the volume unblessed.
        if (mdb_.drFndrInfo[0] == entry.cnid()) mdb_.drFndrInfo[0] = 0;
        // The record is looked up again because the copy in `entry` was taken before the children
        // went. removeEntry thus gets the folder as the catalog holds it now, and the old copy
        // serves only if the lookup finds nothing.
        auto emptied = lookup(entry.parentID, entry.name);
        removeEntry(emptied ? *emptied : entry);
        return;
    }
    releaseFile(entry);
    removeEntry(entry);
}

bool HFSVolumeEditor::removeItem(const std::string& path, bool recursive, Error* error) {
    return run(
        [&] {
            const Entry entry = entryForPath(path);
            // The root folder is recognised by its parent, kHFSRootParentID, which is the parent
            // ID given to the root's own record.
            if (entry.parentID == kHFSRootParentID) HFSEditFail("EDIT_ROOT_NOT_REMOVABLE");
            // valence is the number of items directly in the folder, so an empty folder can go
            // without `recursive`.
            if (entry.isFolder && entry.folder.valence != 0 && !recursive)
                HFSEditFail("EDIT_FOLDER_NOT_EMPTY %@ %@", pathOf(entry), entry.folder.valence);
            progressState_ = HFSEditProgress{};  // the items to go are not counted first
            removeTree(entry);
        },
        error);
}

// ---- Moving and renaming ------------------------------------------------------------

bool HFSVolumeEditor::isInside(uint32_t folderID, uint32_t ancestorID) {
    // Climbs from folderID through the parents until it meets ancestorID or the root. The
    // comparison comes first, so a folder counts as inside itself, which moveItem relies on. The
    // bound on depth stops a damaged catalog whose parent links form a loop: it ends in a failure
    // instead of running forever.
    for (int depth = 0; depth < 10000; ++depth) {
        if (folderID == ancestorID) return true;
        if (folderID == kHFSRootFolderID || folderID == kHFSRootParentID) return false;
        auto folder = entryForCNID(folderID);
        if (!folder) return false;
        folderID = folder->parentID;
    }
    HFSEditFail("EDIT_BAD_THREAD %@", folderID);
}

bool HFSVolumeEditor::moveItem(const std::string& from, const std::string& to, Error* error) {
    return run(
        [&] {
            const Entry source = entryForPath(from);
            if (source.parentID == kHFSRootParentID) HFSEditFail("EDIT_ROOT_NOT_MOVABLE");
            // Into a folder that is there, keeping the name; else to the new path.
            uint32_t parentID = 0;
            Bytes name;
            const auto [parentPath, last] = HFSEditSplitPath(to);
            const Entry parent = entryForPath(parentPath);
            // A destination of "/" has no last name to look up, so the parent itself is the
            // target.
            auto target = last.empty() || last == "/" ? std::optional<Entry>(parent) : lookup(parent.cnid(), hfsName(last));
            // A target that is the source itself is not a folder to move into. HFS names compare
            // without regard to case, so renaming the folder "docs" to "Docs" finds "docs" here
            // and must go on as a rename in the other branch.
            if (target && target->isFolder && target->cnid() != source.cnid()) {
                parentID = target->cnid();
                name = source.name;
            } else {
                if (!parent.isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(parent));
                parentID = parent.cnid();
                name = hfsName(last);
            }
            // A folder put below itself would be cut off from the root. The test covers the new
            // parent being the source or lying at any depth below it, and it must come before the
            // first change to the catalog.
            if (source.isFolder && isInside(parentID, source.cnid()))
                HFSEditFail("EDIT_MOVE_INTO_ITSELF %@ %@", pathOf(source), to);
            // Finding the source under the new key is no clash: it is a change of case or a move
            // to where the item already is.
            if (auto existing = lookup(parentID, name); existing && existing->cnid() != source.cnid())
                HFSEditFail("EDIT_EXISTS %@", pathOf(*existing));
            // A new key: the record is put back in its new place, and its thread with it.
            removeEntry(source);
            // The copy keeps the CNID. The items in a moved folder are keyed by that number and
            // not by the folder's name or place, so their records can stay as they are.
            Entry moved = source;
            moved.parentID = parentID;
            moved.name = name;
            insertEntry(moved);
        },
        error);
}

// ---- Finder information ------------------------------------------------------------

bool HFSVolumeEditor::setInfo(const std::string& path, const HFSEditInfo& info, Error* error) {
    return run(
        [&] {
            Entry entry = entryForPath(path);
            // The request is refused as a whole before anything is set, so a folder given a type
            // code does not get its flags changed either.
            if (entry.isFolder && (info.typeCode || info.creatorCode || info.locked))
                HFSEditFail("EDIT_FOLDER_HAS_NO_CODES %@", pathOf(entry));
            // A reference into the local entry: the catalog sees none of the changes below until
            // updateEntry, so a failure before that leaves the record as it was.
            uint16_t& flags = entry.isFolder ? entry.folder.userInfo.frFlags : entry.file.userInfo.fdFlags;
            // Bits are set first and cleared second, so a bit in both masks ends up off.
            flags = static_cast<uint16_t>((flags | info.flagsOn) & ~info.flagsOff);
            // The old label bits are cleared before the new ones go in, or the two would mix. The
            // second mask keeps a label that is too large from spilling into neighbouring flags.
            if (info.label)
                flags = static_cast<uint16_t>((flags & ~kHFSFinderLabelMask) | ((*info.label << kLabelShift) & kHFSFinderLabelMask));
            // The root folder's name is never locked: checkers report one that is.
            if (entry.parentID == kHFSRootParentID && (flags & kHFSFinderNameLocked) != 0)
                HFSEditFail("EDIT_ROOT_NAME_LOCKED");
            if (info.created) {
                const uint32_t date = HFSSerialization::hfsDateFromCocoaDate(HFSClampedHostDate(info.created));
                if (entry.isFolder) entry.folder.createDate = date;
                else entry.file.createDate = date;
            }
            if (info.modified) {
                const uint32_t date = HFSSerialization::hfsDateFromCocoaDate(HFSClampedHostDate(info.modified));
                if (entry.isFolder) entry.folder.modifyDate = date;
                else entry.file.modifyDate = date;
            }
            if (!entry.isFolder) {
                if (info.typeCode) entry.file.userInfo.fdType = *info.typeCode;
                if (info.creatorCode) entry.file.userInfo.fdCreator = *info.creatorCode;
                if (info.locked)
                    entry.file.flags = static_cast<uint8_t>(*info.locked ? entry.file.flags | kHFSFileLockedMask
                                                                         : entry.file.flags & ~kHFSFileLockedMask);
            }
            updateEntry(entry);
        },
        error);
}

// The volume's name is its root folder's: the root record (keyed by parent
// 1 and the name) moves to its new key, the root thread and drVN follow.
bool HFSVolumeEditor::setVolumeName(const std::string& name, Error* error) {
    return run(
        [&] {
            // The length is checked on the converted bytes, since those are what is stored and
            // counted in the length byte.
            Bytes bytes = HFSVolumeNameForHostName(name);
            if (bytes.empty() || bytes.size() > kHFSMaxVolumeNameLength) HFSEditFail("EDIT_BAD_NAME %@", name);
            auto root = entryForCNID(kHFSRootFolderID);
            if (!root) HFSEditFail("EDIT_BAD_THREAD %@", kHFSRootFolderID);
            // The old record goes first: a new name that differs only in case has an equal key,
            // and the insert would meet the old record.
            catalog_->remove(catalogKey(root->parentID, root->name));
            Entry renamed = *root;
            renamed.name = bytes;
            catalog_->insert(encodedRecord(renamed));
            HFSCatalogThread thread{};
            thread.recordType = kHFSFolderThreadRecord;
            thread.parentID = kHFSRootParentID;
            thread.nodeName[0] = static_cast<uint8_t>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), thread.nodeName + 1);
            // The thread's key is the root's own CNID with an empty name. A rename does not alter
            // it, so the record is replaced in place, unlike the folder record above.
            Bytes record = catalogKey(kHFSRootFolderID, {});
            const Bytes body = HFSSerialization::dataFromThreadRecord(thread);
            record.insert(record.end(), body.begin(), body.end());
            catalog_->replace(record);
            // Clearing the field first leaves no tail of a longer old name: "Data" written over
            // "Backup" would otherwise keep "up" behind it.
            std::fill(std::begin(mdb_.drVN), std::end(mdb_.drVN), 0);
            mdb_.drVN[0] = static_cast<uint8_t>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), mdb_.drVN + 1);
        },
        error);
}

// ---- Blessing ------------------------------------------------------------------------

bool HFSVolumeEditor::blessFolder(const std::string& path, Error* error) {
    return run(
        [&] {
            const Entry folder = entryForPath(path);
            if (!folder.isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(folder));
            // The first long of the Finder information holds the CNID of the blessed folder. It is
            // set before the search for a System file, so the folder is blessed even when no boot
            // blocks can be written.
            mdb_.drFndrInfo[0] = folder.cnid();
            // No catalog record is touched here, so the change is flagged by hand.
            changed_ = true;
            // The System file of the folder (the first in catalog order) holds the boot blocks.
            std::optional<Entry> system;
            // The loop visits all children, but `!system` keeps the first match.
            for (const Entry& child : children(folder.cnid()))
                if (!system && !child.isFolder && child.file.userInfo.fdType == kSystemFileType &&
                    child.file.userInfo.fdCreator == kSystemFileCreator)
                    system = child;
            if (!system) {
                notes_.push_back(QWLocalizedText("EDIT_BLESSED_WITHOUT_SYSTEM %@", pathOf(folder)));
                return;
            }
            Error problem;
            // 0xFF is the HFS fork number of the resource fork. A fork that does not parse gives
            // no map and ends in the note below, not in a failure of the edit.
            auto resources = ResourceMap::resourceMapWithFork(readFork(system->file, 0xFF, 1u << 25), &problem);
            const std::optional<Bytes> bootBlocks = resources ? bootBlocksOfSystemFile(*resources) : std::nullopt;
            if (!bootBlocks) {
                notes_.push_back(QWLocalizedText("EDIT_BOOT_BLOCKS_NONE %@", pathOf(*system)));
                return;
            }
            // Boot blocks sit at the very start of an HFS volume, hence offset 0.
            writeVolume(0, *bootBlocks);
            notes_.push_back(QWLocalizedText("BOOT_BLOCKS_FROM %@", pathOf(*system)));
        },
        error);
}

}  // namespace hfs
