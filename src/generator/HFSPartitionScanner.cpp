// The source tree scan: every folder, file and thread record of the catalog's
// leaf level, numbered and packed in catalog key order into leaf nodes.
//
// Breadth-first over the host folders; the entries of each folder get their
// HFS names (distinct under the catalog ordering) and CNIDs from 17 upwards in
// catalog name order. A thread record sorts directly before its item's
// children, so the pending threads (kept in CNID order) are added before each
// folder's entries. The host item behind every file is kept for the data
// writer, so that it copies exactly the forks measured here.
#include <sys/stat.h>

#include "btree/HFSCatalogLeafNode.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "records/HFSCatalogThreadRecord.h"
#include "host/HostItem.h"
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
bool isRenamed(const std::string& hostName, const Bytes& hfsName) {
    uint8_t buffer[256] = {};
    HFSSerialization::encodeHFSFilename(hostName, buffer, sizeof buffer);
    return !std::equal(hfsName.begin(), hfsName.end(), buffer + 1, buffer + 1 + buffer[0]);
}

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

void setInvisible(HFSCatalogLeafRecord& record) {
    if (auto* folder = dynamic_cast<HFSCatalogFolderRecord*>(&record))
        folder->setFinderFlags(folder->finderFlags() | kFinderInvisibleFlag);
    else if (auto* file = dynamic_cast<HFSCatalogFileRecord*>(&record))
        file->setFinderFlags(file->finderFlags() | kFinderInvisibleFlag);
}

// The Finder hides what Unix hides (a name starting with '.'), unless Finder
// information came with the item.
void hideLikeUnix(HFSCatalogLeafRecord& record, const HostItem& item) {
    if (item.name.starts_with('.') && item.finderInfoConvention == HostSidecarConvention::None &&
        !HFSImportReport::isDecodedMacFile(item))
        setInvisible(record);
}

// The folder or file record of a folder entry, with the entry's metadata.
std::shared_ptr<HFSCatalogLeafRecord> makeEntryRecord(const HostItem& item, const std::string& filename,
                                                      uint32_t cnid, uint32_t parentID,
                                                      const std::shared_ptr<HFSCatalogLeafNode>& leaf,
                                                      HFSPartition::BuildState& state, Error* error) {
    std::shared_ptr<HFSCatalogLeafRecord> record;
    if (item.type == HostItem::Type::Folder) {
        auto folder = HFSCatalogFolderRecord::recordWithNode(leaf, filename, cnid, parentID, error);
        if (!folder) return nullptr;
        HFSCopyFolderMetadata(*folder, item);
        state.folderRecords[cnid] = folder;
        record = folder;
    } else {
        // Regular files, symbolic links whatever they point to, FIFOs, sockets and devices.
        auto file = HFSCatalogFileRecord::recordWithNode(leaf, filename, cnid, parentID, error);
        if (!file || !HFSCopyFileMetadata(*file, item, error)) return nullptr;
        record = file;
    }
    record->setLocalURL(item.url);
    hideLikeUnix(*record, item);
    return record;
}

// Where a host folder is, for the loop test; zeros when it cannot be told.
HFSPartition::BuildState::FolderIdentity folderIdentity(const std::filesystem::path& url, uint32_t parentID) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return {parentID, 0, 0};
    return {parentID, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Drops the followed links that lead back to the folder `cnid` or one of its
// ancestors (each warned about); a plain folder that does (a bind mount of a
// parent) fails the build with "FOLDER_LOOP".
bool leaveOutFolderLoops(std::vector<HostItem>& items, uint32_t cnid, const HFSPartition::BuildState& state,
                         const HFSBuildOptions& options, Error* error) {
    for (auto it = items.begin(); it != items.end();) {
        if (it->type != HostItem::Type::Folder) {
            ++it;
            continue;
        }
        const auto identity = folderIdentity(it->url, cnid);
        if (identity.inode == 0 || !state.isFolderOrAncestor(cnid, identity.device, identity.inode)) {
            ++it;
            continue;
        }
        if (!it->isFollowedLink) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FOLDER_LOOP", it->url.string());
            return false;
        }
        QWLogWarning(QWLocalizedText("LINK_LOOP %@", it->url.string()));
        if (options.itemLeftOut) options.itemLeftOut(HostLeftOutItem{it->url, HostLeftOutReason::LinkLoop});
        it = items.erase(it);
    }
    return true;
}

