// The source tree scan: every folder, file and thread record of the catalog's
// leaf level, numbered and packed in catalog key order into leaf nodes.
//
// Breadth-first over the host folders; the entries of each folder get their
// HFS names (distinct under the catalog ordering) and CNIDs from 17 upwards in
// catalog name order. A thread record sorts directly before its item's
// children, so the pending threads (kept in CNID order) are added before each
// folder's entries. Each record is encoded into the leaf nodes' bytes as soon
// as it is made (HFSLeafNodeBuffer.h); of each file the data writer keeps
// only where its forks come from, so that it copies exactly the forks measured here.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "codec/BigEndian.h"
#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "records/HFSCatalogThreadRecord.h"
#include "host/HostItem.h"
#include "macfiles/ResourceMap.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// A folder's Finder flag "name locked": a root folder carrying it is reported by checkers.
constexpr uint16_t kFinderNameLockedFlag = 0x1000;
// The Finder's invisible flag, the same bit in a file's fdFlags and a folder's frFlags.
constexpr uint16_t kFinderInvisibleFlag = 0x4000;
constexpr uint64_t kHFSLargestValence = 65535;

std::filesystem::path standardizedPath(const std::filesystem::path& url) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(url, ec);
    return (ec ? url : absolute).lexically_normal();
}

// True when the HFS name is more than the host name in Mac OS Roman.
bool isRenamed(std::string_view hostName, const Bytes& hfsName) {
    uint8_t buffer[256] = {};
    HFSSerialization::encodeHFSFilename(hostName, buffer, sizeof buffer);
    return !std::equal(hfsName.begin(), hfsName.end(), buffer + 1, buffer + 1 + buffer[0]);
}

// The HFS name (host form) of the entry that holds the name `hostName`
// would have had alone, when that is why it was renamed; empty otherwise. The
// folder's names are indexed on the first such rename, so a folder of
// clashes costs one pass, and one that has none nothing.
class NameHolders {
public:
    explicit NameHolders(const std::vector<Bytes>& names) : names_(names) {}
    std::string holderOf(std::string_view hostName, const Bytes& given) {
        const Bytes alone = HFSEntryNameForHostName(hostName);
        if (HFSCatalogNameEqual()(alone, given)) return {};
        if (byName_.empty())
            for (size_t i = 0; i < names_.size(); ++i) byName_.emplace(names_[i], i);
        auto holder = byName_.find(alone);
        return holder == byName_.end() ? std::string() : HFSHostNameForMacRoman(names_[holder->second]);
    }

private:
    const std::vector<Bytes>& names_;
    std::unordered_map<Bytes, size_t, HFSCatalogNameHash, HFSCatalogNameEqual> byName_;
};

// The root folder of a single-file source is named after the file: without a
// leading "." and without its extension.
Bytes rootNameForFile(const std::string& fileName) {
    std::string name = fileName.size() >= 2 && fileName[0] == '.' ? fileName.substr(1) : fileName;
    Bytes base = HFSSplitNameExtension(HFSMacRomanNameForHostName(name)).base;
    if (base.size() > kHFSLongestVolumeName)
        base.resize(HFSSerialization::characterBoundary(base, kHFSLongestVolumeName));
    if (base.empty()) base.push_back('_');
    return base;
}

// The record's place for "no node": records are encoded and dropped at once.
const std::shared_ptr<HFSBTreeNode> kNoNode;

// The bytes of a leaf record: its key, then its body.
Bytes encodedRecord(const HFSBTreeRecord& record) {
    auto bytes = record.dataRepresentationWithError();
    if (!bytes) throw std::runtime_error("catalog record not encoded");
    return std::move(*bytes);
}

// Where a host folder is, for the loop test; zeros when it cannot be told.
std::pair<uint64_t, uint64_t> folderIdentity(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return {0, 0};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Whether a folder entry leads back to folder `index` or one of its
// ancestors: a followed link that does is left out (warned about); a plain
// folder that does (a bind mount of a parent) fails the build with "FOLDER_LOOP".
enum class FolderLoop { None, LeftOut, Failed };
FolderLoop folderLoop(const HostItem& item, size_t index, const HFSPartition::BuildState& state,
                      const HFSBuildOptions& options, Error* error) {
    if (item.type != HostItem::Type::Folder) return FolderLoop::None;
    const auto [device, inode] = folderIdentity(item.url);
    if (inode == 0 || !state.isFolderOrAncestor(index, device, inode)) return FolderLoop::None;
    if (!item.isFollowedLink) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FOLDER_LOOP", item.url.string());
        return FolderLoop::Failed;
    }
    QWLogWarning(QWLocalizedText("LINK_LOOP %@", item.url.string()));
    if (options.itemLeftOut) options.itemLeftOut(HostLeftOutItem{item.url, HostLeftOutReason::LinkLoop});
    return FolderLoop::LeftOut;
}

