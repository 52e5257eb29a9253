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

#include <cstddef>
#include <stdexcept>
#include <tuple>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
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
// What blessing looks for: a System file and a Finder.
constexpr uint32_t kSystemFileType = ResourceType("zsys");
constexpr uint32_t kSystemCreator = ResourceType("MACS");
constexpr uint32_t kFinderFileType = ResourceType("FNDR");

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

// The record's place for "no node": records are encoded and dropped at once.
const std::shared_ptr<HFSBTreeNode> kNoNode;

// The Finder hides what Unix hides (a name starting with '.'), unless Finder
// information came with the item.
bool hiddenLikeUnix(const HostItem& item) {
    return item.name.starts_with('.') && item.finderInfoConvention == HostSidecarConvention::None &&
           !HFSImportReport::isDecodedMacFile(item);
}

// The bytes of a leaf record: its key, then its body.
Bytes encodedRecord(const HFSBTreeRecord& record, Error* error) {
    auto bytes = record.dataRepresentationWithError(error);
    if (!bytes) throw std::runtime_error("catalog record not encoded");
    return std::move(*bytes);
}

// Queues the thread record of an item; it is packed when the scan reaches its CNID.
bool queueThread(const std::shared_ptr<HFSCatalogLeafRecord>& record, HFSPartition::BuildState& state,
                 Error* error) {
    auto thread = HFSCatalogThreadRecord::threadRecordForRecord(record, error);
    if (!thread) return false;
    const Bytes bytes = encodedRecord(*thread, error);
    HFSPartition::BuildState::PendingThread pending;
    pending.cnid = record->cnid();
    if (bytes.size() != pending.bytes.size()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "INTERNAL_ERROR");
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), pending.bytes.begin());
    state.threads.push_back(pending);
    return true;
}

