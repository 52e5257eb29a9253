// Adding host files and folders to an edited volume, through the same host
// item layer as a build (host/HostItem.h): sidecars, MacBinary, BinHex and
// AppleSingle decoding, the type map, excludes and litter; names mapped as a
// build maps them, renames reported.
//
// Before anything is added the sources are measured: a volume without room
// for every fork is refused at once, naming the bytes short. The catalog and
// extents trees grow on their own as records go in; growing them can still
// find the volume full, which fails the edit as cleanly.
#include <algorithm>
#include <map>
#include <utility>

#include "edit/HFSEditFailure.h"
#include "edit/HFSEditRoom.h"
#include "edit/HFSVolumeEditor.h"
#include "generator/HFSBuildState.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"

namespace hfs {
namespace {

// Adds host files and folders to a volume in two passes. The first resolves each source and walks
// it, totalling blocks, items and bytes here and keeping every folder's listing; a plain add that
// lacks room stops there. In the second, addItem and addFolderContents call each other down the
// tree, taking the kept listings. A folder's record goes in before its contents, a file's forks
// are placed before its record. The valence being gathered belongs to one folder at a time, so
// each level saves the outer one, flushes its own and puts the outer one back.
struct Measure {
    uint64_t blocks = 0, items = 0, bytes = 0;
};

using Listings = std::map<std::filesystem::path, HFSEditHostListing>;

HFSEditHostListing listFolder(const HostItem& folder, const HFSEditAddOptions& options) {
    std::vector<HostUnreadableItem> unreadable;
    HFSEditHostListing listing;
    Error error;
    auto items = hostItemsInFolder(folder.url, options.hostOptions, unreadable, &listing.leftOut, &error);
    if (!items) throw HFSEditFailure{error};
    // One unreadable item fails the whole listing. As folders are listed while measuring, this
    // normally stops the add before the volume is touched.
    if (!unreadable.empty())
        HFSEditFail("EDIT_UNREADABLE %@ %@", unreadable.front().url.string(), unreadable.front().reason);
    listing.items = std::move(*items);
    return listing;
}

// Measures `item` and what it holds; the listings of its folders stay in
// `listings` for the add.
void measure(const HostItem& item, const HFSEditAddOptions& options, uint64_t blockSize, Measure& total,
             Listings& listings) {
    ++total.items;
    if (item.type == HostItem::Type::Folder) {
        HFSEditHostListing listing = listFolder(item, options);
        for (const HostItem& child : listing.items) measure(child, options, blockSize, total, listings);
        // Stored only after the children are measured, because the move empties `listing`.
        listings[item.url] = std::move(listing);
        return;
    }
    for (const HostForkSource* fork : {&item.dataFork, &item.resourceFork}) {
        // Each fork is rounded up on its own: with 4096-byte blocks, 4097 bytes take 2 blocks and
        // an empty fork takes none.
        total.blocks += (fork->length + blockSize - 1) / blockSize;
        total.bytes += fork->length;
    }
}

// A source given as a link to a folder means the folder, under the link's name.
HostItem sourceItem(const std::filesystem::path& url, const HostItemOptions& options) {
    Error error;
    auto source = hostItemAtURL(url, options, nullptr);
    if (!source) HFSEditFail("FILE_NOT_FOUND", url.string());
    std::error_code ec;
    // is_directory follows the link, so a link to a file or a broken link stays a link item. The
    // ec overload returns false instead of throwing.
    if (source->type == HostItem::Type::Symlink && std::filesystem::is_directory(url, ec)) {
        auto target = hostItemAtURL(std::filesystem::canonical(url, ec), options, &error);
        if (!target) throw HFSEditFailure{error};
        target->name = source->name;
        source = std::move(target);
    }
    return std::move(*source);
}

void reportRename(const HostItem& item, const Bytes& name, const HFSEditAddOptions& options) {
    if (!options.renamed) return;
    uint8_t buffer[256] = {};
    HFSSerialization::encodeHFSFilename(item.name, buffer, sizeof buffer);
    // The buffer holds a length byte and then the name. The name in use is compared with this
    // plain encoding, lengths included, so only a name that had to differ from it is reported.
    if (!std::equal(name.begin(), name.end(), buffer + 1, buffer + 1 + buffer[0]))
        options.renamed(item.url, item.name, HFSHostNameForMacRoman(name));
}

}  // namespace

bool HFSVolumeEditor::addItems(const std::vector<std::filesystem::path>& sources, const std::string& toFolder,
                               const HFSEditAddOptions& options, Error* error) {
    return run(
        [&] {
            const Entry target = entryForPath(toFolder);
            if (!target.isFolder) HFSEditFail("EDIT_NOT_A_FOLDER %@", pathOf(target));
            HFSEditAddOptions addOptions = options;
            // Without roots from the caller, the sources themselves serve as roots.
            if (addOptions.hostOptions.sourceRoots.empty()) addOptions.hostOptions.sourceRoots = sources;
            std::vector<HostItem> items;
            Measure total;
            // An add that failed midway leaves its listings behind; they must not stand in for a
            // fresh look at the same folders.
            hostListings_.clear();
            for (const auto& source : sources) {
                items.push_back(sourceItem(source, addOptions.hostOptions));
                measure(items.back(), addOptions, blockSize(), total, hostListings_);
            }
            const uint64_t free = allocator_.usableFreeBlocks();
            // Skipped when replacing: files that are replaced give up their own blocks during the
            // add, so the total alone cannot tell whether the rest fits.
            if (!options.replace && total.blocks > free) {
                const uint64_t needed = total.blocks * blockSize(), room = free * blockSize();
                HFSEditFailAddVolumeFull(toFolder.empty() ? "/" : toFolder, needed, room, image_);
            }
            progressState_ = HFSEditProgress{0, total.items, 0, total.bytes, {}};
            addedApplications_.clear();
            // Must name the target before the first addItem, which inserts directly into that
            // folder.
            gathered_ = GatheredValence{target.cnid()};
            for (HostItem& item : items) {
                const Bytes name = HFSEntryNameForHostName(item.name);
                reportRename(item, name, addOptions);
                addItem(item, target.cnid(), name, addOptions);
            }
            flushValences();
            hostListings_.clear();
            settleDesktop(addedApplications_, options.rebuildDesktop);
        },
        error);
}

void HFSVolumeEditor::addItem(HostItem& item, uint32_t parentID, const Bytes& name, const HFSEditAddOptions& options,
                              bool parentIsNew) {
    report([&] { return item.url.string(); }, 0);
    const bool isFolder = item.type == HostItem::Type::Folder;
    // The names of one listing never clash (HFSEntryNamesForHostNames).
    if (auto existing = parentIsNew ? std::nullopt : lookup(parentID, name)) {
        if (!options.replace) HFSEditFail("EDIT_EXISTS %@", pathOf(*existing));
        if (existing->isFolder != isFolder) HFSEditFail("EDIT_REPLACE_KIND %@", pathOf(*existing));
        if (isFolder) {
            // An existing folder is merged into: it keeps its record and ID, the host folder's
            // metadata is not copied, and its entries are looked up for clashes in turn.
            addFolderContents(item, existing->cnid(), options);
            return;
        }
        // Reached only when a file replaces a file. The old entry goes entirely, and the new one
        // gets its own ID below.
        releaseFile(*existing);
        removeEntry(*existing);
    }
    Entry entry;
    entry.parentID = parentID;
    entry.name = name;
    entry.isFolder = isFolder;
    Error error;
    if (isFolder) {
        auto record = HFSCatalogFolderRecord::recordWithNode(nullptr, std::string_view(), 0, parentID, &error);
        if (!record) throw HFSEditFailure{error};
        HFSCopyFolderMetadata(*record, item);
        if (HFSHiddenLikeUnix(item)) record->setFinderFlags(record->finderFlags() | kHFSFinderIsInvisible);
        entry.folder = record->folderDescriptor();
        // Nothing is inside yet; addFolderContents gathers the valence under this ID and flushes
        // it once the children are in.
        entry.folder.valence = 0;
        entry.folder.folderID = newCNID();
        insertEntry(entry, true);
        addFolderContents(item, entry.folder.folderID, options, true);
        return;
    }
    // The record's body filled where it is kept, as the build's scan fills it.
    entry.file = HFSCatalogFile{};
    entry.file.recordType = kHFSFileRecord;
    if (!HFSCopyFileMetadata(entry.file, item, &error)) throw HFSEditFailure{error};
    if (HFSHiddenLikeUnix(item)) entry.file.userInfo.fdFlags = static_cast<uint16_t>(entry.file.userInfo.fdFlags | kHFSFinderIsInvisible);
    entry.file.fileID = newCNID();
    const std::string itemName = item.url.string();
    // Needs the file ID set above, and fills the extents in the record, so both forks come before
    // insertEntry. 0x00 marks the data fork and 0xFF the resource fork.
    entry.file.dataPhysicalSize = placeFork(entry.file.fileID, 0x00, item.dataFork, entry.file.dataExtents, itemName);
    entry.file.rsrcPhysicalSize = placeFork(entry.file.fileID, 0xFF, item.resourceFork, entry.file.rsrcExtents, itemName);
    // The items of a folder live until the whole folder is added; letting go here keeps their open
    // files from piling up.
    item.dataFork.openFile.reset();
    insertEntry(entry, true);
    if (isApplication(entry)) addedApplications_.push_back(pathOf(entry));
}

void HFSVolumeEditor::addFolderContents(const HostItem& folder, uint32_t folderID, const HFSEditAddOptions& options,
                                        bool folderIsNew) {
    HFSEditHostListing listing;
    // Each listing is taken out once, which frees it as the add proceeds. A folder reached twice,
    // say given as two sources, finds none the second time and is listed again.
    if (auto listed = hostListings_.find(folder.url); listed != hostListings_.end()) {
        listing = std::move(listed->second);
        hostListings_.erase(listed);
    } else {
        listing = listFolder(folder, options);
    }
    // Told during the add and not while measuring, so an add refused for lack of room reports no
    // left-out items.
    if (options.itemLeftOut)
        for (const HostLeftOutItem& item : listing.leftOut) options.itemLeftOut(item);
    std::vector<HostItem>& items = listing.items;
    std::vector<std::string_view> hostNames;
    hostNames.reserve(items.size());
    // The views point into the items' own names, so `items` must stay unchanged until the mapping
    // below is done.
    for (const HostItem& item : items) hostNames.push_back(item.name);
    // Mapped as one set, since keeping names distinct takes knowledge of all the siblings;
    // names[i] belongs to items[i].
    const std::vector<Bytes> names = HFSEntryNamesForHostNames(hostNames);
    const GatheredValence outer = std::exchange(gathered_, GatheredValence{folderID});
    for (size_t i = 0; i < items.size(); ++i) {
        reportRename(items[i], names[i], options);
        addItem(items[i], folderID, names[i], options, folderIsNew);
    }
    // Must run before the outer valence is put back, while gathered_ still stands for this folder.
    flushValences();
    gathered_ = outer;
}

}  // namespace hfs