// Sets the valence of the folder record at `location`.
void setValence(HFSPartition::BuildState& state, const HFSLeafNodeBuffer::Location& location, uint64_t valence) {
    std::span<uint8_t> record = state.leaves.record(location);
    BigEndianSpanWriter writer(record);
    writer.u16(HFSLeafNodeBuffer::bodyOffset(record) + offsetof(HFSCatalogFolder, valence), static_cast<uint16_t>(valence));
}

// A catalog key of HFS name bytes (at most 31 of them, as the name mapping gives them).
HFSCatalogKey catalogKey(std::span<const uint8_t> name, uint32_t parentID) {
    HFSCatalogKey key{};
    const size_t length = std::min<size_t>(name.size(), kHFSMaxNameLength);
    key.keyLength = static_cast<uint8_t>(kHFSCatalogKeyMinimumLength + length);
    key.parentID = parentID;
    key.nodeName[0] = static_cast<uint8_t>(length);
    std::copy_n(name.begin(), length, key.nodeName + 1);
    return key;
}

// The longest leaf record: a key of 37 bytes padded to 38, and a file's body.
constexpr size_t kLongestLeafRecord = 38 + kHFSCatalogFileSize;

// Appends the leaf record of `key` and `body`, assembled in place.
HFSLeafNodeBuffer::Location appendRecord(HFSPartition::BuildState& state, const HFSCatalogKey& key,
                                         std::span<const uint8_t> body) {
    std::array<uint8_t, kLongestLeafRecord> record;
    const size_t keyLength = static_cast<size_t>(HFSSerialization::encodedLengthOfCatalogKey(key));
    if (keyLength + body.size() > record.size()) throw std::runtime_error("catalog record too long");
    HFSSerialization::encodeCatalogKey(key, std::span<uint8_t>(record.data(), keyLength));
    std::copy(body.begin(), body.end(), record.begin() + static_cast<std::ptrdiff_t>(keyLength));
    return state.leaves.append(std::span<const uint8_t>(record.data(), keyLength + body.size()));
}

// Packs the pending threads of every CNID up to `cnid`.
void packThreadsUpTo(HFSPartition::BuildState& state, uint32_t cnid) {
    while (!state.threads.empty() && state.threads.front().cnid <= cnid) {
        const HFSPartition::BuildState::PendingThread& pending = state.threads.front();
        // The thread names the item as its record's key does, byte for byte.
        HFSCatalogKey key{};
        if (!HFSSerialization::loadCatalogKey(key, state.leaves.record(pending.record)))
            throw std::runtime_error("catalog key not read back");
        HFSCatalogThread thread{};
        thread.recordType = pending.isFolder ? kHFSFolderThreadRecord : kHFSFileThreadRecord;
        thread.parentID = key.parentID;
        std::copy(std::begin(key.nodeName), std::end(key.nodeName), thread.nodeName);
        std::array<uint8_t, kHFSCatalogThreadSize> body;
        HFSSerialization::encodeThreadRecord(thread, body);
        appendRecord(state, catalogKey({}, pending.cnid), body);
        state.threads.pop_front();
    }
}

// The entries of the folder being listed, kept compactly until the folder's
// names, and so its CNIDs and the catalog order, are known: each one's host
// name and record body (its CNID still 0), and what the build keeps of it.
// Nothing of the host items themselves stays: a folder of any size costs a
// couple of hundred bytes per entry here.
struct PendingEntries {
    struct Entry {
        uint32_t nameOffset = 0, nameLength = 0;
        uint16_t bodyLength = 0;
        bool isFolder = false;
        bool isSystemFile = false, isFinder = false;
        uint32_t detail = 0;  // index in `folders` or `files`
        int32_t url = -1;     // index in `urls` when the item's path is not the folder's path / name
        uint32_t keptCNID = 0;  // the CNID an item of a volume keeps (0: numbered by the scan)
    };
    // Deques: growing never copies what is kept already.
    std::deque<Entry> entries;
    std::string names;
    std::deque<std::array<uint8_t, kHFSCatalogFileSize>> bodies;  // a folder's body is shorter
    std::deque<HFSPartition::BuildState::Folder> folders;
    std::deque<HFSPartition::BuildState::File> files;
    std::vector<std::string> urls;
    std::map<uint32_t, HFSPartition::BuildState::SystemFile> systemFiles;  // by entry index