// The root folder record (CNID 2, in folder 1) and its thread: the first two
// records of the first leaf. Its name is the volume name.
std::shared_ptr<HFSCatalogFolderRecord> addRootFolder(const HostItem& source,
                                                      const std::shared_ptr<HFSCatalogLeafNode>& leaf,
                                                      HFSPartition::BuildState& state, const HFSBuildOptions& options,
                                                      bool isSourceItself, Error* error) {
    const bool isFolder = source.type == HostItem::Type::Folder;
    // A name asked for is mapped as every volume name is; else the source's.
    const bool named = !options.volumeName.empty();
    const std::string& hostName = named ? options.volumeName : source.name;
    const Bytes rootName = named || isFolder ? HFSVolumeNameForHostName(hostName) : rootNameForFile(source.name);
    auto root = HFSCatalogFolderRecord::recordWithNode(leaf, HFSHostNameForMacRoman(rootName), kHFSRootFolderID,
                                                       kHFSRootParentID, error);
    if (!root) return nullptr;
    root->setLocalURL(source.url);
    if (isFolder) HFSCopyFolderMetadata(*root, source);
    root->setFinderFlags(root->finderFlags() & ~kFinderNameLockedFlag);
    auto rootThread = HFSCatalogThreadRecord::threadRecordForRecord(root, error);
    if (!rootThread || !leaf->addRecord(root, error) || !leaf->addRecord(rootThread, error)) return nullptr;
    root->setNode(leaf);
    rootThread->setNode(leaf);
    // With several sources the root is no host item: the first source's own
    // name is reported as an entry's.
    if (isSourceItself && (isFolder || named) && options.renamed && isRenamed(hostName, rootName))
        options.renamed(source.url, hostName, root->name());
    state.folderRecords[kHFSRootFolderID] = root;
    state.itemCount = 1;
    return root;
}

// One source item by path. A source given as a link to a folder means the
// folder (links below the source stay files holding their text unless links
// are followed); the volume keeps the link's name.
std::optional<HostItem> sourceItem(const std::filesystem::path& url, const HostItemOptions& options, Error* error) {
    auto source = hostItemAtURL(url, options, nullptr);
    if (!source) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FILE_NOT_FOUND", url.string());
        return std::nullopt;
    }
    std::error_code ec;
    if (source->type == HostItem::Type::Symlink && std::filesystem::is_directory(url, ec)) {
        auto target = hostItemAtURL(std::filesystem::canonical(url, ec), options, error);
        if (!target) return std::nullopt;
        target->name = source->name;
        source = std::move(target);
    }
    return source;
}

// A single-file source: the only item of a root folder named after it.
bool addSingleFile(HFSPartition& partition, HostItem& source, HFSCatalogFolderRecord& root, HFSLeafNodeList& leaves,
                   uint32_t& counter, HFSPartition::BuildState& state, Error* error) {
    std::shared_ptr<HFSCatalogLeafNode> leaf = leaves.back();
    const uint32_t fileCNID = counter++;
    const Bytes name = HFSEntryNameForHostName(source.name);
    auto file = HFSCatalogFileRecord::recordWithNode(leaf, HFSHostNameForMacRoman(name), fileCNID, kHFSRootFolderID,
                                                     error);
    if (!file || !HFSCopyFileMetadata(*file, source, error)) return false;
    file->setLocalURL(source.url);
    hideLikeUnix(*file, source);
    const HFSBuildOptions& options = partition.buildOptions();
    if (options.renamed && isRenamed(source.name, name)) options.renamed(source.url, source.name, file->name());
    root.setNumberOfChildren(1);
    auto thread = HFSCatalogThreadRecord::threadRecordForRecord(file, error);
    if (!thread || !partition.addRecord(file, leaf, leaves, error) || !partition.addRecord(thread, leaf, leaves, error))
        return false;
    state.itemCount = 2;
    state.forkTotals.addFork(source.dataFork.length);
    state.forkTotals.addFork(source.resourceFork.length);
    state.fileItems.emplace(fileCNID, std::move(source));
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
    if (error != nullptr) *error = Error{std::string(QWErrorDomain), QWGenericErrorCode, std::move(text)};
    return false;
}

}  // namespace

