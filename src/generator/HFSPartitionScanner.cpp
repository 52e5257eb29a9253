// The source tree scan: every folder, file and thread record of the catalog's
// leaf level, numbered and packed in catalog key order into leaf nodes.
//
// Breadth-first over the host folders; the entries of each folder get their
// HFS names (distinct under the catalog ordering) and CNIDs from 17 upwards in
// catalog name order. A thread record sorts directly before its item's
// children, so the pending threads (kept in CNID order) are added before each
// folder's entries. The host item behind every file is kept for the data
// writer, so that it copies exactly the forks measured here.
#include "btree/HFSCatalogLeafNode.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "records/HFSCatalogThreadRecord.h"
#include "support/HostItem.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// A folder's Finder flag "name locked": a root folder carrying it is reported by checkers.
constexpr uint16_t kFinderNameLockedFlag = 0x1000;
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
    if (base.size() > kHFSLongestVolumeName) base.resize(kHFSLongestVolumeName);
    if (base.empty()) base.push_back('_');
    return base;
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
    auto items = hostItemsInFolder(url, error);
    if (!items) return false;
    if (items->size() > kHFSLargestValence) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FOLDER_TOO_BIG", url.string(), items->size());
        return false;
    }
    BuildState& state = *buildState_;
    if (auto folder = state.folderRecords.find(cnid); folder != state.folderRecords.end())
        folder->second->setNumberOfChildren(items->size());

    std::vector<std::filesystem::path> contents;
    std::map<std::filesystem::path, HostItem*> itemsByURL;
    for (auto& item : *items) {
        contents.push_back(item.url);
        itemsByURL[item.url] = &item;
    }
    for (const auto& mapping : URLToFilenameMappingsForDirectoryContents(contents)) {
        HostItem& item = *itemsByURL.at(mapping->URL());
        const uint32_t itemCNID = currentCNID++;
        const bool isFolder = item.type == HostItem::Type::Folder;
        std::shared_ptr<HFSCatalogLeafRecord> record;
        if (isFolder) {
            auto folder = HFSCatalogFolderRecord::recordWithNode(leaf, mapping->filename(), itemCNID, cnid, error);
            if (!folder) return false;
            HFSCopyFolderMetadata(*folder, item);
            state.folderRecords[itemCNID] = folder;
            record = folder;
        } else {
            auto file = HFSCatalogFileRecord::recordWithNode(leaf, mapping->filename(), itemCNID, cnid, error);
            if (!file || !HFSCopyFileMetadata(*file, item, error)) return false;
            record = file;
        }
        record->setLocalURL(item.url);
        auto thread = HFSCatalogThreadRecord::threadRecordForRecord(record, error);
        if (!thread) return false;
        threadStorage.push_back(thread);
        if (!addRecord(record, leaf, array, error)) return false;

        if (buildOptions_.renamed && isRenamed(item.name, mapping->nameBytes()))
            buildOptions_.renamed(item.url, item.name, mapping->filename());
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
    auto source = hostItemAtURL(url, nullptr);
    if (!source) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FILE_NOT_FOUND", url.string());
        return std::nullopt;
    }
    auto leaf = HFSCatalogLeafNode::nodeWithPartition(shared_from_this(), error);
    if (!leaf) return std::nullopt;
    HFSLeafNodeList leaves{leaf};
    std::deque<std::filesystem::path> directories;
    uint32_t counter = kHFSFirstGeneratedCNID;

    const bool isFolder = source->type == HostItem::Type::Folder;
    const Bytes rootName = isFolder ? HFSVolumeNameForHostName(source->name) : rootNameForFile(source->name);
    auto root = HFSCatalogFolderRecord::recordWithNode(leaf, HFSHostNameForMacRoman(rootName), kHFSRootFolderID,
                                                       kHFSRootParentID, error);
    if (!root) return std::nullopt;
    root->setLocalURL(source->url);
    if (isFolder) HFSCopyFolderMetadata(*root, *source);
    root->setFinderFlags(root->finderFlags() & ~kFinderNameLockedFlag);
    auto rootThread = HFSCatalogThreadRecord::threadRecordForRecord(root, error);
    if (!rootThread || !leaf->addRecord(root, error) || !leaf->addRecord(rootThread, error)) return std::nullopt;
    root->setNode(leaf);
    rootThread->setNode(leaf);
    state.folderRecords[kHFSRootFolderID] = root;
    state.itemCount = 1;

    std::deque<std::shared_ptr<HFSCatalogThreadRecord>> threads;
    if (isFolder) {
        cnidDict_[standardizedPath(source->url)] = kHFSRootFolderID;
        directories.push_back(source->url);
    } else {
        // A single file: the only item of a root folder named after it.
        const uint32_t fileCNID = counter++;
        auto file = HFSCatalogFileRecord::recordWithNode(
            leaf, HFSHostNameForMacRoman(HFSEntryNameForHostName(source->name)), fileCNID, kHFSRootFolderID, error);
        if (!file || !HFSCopyFileMetadata(*file, *source, error)) return std::nullopt;
        file->setLocalURL(source->url);
        root->setNumberOfChildren(1);
        auto thread = HFSCatalogThreadRecord::threadRecordForRecord(file, error);
        if (!thread || !addRecord(file, leaf, leaves, error) || !addRecord(thread, leaf, leaves, error))
            return std::nullopt;
        state.itemCount = 2;
        state.forkTotals.addFork(source->dataFork.length);
        state.forkTotals.addFork(source->resourceFork.length);
        state.fileItems.emplace(fileCNID, std::move(*source));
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