    std::string_view name(const Entry& entry) const { return {names.data() + entry.nameOffset, entry.nameLength}; }
    std::span<uint8_t> body(uint32_t index) { return {bodies[index].data(), entries[index].bodyLength}; }
};

// The record body of an item that keeps its catalog entry: the source's
// record as it is, but for where the forks go, which the data writer decides.
bool keptBody(const HostItem& item, PendingEntries::Entry& entry, PendingEntries& pending) {
    const HostItemCatalogEntry& catalog = *item.catalog;
    entry.keptCNID = catalog.cnid;
    std::array<uint8_t, kHFSCatalogFileSize>& body = pending.bodies.emplace_back();
    if (catalog.isFolder) {
        const Bytes encoded = HFSSerialization::dataFromFolderRecord(catalog.folder);
        entry.bodyLength = static_cast<uint16_t>(std::min<size_t>(encoded.size(), kHFSCatalogFileSize));
        std::copy_n(encoded.begin(), entry.bodyLength, body.begin());
        return true;
    }
    HFSCatalogFile file = catalog.file;
    file.dataStartBlock = file.rsrcStartBlock = 0;
    file.dataPhysicalSize = file.rsrcPhysicalSize = 0;
    file.dataExtents = file.rsrcExtents = HFSExtentRecord{};
    file.dataLogicalSize = static_cast<int32_t>(static_cast<uint32_t>(item.dataFork.length));
    file.rsrcLogicalSize = static_cast<int32_t>(static_cast<uint32_t>(item.resourceFork.length));
    HFSSerialization::encodeFileRecord(file, body);
    entry.bodyLength = static_cast<uint16_t>(kHFSCatalogFileSize);
    return true;
}

// Keeps an entry of the folder `parentIndex` for later: its record body, made
// from the item's metadata, and where its forks or its own entries come from.
bool prepareEntry(HostItem& item, size_t parentIndex, HFSPartition::BuildState& state, PendingEntries& pending,
                  Error* error) {
    const HFSPartition::BuildState::Folder& parent = state.folders[parentIndex];
    PendingEntries::Entry entry;
    entry.nameOffset = static_cast<uint32_t>(pending.names.size());
    entry.nameLength = static_cast<uint32_t>(item.name.size());
    pending.names += item.name;
    // Whether the item is at parent.path + '/' + name, as nearly every one is.
    const std::string_view url = item.url.native();
    const bool atOwnPath = url.size() == parent.path.size() + 1 + item.name.size() && url.starts_with(parent.path) &&
                           url[parent.path.size()] == '/' && url.ends_with(item.name);
    if (!atOwnPath) {
        entry.url = static_cast<int32_t>(pending.urls.size());
        pending.urls.push_back(item.url.string());
    }
    entry.isFolder = item.type == HostItem::Type::Folder;
    if (item.catalog) {
        if (!keptBody(item, entry, pending)) return false;
    } else if (entry.isFolder) {
        auto folder = HFSCatalogFolderRecord::recordWithNode(kNoNode, std::string_view(), 0, parent.cnid, error);
        if (!folder) return false;
        HFSCopyFolderMetadata(*folder, item);
        if (HFSHiddenLikeUnix(item)) folder->setFinderFlags(folder->finderFlags() | kFinderInvisibleFlag);
        const Bytes body = HFSSerialization::dataFromFolderRecord(folder->folderDescriptor());
        entry.bodyLength = static_cast<uint16_t>(std::min<size_t>(body.size(), kHFSCatalogFileSize));
        std::copy_n(body.begin(), entry.bodyLength, pending.bodies.emplace_back().begin());
    }
    if (entry.isFolder) {
        HFSPartition::BuildState::Folder kept;
        kept.parentID = parent.cnid;
        std::tie(kept.device, kept.inode) = folderIdentity(item.url);
        kept.path = item.url.string();
        entry.detail = static_cast<uint32_t>(pending.folders.size());
        pending.folders.push_back(std::move(kept));
    } else {
        // Regular files, symbolic links whatever they point to, FIFOs, sockets
        // and devices. The body is encoded where it is kept: no record object,
        // no vector (its CNID, still 0, is patched in once the names are known).
        if (!item.catalog) {
            HFSCatalogFile file{};
            file.recordType = kHFSFileRecord;
            if (!HFSCopyFileMetadata(file, item, error)) return false;
            if (HFSHiddenLikeUnix(item))
                file.userInfo.fdFlags = static_cast<uint16_t>(file.userInfo.fdFlags | kFinderInvisibleFlag);
            HFSSerialization::encodeFileRecord(file, pending.bodies.emplace_back());
            entry.bodyLength = static_cast<uint16_t>(kHFSCatalogFileSize);
        }
        HFSPartition::BuildState::File kept;
        kept.folder = static_cast<uint32_t>(parentIndex);
        kept.dataLength = static_cast<uint32_t>(item.dataFork.length);
        kept.rsrcLength = static_cast<uint32_t>(item.resourceFork.length);
        const bool wholeFile = item.dataFork.kind == HostForkSource::Kind::Empty ||
                               (item.dataFork.kind == HostForkSource::Kind::File && item.dataFork.offset == 0 &&
                                item.dataFork.file.native() == item.url.native());
        entry.isSystemFile = item.info->typeCode() == kSystemFileType && item.info->creatorCode() == kSystemFileCreator;
        entry.isFinder = item.info->typeCode() == kFinderFileType;
        if (entry.isSystemFile)
            pending.systemFiles[static_cast<uint32_t>(pending.entries.size())] =
                HFSPartition::BuildState::SystemFile{0, item.url.filename().string(), item.resourceFork};
        if (!wholeFile || item.resourceFork.kind != HostForkSource::Kind::Empty || entry.url >= 0 ||
            item.name.size() > UINT16_MAX) {
            kept.forks = static_cast<uint32_t>(state.forkSources.size());
            state.forkSources.emplace_back(std::move(item.dataFork), std::move(item.resourceFork));
        } else if (item.dataFork.openFile && item.dataFork.length != 0 && item.dataFork.openFile.use_count() == 1) {
            kept.fd = item.dataFork.openFile->release();
        }
        item.dataFork.openFile.reset();  // an empty file is not read: closed now
        entry.detail = static_cast<uint32_t>(pending.files.size());
        pending.files.push_back(kept);
    }
    pending.entries.push_back(entry);
    return true;
}