bool HFSPartition::addRecord(const std::shared_ptr<HFSCatalogLeafRecord>& record,
                             std::shared_ptr<HFSCatalogLeafNode>& currentLeafNode, HFSLeafNodeList& array,
                             Error* error) {
    Error refusal;
    if (currentLeafNode && currentLeafNode->addRecord(record, &refusal)) {
        record->setNode(currentLeafNode);
        return true;
    }
    if (currentLeafNode && refusal.code != QWNodeFullErrorCode) {
        if (error != nullptr) *error = refusal;
        return false;
    }
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(shared_from_this(), error);
    if (!leaf) return false;
    array.push_back(leaf);
    currentLeafNode = leaf;
    if (!leaf->addRecord(record, error)) return false;
    record->setNode(leaf);
    return true;
}

bool HFSPartition::addLeafNodesForFolderAtURL(const std::filesystem::path& url, uint32_t cnid,
                                              HFSLeafNodeList& array, std::deque<std::filesystem::path>& directories,
                                              std::deque<std::shared_ptr<HFSCatalogThreadRecord>>& threadStorage,
                                              uint32_t& currentCNID, Error* error) {
    std::shared_ptr<HFSCatalogLeafNode> leaf = array.back();
    while (!threadStorage.empty() && threadStorage.front()->cnid() <= cnid) {
        if (!addRecord(threadStorage.front(), leaf, array, error)) return false;
        threadStorage.pop_front();
    }
    BuildState& state = *buildState_;
    std::vector<HostLeftOutItem> leftOut;
    std::optional<std::vector<HostItem>> items;
    if (cnid == kHFSRootFolderID && state.rootEntries) {
        items = std::move(state.rootEntries);  // several sources: they are the root's entries
        state.rootEntries.reset();
    } else {
        items = hostItemsInFolder(url, state.hostOptions, state.unreadable, &leftOut, error);
    }
    if (!items) return false;
    if (buildOptions_.itemLeftOut)
        for (const HostLeftOutItem& item : leftOut) buildOptions_.itemLeftOut(item);
    if (!leaveOutFolderLoops(*items, cnid, state, buildOptions_, error)) return false;
    if (items->size() > kHFSLargestValence) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FOLDER_TOO_BIG", url.string(), items->size());
        return false;
    }
    if (auto folder = state.folderRecords.find(cnid); folder != state.folderRecords.end())
        folder->second->setNumberOfChildren(items->size());

    // Entries are keyed by their place in the listing: two items may share a
    // host path (followed links to one file).
    std::vector<HFSFolderEntry> entries;
    std::map<std::filesystem::path, HostItem*> itemsByKey;
    for (auto& item : *items) {
        std::filesystem::path key = std::to_string(entries.size());
        entries.push_back({key, item.name});
        itemsByKey[key] = &item;
    }
    for (const auto& mapping : HFSMappingsForFolderEntries(entries)) {
        HostItem& item = *itemsByKey.at(mapping->URL());
        const uint32_t itemCNID = currentCNID++;
        const bool isFolder = item.type == HostItem::Type::Folder;
        if (isFolder) state.folderIdentities[itemCNID] = folderIdentity(item.url, cnid);
        auto record = makeEntryRecord(item, mapping->filename(), itemCNID, cnid, leaf, state, error);
        if (!record) return false;
        auto thread = HFSCatalogThreadRecord::threadRecordForRecord(record, error);
        if (!thread) return false;
        threadStorage.push_back(thread);
        if (!addRecord(record, leaf, array, error)) return false;

        if (buildOptions_.renamed && isRenamed(item.name, mapping->nameBytes()))
            buildOptions_.renamed(item.url, item.name, mapping->filename());
        if (buildOptions_.itemImported) buildOptions_.itemImported(item);
        ++state.itemCount;
        ++state.progress.itemsDone;
        state.reportProgress(buildOptions_, item.url.string());
        if (isFolder) {
            cnidDict_[standardizedPath(item.url)] = itemCNID;
            directories.push_back(item.url);
        } else {
            state.forkTotals.addFork(item.dataFork.length);
            state.forkTotals.addFork(item.resourceFork.length);
            state.fileItems.emplace(itemCNID, std::move(item));
        }
    }
    return true;
}