// Where a host folder is, for the loop test; zeros when it cannot be told.
std::pair<uint64_t, uint64_t> folderIdentity(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return {0, 0};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Drops the followed links that lead back to folder `index` or one of its
// ancestors (each warned about); a plain folder that does (a bind mount of a
// parent) fails the build with "FOLDER_LOOP".
bool leaveOutFolderLoops(std::vector<HostItem>& items, size_t index, const HFSPartition::BuildState& state,
                         const HFSBuildOptions& options, Error* error) {
    for (auto it = items.begin(); it != items.end();) {
        if (it->type != HostItem::Type::Folder) {
            ++it;
            continue;
        }
        const auto [device, inode] = folderIdentity(it->url);
        if (inode == 0 || !state.isFolderOrAncestor(index, device, inode)) {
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

// The byte offset of a leaf record's body: after its key, padded to even length.
size_t bodyOffset(std::span<const uint8_t> record) { return (size_t{record[0]} + 2) & ~size_t{1}; }

// Sets the valence of the folder record at `location`.
void setValence(HFSPartition::BuildState& state, const HFSLeafNodeBuffer::Location& location, uint64_t valence) {
    std::span<uint8_t> record = state.leaves.record(location);
    BigEndianSpanWriter writer(record);
    writer.u16(bodyOffset(record) + offsetof(HFSCatalogFolder, valence), static_cast<uint16_t>(valence));
}

// Packs the pending threads of every CNID up to `cnid`.
void packThreadsUpTo(HFSPartition::BuildState& state, uint32_t cnid) {
    while (!state.threads.empty() && state.threads.front().cnid <= cnid) {
        state.leaves.append(state.threads.front().bytes);
        state.threads.pop_front();
    }
}

// A folder entry (or a single-file source's file) becomes its
// record in the leaf nodes, its thread queued, and, for a folder, a folder
// to list; for a file, what the data writer needs.
bool addEntry(HostItem& item, const std::string& filename, uint32_t cnid, size_t parentIndex,
              HFSPartition::BuildState& state, Error* error) {
    const uint32_t parentID = state.folders[parentIndex].cnid;
    if (item.type == HostItem::Type::Folder) {
        auto folder = HFSCatalogFolderRecord::recordWithNode(kNoNode, filename, cnid, parentID, error);
        if (!folder) return false;
        HFSCopyFolderMetadata(*folder, item);
        if (hiddenLikeUnix(item)) folder->setFinderFlags(folder->finderFlags() | kFinderInvisibleFlag);
        if (!queueThread(folder, state, error)) return false;
        HFSPartition::BuildState::Folder entry;
        entry.cnid = cnid;
        entry.parentID = parentID;
        std::tie(entry.device, entry.inode) = folderIdentity(item.url);
        entry.record = state.leaves.append(encodedRecord(*folder, error));
        entry.path = item.url.string();
        state.folders.push_back(std::move(entry));
        return true;
    }
    // Regular files, symbolic links whatever they point to, FIFOs, sockets and devices.
    auto file = HFSCatalogFileRecord::recordWithNode(kNoNode, filename, cnid, parentID, error);
    if (!file || !HFSCopyFileMetadata(*file, item, error)) return false;
    if (hiddenLikeUnix(item)) file->setFinderFlags(file->finderFlags() | kFinderInvisibleFlag);
    if (!queueThread(file, state, error)) return false;
    HFSPartition::BuildState::File entry;
    entry.record = state.leaves.append(encodedRecord(*file, error));
    entry.folder = static_cast<uint32_t>(parentIndex);
    entry.nameOffset = static_cast<uint32_t>(state.hostNames.size());
    entry.nameLength = static_cast<uint16_t>(std::min<size_t>(item.name.size(), UINT16_MAX));
    state.hostNames.append(item.name, 0, entry.nameLength);
    entry.dataLength = item.dataFork.length;
    entry.rsrcLength = item.resourceFork.length;
    const bool wholeFile =
        item.dataFork.kind == HostForkSource::Kind::Empty ||
        (item.dataFork.kind == HostForkSource::Kind::File && item.dataFork.offset == 0 && item.dataFork.file == item.url);
    if (!wholeFile || item.resourceFork.kind != HostForkSource::Kind::Empty || entry.nameLength != item.name.size() ||
        state.filePath(entry) != item.url) {
        entry.forks = static_cast<uint32_t>(state.forkSources.size());
        state.forkSources.emplace_back(std::move(item.dataFork), std::move(item.resourceFork));
    } else if (item.dataFork.openFile && item.dataFork.length != 0 && item.dataFork.openFile.use_count() == 1) {
        entry.fd = item.dataFork.openFile->release();
    }
    item.dataFork.openFile.reset();  // an empty file is not read: closed now
    // What blessing looks for: a System file and a Finder side by side.
    if (item.info->typeCode() == kSystemFileType && item.info->creatorCode() == kSystemCreator)
        state.systemFiles.try_emplace(parentID, HFSPartition::BuildState::SystemFile{
                                                    cnid, item.url.filename().string(), entry.forks == HFSPartition::BuildState::kPlainFile ? HostForkSource() : state.forkSources[entry.forks].second});
    if (item.info->typeCode() == kFinderFileType) state.foldersWithFinder.insert(parentID);
    state.forkTotals.addFork(entry.dataLength);
    state.forkTotals.addFork(entry.rsrcLength);
    state.files.push_back(entry);
    return true;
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
    entry.record = state.leaves.append(encodedRecord(*root, error));
    entry.path = rootPath.string();
    state.leaves.append(encodedRecord(*rootThread, error));
    state.folders.push_back(std::move(entry));
    // With several sources the root is no host item: the first source's own
    // name is reported as an entry's.
    if (isSourceItself && (isFolder || named) && options.renamed && isRenamed(hostName, rootName))
        options.renamed(source.url, hostName, root->name());
    state.itemCount = 1;
    return true;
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
bool addSingleFile(HFSPartition& partition, HostItem& source, uint32_t& counter, HFSPartition::BuildState& state,
                   Error* error) {
    const uint32_t fileCNID = counter++;
    const Bytes name = HFSEntryNameForHostName(source.name);
    const HFSBuildOptions& options = partition.buildOptions();
    if (options.renamed && isRenamed(source.name, name))
        options.renamed(source.url, source.name, HFSHostNameForMacRoman(name));
    setValence(state, state.folders.front().record, 1);
    if (!addEntry(source, HFSHostNameForMacRoman(name), fileCNID, 0, state, error)) return false;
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
    if (error != nullptr) *error = Error{std::string(QWErrorDomain), QWGenericErrorCode, std::move(text)};
    return false;
}

}  // namespace

bool HFSPartition::addLeafNodesForFolderAtURL(size_t index, Error* error) {
    BuildState& state = *buildState_;
    const uint32_t cnid = state.folders[index].cnid;
    const std::filesystem::path url = state.folders[index].path;
    packThreadsUpTo(state, cnid);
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
    if (!leaveOutFolderLoops(*items, index, state, buildOptions_, error)) return false;
    if (items->size() > kHFSLargestValence) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FOLDER_TOO_BIG", url.string(), items->size());
        return false;
    }
    setValence(state, state.folders[index].record, items->size());

    // Entries are keyed by their place in the listing: two items may share a
    // host path (followed links to one file).
    std::vector<HFSFolderEntry> entries;
    entries.reserve(items->size());
    for (auto& item : *items) entries.push_back({std::to_string(entries.size()), item.name});
    for (const auto& mapping : HFSMappingsForFolderEntries(entries)) {
        HostItem& item = (*items)[std::stoul(mapping->URL().native())];
        const uint32_t itemCNID = nextCNID_++;
        if (buildOptions_.renamed && isRenamed(item.name, mapping->nameBytes()))
            buildOptions_.renamed(item.url, item.name, mapping->filename());
        if (buildOptions_.itemImported) buildOptions_.itemImported(item);
        const std::string progressName = item.url.string();
        if (!addEntry(item, mapping->filename(), itemCNID, index, state, error)) return false;
        ++state.itemCount;
        ++state.progress.itemsDone;
        state.reportProgress(buildOptions_, progressName);
    }
    return true;
}

bool HFSPartition::generateCatalogNodesForURL(const std::filesystem::path& url, Error* error) {
    if (!buildState_) buildState_ = std::make_shared<BuildState>();
    BuildState& state = *buildState_;
    auto source = sourceItem(url, state.hostOptions, error);
    if (!source) return false;
    // Several sources: each is an entry of a root folder of no host folder of
    // its own, queued under its first source's parent (which no source is).
    std::vector<HostItem> sources;
    if (!buildOptions_.additionalSources.empty()) {
        sources.push_back(*source);
        for (const auto& more : buildOptions_.additionalSources) {
            auto item = sourceItem(more, state.hostOptions, error);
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