// Packs a kept entry's record, now that its HFS name and CNID are known, and
// queues its thread; a folder becomes one to list, a file one to copy.
void placeEntry(PendingEntries& pending, PendingEntries::Entry& entry, uint32_t entryIndex, const Bytes& nameBytes,
                uint32_t cnid, size_t parentIndex, HFSPartition::BuildState& state) {
    const uint32_t parentID = state.folders[parentIndex].cnid;
    std::span<uint8_t> body = pending.body(entryIndex);
    BigEndianSpanWriter writer(body);
    writer.u32(entry.isFolder ? offsetof(HFSCatalogFolder, folderID) : offsetof(HFSCatalogFile, fileID), cnid);
    const HFSLeafNodeBuffer::Location location = appendRecord(state, catalogKey(nameBytes, parentID), body);

    // An item that keeps its ID has its thread written from the source's table,
    // and its folder is listed in CNID order, already queued.
    if (entry.keptCNID == 0)
        state.threads.push_back(HFSPartition::BuildState::PendingThread{cnid, location, entry.isFolder});

    if (entry.isFolder) {
        if (entry.keptCNID != 0) return;
        HFSPartition::BuildState::Folder& folder = pending.folders[entry.detail];
        folder.cnid = cnid;
        folder.record = location;
        state.folders.push_back(std::move(folder));
        return;
    }
    HFSPartition::BuildState::File file = pending.files[entry.detail];
    file.record = location;
    file.nameOffset = static_cast<uint32_t>(state.hostNames.size());
    file.nameLength = static_cast<uint16_t>(std::min<size_t>(entry.nameLength, UINT16_MAX));
    state.hostNames.append(pending.name(entry).substr(0, file.nameLength));
    state.forkTotals.addFork(file.dataLength);
    state.forkTotals.addFork(file.rsrcLength);
    if (entry.isSystemFile) {
        HFSPartition::BuildState::SystemFile& system = pending.systemFiles[entryIndex];
        system.cnid = cnid;
        state.systemFiles.try_emplace(parentID, std::move(system));
    }
    if (entry.isFinder) state.foldersWithFinder.insert(parentID);
    state.files.push_back(file);
}