std::optional<HFSLeafNodeList> HFSPartition::generateCatalogNodesForURL(const std::filesystem::path& url,
                                                                       Error* error) {
    if (!buildState_) buildState_ = std::make_shared<BuildState>();
    BuildState& state = *buildState_;
    auto source = sourceItem(url, state.hostOptions, error);
    if (!source) return std::nullopt;
    // Several sources: each is an entry of a root folder of no host folder of
    // its own, queued under its first source's parent (which no source is).
    std::vector<HostItem> sources;
    if (!buildOptions_.additionalSources.empty()) {
        sources.push_back(*source);
        for (const auto& more : buildOptions_.additionalSources) {
            auto item = sourceItem(more, state.hostOptions, error);
            if (!item) return std::nullopt;
            // The same item named twice goes on the volume once.
            if (std::none_of(sources.begin(), sources.end(), [&](const HostItem& s) { return s.url == item->url; }))
                sources.push_back(std::move(*item));
        }
    }
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(shared_from_this(), error);
    if (!leaf) return std::nullopt;
    HFSLeafNodeList leaves{leaf};
    std::deque<std::filesystem::path> directories;
    uint32_t counter = kHFSFirstGeneratedCNID;

    std::deque<std::shared_ptr<HFSCatalogThreadRecord>> threads;
    auto root = addRootFolder(*source, leaf, state, buildOptions_, sources.empty(), error);
    if (!root) return std::nullopt;
    if (!sources.empty()) {
        const std::filesystem::path rootKey = standardizedPath(source->url).parent_path();
        cnidDict_[rootKey] = kHFSRootFolderID;
        directories.push_back(rootKey);
        state.rootEntries = std::move(sources);
    } else if (buildOptions_.itemImported) {
        buildOptions_.itemImported(*source);
    }
    if (state.rootEntries) {
        // The sources are the root's entries.
    } else if (source->type == HostItem::Type::Folder) {
        state.folderIdentities[kHFSRootFolderID] = folderIdentity(source->url, kHFSRootParentID);
        cnidDict_[standardizedPath(source->url)] = kHFSRootFolderID;
        directories.push_back(source->url);
    } else if (!addSingleFile(*this, *source, *root, leaves, counter, state, error)) {
        return std::nullopt;
    }

    while (!directories.empty()) {
        const std::filesystem::path folder = directories.front();
        auto entry = cnidDict_.find(standardizedPath(folder));
        if (entry == cnidDict_.end()) {
            QWGenerateError(error, NSCocoaErrorDomain, NSFileWriteUnknownError, "");
            return std::nullopt;
        }
        if (!addLeafNodesForFolderAtURL(folder, entry->second, leaves, directories, threads, counter, error))
            return std::nullopt;
        directories.pop_front();
    }
    if (!state.unreadable.empty() && !reportUnreadableItems(state.unreadable, buildOptions_.skipUnreadable, error))
        return std::nullopt;
    std::shared_ptr<HFSCatalogLeafNode> current = leaves.back();
    for (const auto& thread : threads)
        if (!addRecord(thread, current, leaves, error)) return std::nullopt;

    setNextUnusedCNID(counter);
    state.progress.itemsTotal = state.itemCount;
    state.progress.bytesTotal = state.forkTotals.logicalBytes();
    if (!calculateAllocationBlockSizeWithLeafNodes(leaves, url, error)) return std::nullopt;
    return leaves;
}

}  // namespace hfs