// The root folder record (CNID 2, in folder 1) and its thread: the first two
// records of the first leaf. Its name is the volume name.
bool addRootFolder(const HostItem& source, const std::filesystem::path& rootPath, HFSPartition::BuildState& state,
                   const HFSBuildOptions& options, bool isSourceItself, Error* error) {
    const bool isFolder = source.type == HostItem::Type::Folder;
    // A name asked for is mapped as every volume name is; else the source's.
    const bool named = !options.volumeName.empty();
    const std::string& hostName = named ? options.volumeName : source.name;
    const Bytes rootName = named || isFolder ? HFSVolumeNameForHostName(hostName) : rootNameForFile(source.name);
    auto root = HFSCatalogFolderRecord::recordWithNode(kNoNode, HFSHostNameForMacRoman(rootName), kHFSRootFolderID,
                                                       kHFSRootParentID, error);
    if (!root) return false;
    if (isFolder) HFSCopyFolderMetadata(*root, source);
    root->setFinderFlags(root->finderFlags() & ~kFinderNameLockedFlag);
    auto rootThread = HFSCatalogThreadRecord::threadRecordForRecord(root, error);
    if (!rootThread) return false;
    HFSPartition::BuildState::Folder entry;
    entry.cnid = kHFSRootFolderID;
    entry.parentID = kHFSRootParentID;
    entry.record = state.leaves.append(encodedRecord(*root));
    entry.path = rootPath.string();
    state.leaves.append(encodedRecord(*rootThread));
    state.folders.push_back(std::move(entry));
    // With several sources the root is no host item: the first source's own
    // name is reported as an entry's.
    if (isSourceItself && (isFolder || named) && options.renamed && isRenamed(hostName, rootName))
        options.renamed(source.url, hostName, root->name());
    state.itemCount = 1;
    return true;
}

// A single-file source: the only item of a root folder named after it.
bool addSingleFile(HFSPartition& partition, HostItem& source, uint32_t& counter, HFSPartition::BuildState& state,
                   Error* error) {
    const Bytes name = HFSEntryNameForHostName(source.name);
    const HFSBuildOptions& options = partition.buildOptions();
    if (options.renamed && isRenamed(source.name, name))
        options.renamed(source.url, source.name, HFSHostNameForMacRoman(name));
    setValence(state, state.folders.front().record, 1);
    PendingEntries pending;
    if (!prepareEntry(source, 0, state, pending, error)) return false;
    placeEntry(pending, pending.entries.front(), 0, name, counter++, 0, state);
    // The file's thread follows it at once: nothing else is in the volume.
    packThreadsUpTo(state, UINT32_MAX);
    state.itemCount = 2;
    return true;
}

// The items the scan could not read: a failure naming each of them (the first
// 20, then a count), or, when they are to be left out, one warning each and
// the count. Either way before any byte of the volume beyond the boot blocks.
bool reportUnreadableItems(const std::vector<HostUnreadableItem>& unreadable, bool skip, Error* error) {
    constexpr size_t kNamedItems = 20;
    if (skip) {
        for (const HostUnreadableItem& item : unreadable)
            QWLogWarning(QWLocalizedText("UNREADABLE_SKIPPED %@ %@", item.url.string(), item.reason));
        QWLogWarning(QWLocalizedText("UNREADABLE_SKIPPED_COUNT %@", unreadable.size()));
        return true;
    }
    std::string text = QWLocalizedText("UNREADABLE_ITEMS %@", unreadable.size());
    for (size_t i = 0; i < unreadable.size() && i < kNamedItems; ++i)
        text += "\n  " + QWLocalizedText("UNREADABLE_ITEM %@ %@", unreadable[i].url.string(), unreadable[i].reason);
    if (unreadable.size() > kNamedItems)
        text += "\n  " + QWLocalizedText("UNREADABLE_ITEM_MORE %@", unreadable.size() - kNamedItems);
    text += "\n" + QWLocalizedText("UNREADABLE_ITEMS_SKIP_HINT");
    if (error != nullptr) *error = Error{std::string(QWErrorDomain), QWGenericErrorCode, std::move(text)};
    return false;
}

// ---- A source whose items keep their catalog IDs --------------------------------
//
// The catalog is keyed by parent ID, then name; a thread record's key is its
// item's CNID and an empty name. So the leaves hold, for each CNID in
// ascending order, that item's thread (if it has one) and then, for a
// folder, its entries in name order. The source's table gives every CNID
// before anything is listed, so the scan walks it in that order: it writes
// each thread from the table and lists each folder when its CNID comes.

// The thread record of a table entry, naming the item as its record's key does.
void appendThread(HFSPartition::BuildState& state, const HFSSourceCatalogEntry& item, const Bytes& name) {
    HFSCatalogThread thread{};
    thread.recordType = item.isFolder ? kHFSFolderThreadRecord : kHFSFileThreadRecord;
    thread.parentID = item.parentID;
    const size_t length = std::min<size_t>(name.size(), kHFSMaxNameLength);
    thread.nodeName[0] = static_cast<uint8_t>(length);
    std::copy_n(name.begin(), length, thread.nodeName + 1);
    std::array<uint8_t, kHFSCatalogThreadSize> body;
    HFSSerialization::encodeThreadRecord(thread, body);
    appendRecord(state, catalogKey({}, item.cnid), body);
}

// The root folder record (key: folder 1 and the volume's name, given back
// in `name`), its valence the table's.
bool appendKeptRoot(HFSPartition::BuildState& state, const HFSBuildOptions& options, Bytes& name, Error* error) {
    auto root = state.source->rootItem(error);
    if (!root || !root->catalog) return false;
    if (options.itemImported) options.itemImported(*root);
    const HFSSourceCatalogEntry& table = state.source->catalogEntries()->front();
    name = options.volumeName.empty() ? root->catalog->hfsName : HFSVolumeNameForHostName(options.volumeName);
    HFSCatalogFolder folder = root->catalog->folder;
    folder.folderID = kHFSRootFolderID;
    folder.valence = static_cast<uint16_t>(table.valence);
    folder.userInfo.frFlags = static_cast<uint16_t>(folder.userInfo.frFlags & ~kFinderNameLockedFlag);
    const Bytes body = HFSSerialization::dataFromFolderRecord(folder);
    HFSPartition::BuildState::Folder entry;
    entry.cnid = kHFSRootFolderID;
    entry.parentID = kHFSRootParentID;
    entry.record = appendRecord(state, catalogKey(name, kHFSRootParentID), body);
    entry.path = table.path;
    state.folders.push_back(std::move(entry));
    state.itemCount = 1;
    return true;
}

// The number of entries the source's table gives folder `cnid`.
uint32_t keptValence(const HFSPartition::BuildState& state, uint32_t cnid) {
    const std::vector<HFSSourceCatalogEntry>& table = *state.source->catalogEntries();
    auto it = std::lower_bound(table.begin(), table.end(), cnid,
                               [](const HFSSourceCatalogEntry& e, uint32_t wanted) { return e.cnid < wanted; });
    if (it == table.end() || it->cnid != cnid) throw std::runtime_error("folder missing from the source's table");
    return it->valence;
}

// Lists the folder of table entry `item`, the last of `state.folders`, and
// packs its entries in catalog name order under the IDs they keep.
bool listKeptFolder(HFSPartition::BuildState& state, const HFSBuildOptions& options,
                    const HFSSourceCatalogEntry& item, Error* error) {
    const size_t index = state.folders.size() - 1;
    PendingEntries pending;
    std::vector<Bytes> names;
    auto keep = [&](HostItem&& entry) {
        if (!entry.catalog) return false;
        if (options.itemImported) options.itemImported(entry);
        names.push_back(entry.catalog->hfsName);
        if (!prepareEntry(entry, index, state, pending, error)) return false;
        // A folder holds what the table counted of it (an unreadable entry left out).
        if (entry.catalog->isFolder) {
            const uint32_t last = static_cast<uint32_t>(pending.entries.size() - 1);
            std::span<uint8_t> body = pending.body(last);
            BigEndianSpanWriter(body).u16(offsetof(HFSCatalogFolder, valence),
                                          static_cast<uint16_t>(keptValence(state, entry.catalog->cnid)));
        }
        return true;
    };
    if (!state.source->itemsInFolder(item.cnid, item.path, state.unreadable, nullptr, keep, error)) return false;
    // The valence the table counted is the one its record holds.
    if (pending.entries.size() != item.valence) throw std::runtime_error("folder listing differs from its count");
    std::vector<uint32_t> order(pending.entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return HFSCompareCatalogNames(names[a], names[b]) < 0; });
    for (uint32_t entryIndex : order) {
        PendingEntries::Entry& entry = pending.entries[entryIndex];
        placeEntry(pending, entry, entryIndex, names[entryIndex], entry.keptCNID, index, state);
        ++state.itemCount;
        ++state.progress.itemsDone;
        if (options.progress) state.reportProgress(options, item.path + "/" + std::string(pending.name(entry)));
        else state.reportProgress(options, std::string());
    }
    return true;
}

bool scanKeptSource(HFSPartition::BuildState& state, const HFSBuildOptions& options, Error* error) {
    const std::vector<HFSSourceCatalogEntry>& table = *state.source->catalogEntries();
    Bytes rootName;
    if (!appendKeptRoot(state, options, rootName, error)) return false;
    for (const HFSSourceCatalogEntry& item : table) {
        if (item.hasThread) appendThread(state, item, item.cnid == kHFSRootFolderID ? rootName : item.name);
        if (!item.isFolder) continue;
        if (item.cnid != kHFSRootFolderID) {
            HFSPartition::BuildState::Folder folder;
            folder.cnid = item.cnid;
            folder.parentID = item.parentID;
            folder.path = item.path;
            state.folders.push_back(std::move(folder));
        }
        if (!listKeptFolder(state, options, item, error)) return false;
    }
    if (!state.unreadable.empty() && !reportUnreadableItems(state.unreadable, options.skipUnreadable, error))
        return false;
    return true;
}

}  // namespace

bool HFSPartition::addLeafNodesForFolderAtURL(size_t index, Error* error) {
    BuildState& state = *buildState_;
    const uint32_t cnid = state.folders[index].cnid;
    const std::filesystem::path url = state.folders[index].path;
    packThreadsUpTo(state, cnid);

    // Each item is kept compactly as it is made; the host items themselves go at once.
    PendingEntries pending;
    uint64_t count = 0;
    auto keep = [&](HostItem&& item) {
        switch (folderLoop(item, index, state, buildOptions_, error)) {
            case FolderLoop::Failed: return false;
            case FolderLoop::LeftOut: return true;
            case FolderLoop::None: break;
        }
        // Counted on past the most a folder may hold, for the message.
        if (++count > kHFSLargestValence) return true;
        if (buildOptions_.itemImported) buildOptions_.itemImported(item);
        return prepareEntry(item, index, state, pending, error);
    };
    std::vector<HostLeftOutItem> leftOut;
    bool listed = true;
    // A listing is taken in host name order; several sources in the order given.
    bool byName = true;
    if (cnid == kHFSRootFolderID && state.rootEntries) {
        std::vector<HostItem> sources = std::move(*state.rootEntries);
        state.rootEntries.reset();
        byName = false;
        for (HostItem& source : sources) listed = listed && keep(std::move(source));
    } else {
        listed = state.source->itemsInFolder(cnid, state.folders[index].path, state.unreadable, &leftOut, keep, error);
    }
    if (buildOptions_.itemLeftOut)
        for (const HostLeftOutItem& item : leftOut) buildOptions_.itemLeftOut(item);
    if (!listed) return false;
    if (count > kHFSLargestValence) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FOLDER_TOO_BIG", url.string(), count);
        return false;
    }
    setValence(state, state.folders[index].record, pending.entries.size());

    // The listing's order, sorted by host name, gives each entry its HFS
    // name (of two that clash, the first keeps it); the catalog order of those
    // names gives the CNIDs.
    std::vector<uint32_t> order(pending.entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // The listing comes sorted by host name already, unless a decoded Mac file
    // took its own name: strictly increasing names have one sorted order, and
    // the sort is skipped (names that repeat keep the order the sort gives them).
    const auto byHostName = [&](uint32_t a, uint32_t b) {
        return pending.name(pending.entries[a]) < pending.name(pending.entries[b]);
    };
    const auto strictlyIncreasing = [&] {
        for (size_t i = 1; i < order.size(); ++i)
            if (!byHostName(order[i - 1], order[i])) return false;
        return true;
    };
    if (byName && !strictlyIncreasing()) std::sort(order.begin(), order.end(), byHostName);
    std::vector<std::string_view> hostNames;
    hostNames.reserve(order.size());
    for (uint32_t i : order) hostNames.push_back(pending.name(pending.entries[i]));
    const std::vector<Bytes> names = HFSEntryNamesForHostNames(hostNames);
    std::vector<uint32_t> catalogOrder(order.size());
    for (uint32_t i = 0; i < catalogOrder.size(); ++i) catalogOrder[i] = i;
    std::sort(catalogOrder.begin(), catalogOrder.end(),
              [&](uint32_t a, uint32_t b) { return HFSCompareCatalogNames(names[a], names[b]) < 0; });
    // Grown geometrically, but at once to what a large folder needs.
    const size_t needed = state.files.size() + pending.files.size();
    if (state.files.capacity() < needed) state.files.reserve(std::max(needed, 2 * state.files.capacity()));
    NameHolders holders(names);
    for (uint32_t position : catalogOrder) {
        const uint32_t entryIndex = order[position];
        PendingEntries::Entry& entry = pending.entries[entryIndex];
        const std::string_view hostName = pending.name(entry);
        const bool renamed = buildOptions_.renamed && isRenamed(hostName, names[position]);
        // The item's path only for whoever is told of it.
        std::string itemPath;
        if (renamed || buildOptions_.progress)
            itemPath = entry.url >= 0 ? pending.urls[static_cast<size_t>(entry.url)]
                                      : state.folders[index].path + "/" + std::string(hostName);
        if (renamed && buildOptions_.nameHeldBy) {
            if (std::string holder = holders.holderOf(hostName, names[position]); !holder.empty())
                buildOptions_.nameHeldBy(itemPath, holder);
        }
        if (renamed) buildOptions_.renamed(itemPath, std::string(hostName), HFSHostNameForMacRoman(names[position]));
        placeEntry(pending, entry, entryIndex, names[position], nextCNID_++, index, state);
        ++state.itemCount;
        ++state.progress.itemsDone;
        state.reportProgress(buildOptions_, itemPath);
    }
    return true;
}

bool HFSPartition::generateCatalogNodesForURL(const std::filesystem::path& url, Error* error) {
    if (!buildState_) buildState_ = std::make_shared<BuildState>();
    BuildState& state = *buildState_;
    if (!state.source) state.source = HFSHostItemSource(url, state.hostOptions);
    if (state.source->catalogEntries()) {
        if (!scanKeptSource(state, buildOptions_, error)) return false;
        const HFSSourceCatalogEntry& last = state.source->catalogEntries()->back();
        const uint32_t sourceNext = state.source->volume() ? state.source->volume()->mdb.drNxtCNID : 0;
        setNextUnusedCNID(std::max({sourceNext, last.cnid + 1, kHFSFirstGeneratedCNID}));
        state.progress.itemsTotal = state.itemCount;
        state.progress.bytesTotal = state.forkTotals.logicalBytes();
        return calculateAllocationBlockSizeWithLeafNodes(state.leaves.nodeCount(), url, error);
    }
    auto source = state.source->rootItem(error);
    if (!source) return false;
    // Several sources: each is an entry of a root folder of no host folder of
    // its own, queued under its first source's parent (which no source is).
    std::vector<HostItem> sources;
    if (!buildOptions_.additionalSources.empty()) {
        sources.push_back(*source);
        for (const auto& more : buildOptions_.additionalSources) {
            auto item = HFSHostItemSource(more, state.hostOptions)->rootItem(error);
            if (!item) return false;
            // The same item named twice goes on the volume once.
            if (std::none_of(sources.begin(), sources.end(), [&](const HostItem& s) { return s.url == item->url; }))
                sources.push_back(std::move(*item));
        }
    }
    nextCNID_ = kHFSFirstGeneratedCNID;
    const bool listed = !sources.empty() || source->type == HostItem::Type::Folder;
    const std::filesystem::path rootPath = !sources.empty() ? standardizedPath(source->url).parent_path()
                                           : listed          ? standardizedPath(source->url)
                                                             : std::filesystem::path();
    if (!addRootFolder(*source, rootPath, state, buildOptions_, sources.empty(), error)) return false;
    if (!sources.empty()) {
        state.rootEntries = std::move(sources);
    } else {
        if (buildOptions_.itemImported) buildOptions_.itemImported(*source);
        if (listed) {
            std::tie(state.folders.front().device, state.folders.front().inode) = folderIdentity(source->url);
        } else if (!addSingleFile(*this, *source, nextCNID_, state, error)) {
            return false;
        }
    }
    // Breadth first: the folders are listed in the order they were met, which is their CNID order.
    for (size_t index = 0; listed && index < state.folders.size(); ++index)
        if (!addLeafNodesForFolderAtURL(index, error)) return false;
    if (!state.unreadable.empty() && !reportUnreadableItems(state.unreadable, buildOptions_.skipUnreadable, error))
        return false;
    packThreadsUpTo(state, UINT32_MAX);

    setNextUnusedCNID(nextCNID_);
    state.progress.itemsTotal = state.itemCount;
    state.progress.bytesTotal = state.forkTotals.logicalBytes();
    return calculateAllocationBlockSizeWithLeafNodes(state.leaves.nodeCount(), url, error);
}

}  // namespace hfs
