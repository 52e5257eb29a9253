// Changing one HFS volume of an existing image in place.
//
// The volume may be the whole image file, a partition of a partitioned disk
// (chosen by number or name when there are several) or the disk of a DiskCopy
// 4.2 image, whose checksum follows the change. An edit opens the volume,
// runs any number of operations, and commits: until then every read and
// write goes through an overlay in memory (HFSEditOverlay.h), and the commit
// hands the whole change to the rollback journal as one transaction. The
// one exception are the forks of new files in blocks that were free at the
// last commit: they are written ahead, straight to the image, and synced
// before the transaction (HFSEditDataWriter.h), which keeps the memory of an
// add of many files small and the journal free of them. An
// operation that fails, or is cancelled, ends the edit: nothing of it can be
// committed any more, and the image stays as it was, as it does for an edit
// that is never committed.
//
// The MDB stays true: file and folder counts (drFilCnt, drDirCnt, drNmFls,
// drNmRtDirs), the folders' valences, drFreeBks, drNxtCNID, drLsMod and
// drWrCnt, and the alternate MDB is written with the primary.
//
// Paths are host strings as `ls` takes them: names separated by '/', an HFS
// '/' written as ':'; "" or "/" is the root folder.
//
// One editor per image at a time, on one thread; progress and cancelling
// make it usable from a background job.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/HFSSerialization.h"
#include "codec/HFSStructures.h"
#include "edit/HFSEditAllocator.h"
#include "edit/HFSEditBTree.h"
#include "edit/HFSEditDataWriter.h"
#include "edit/HFSEditOverlay.h"
#include "host/HostItem.h"
#include "support/QWError.h"

namespace hfs {

struct HFSImageLayout;
struct HFSImageVolume;

struct HFSEditOpenOptions {
    // The partition of a disk with several HFS volumes: its number in the
    // map (1 is the map itself) or its name; empty for the only volume.
    std::string partition;
    // Edit a volume whose "unmounted cleanly" attribute is clear.
    bool force = false;
    // Open the image for reading only, its lock shared: the queries of
    // HFSEditMountAccess.cpp work, and any change fails at the commit.
    bool readOnly = false;
};

struct HFSEditProgress {
    uint64_t itemsDone = 0, itemsTotal = 0;
    uint64_t bytesDone = 0, bytesTotal = 0;
    std::string currentItem;
};

// A host folder's items as an add lists them, and those it leaves out.
struct HFSEditHostListing {
    std::vector<HostItem> items;
    std::vector<HostLeftOutItem> leftOut;
};

struct HFSEditAddOptions {
    HostItemOptions hostOptions;
    // A file of the same name is replaced, a folder of the same name merged into.
    bool replace = false;
    // Told of every item whose HFS name differs from its host name.
    std::function<void(const std::filesystem::path& url, const std::string& hostName, const std::string& hfsName)>
        renamed;
    std::function<void(const HostLeftOutItem&)> itemLeftOut;
    // Removes the Finder's desktop database at the root ("Desktop DB" and
    // "Desktop DF", or the older "Desktop"), so that the Finder rebuilds it at
    // its next start and learns the applications added (HFSEditDesktop.cpp).
    bool rebuildDesktop = false;
};

// What `set` changes; unset fields stay as they are.
struct HFSEditInfo {
    std::optional<uint32_t> typeCode, creatorCode;
    uint16_t flagsOn = 0, flagsOff = 0;  // Finder flags (fdFlags / frFlags)
    std::optional<bool> locked;          // a file's lock (the record's flag bit 0)
    std::optional<uint8_t> label;        // 0-7, bits 1-3 of the Finder flags
    std::optional<HostDate> created, modified;
};

// Finder flags that `set` names.
inline constexpr uint16_t kHFSFinderIsAlias = 0x8000;
inline constexpr uint16_t kHFSFinderIsInvisible = 0x4000;
inline constexpr uint16_t kHFSFinderHasBundle = 0x2000;
inline constexpr uint16_t kHFSFinderNameLocked = 0x1000;
inline constexpr uint16_t kHFSFinderIsStationery = 0x0800;
inline constexpr uint16_t kHFSFinderHasCustomIcon = 0x0400;
inline constexpr uint16_t kHFSFinderLabelMask = 0x000E;

// The folder part and the last name of an editor path ("a/b/c" -> "a/b", "c").
std::pair<std::string, std::string> HFSEditSplitPath(const std::string& path);

// The clock as an HFS date, in whole seconds and never ahead of it (a date
// rounded up would read as the future to make and to file managers).
uint32_t HFSEditNow();

// One catalog entry as a mount shows it (HFSEditMountAccess.cpp).
struct HFSEditItem {
    uint32_t cnid = 0, parentID = 0;
    std::string name;  // host form, as `ls` shows it
    bool isFolder = false;
    bool locked = false;     // a file's lock (flag bit 0)
    uint32_t valence = 0;    // a folder's
    uint64_t dataLength = 0, resourceLength = 0;
    HostDate created = 0, modified = 0;
    // FInfo + FXInfo of a file, DInfo + DXInfo of a folder, as HFS stores them.
    std::array<uint8_t, 32> finderInfo{};
};

struct HFSEditSpace {
    uint32_t blockSize = 0;
    uint64_t totalBlocks = 0, freeBlocks = 0;
};

class HFSVolumeEditor {
public:
    // Opens the image for update and reads the volume's MDB, bitmap and both
    // trees. Fails on an image without an HFS volume, an ambiguous or unknown
    // partition, and (unless forced) a volume not cleanly unmounted.
    [[nodiscard]] static std::shared_ptr<HFSVolumeEditor> editorForImage(const std::filesystem::path& image,
                                                                         const HFSEditOpenOptions& options,
                                                                         Error* error = nullptr);
    ~HFSVolumeEditor();
    HFSVolumeEditor(const HFSVolumeEditor&) = delete;
    HFSVolumeEditor& operator=(const HFSVolumeEditor&) = delete;

    uint64_t volumeOffset() const { return volumeOffset_; }
    uint64_t volumeLength() const { return volumeLength_; }
    std::string volumeName() const;
    const std::filesystem::path& imagePath() const { return image_; }

    void setProgressHandler(std::function<void(const HFSEditProgress&)> handler) { progress_ = std::move(handler); }
    // Once the flag is set, the running operation stops with "EDIT_CANCELLED"
    // and the edit ends, as after any failure.
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    // Warnings and notes of the operations so far (a blessed folder without boot blocks, ...).
    const std::vector<std::string>& notes() const { return notes_; }
    // The applications (type APPL; their paths) added to a volume whose
    // desktop database stays: the Finder will not know them until it is rebuilt.
    const std::vector<std::string>& applicationsUnknownToFinder() const { return unknownApplications_; }

    // ---- Operations ---------------------------------------------------------
    // Adds host files and folders (recursively) into the folder `toFolder`.
    [[nodiscard]] bool addItems(const std::vector<std::filesystem::path>& sources, const std::string& toFolder,
                                const HFSEditAddOptions& options, Error* error = nullptr);
    [[nodiscard]] bool makeFolder(const std::string& path, bool withParents, Error* error = nullptr);
    // A folder that holds anything is removed only when `recursive`.
    [[nodiscard]] bool removeItem(const std::string& path, bool recursive, Error* error = nullptr);
    // Into the folder `to` when it is one, else to the path `to` (a rename).
    [[nodiscard]] bool moveItem(const std::string& from, const std::string& to, Error* error = nullptr);
    [[nodiscard]] bool setInfo(const std::string& path, const HFSEditInfo& info, Error* error = nullptr);
    // Renames the volume: drVN, the root folder's record and its thread.
    [[nodiscard]] bool setVolumeName(const std::string& name, Error* error = nullptr);
    // Makes the folder the blessed System Folder (drFndrInfo[0]) and, when it
    // holds a System file with boot blocks ('boot' 1), writes them.
    [[nodiscard]] bool blessFolder(const std::string& path, Error* error = nullptr);

    // ---- For a mount (HFSEditMountAccess.cpp) ---------------------------------
    // Queries: they read what the edit sees and never end it.
    [[nodiscard]] std::optional<HFSEditItem> itemAtPath(const std::string& path, Error* error = nullptr);
    [[nodiscard]] std::optional<std::vector<HFSEditItem>> folderItems(const std::string& path, Error* error = nullptr);
    // Up to out.size() bytes of a fork (0x00 data, 0xFF resource) from
    // `offset`; fewer at its end.
    [[nodiscard]] std::optional<size_t> readForkRange(const std::string& path, uint8_t forkType, uint64_t offset,
                                                      std::span<uint8_t> out, Error* error = nullptr);
    HFSEditSpace space() const;
    // Where the bytes of a fork range lie in the image file, as (offset,
    // length) pieces in fork order, fewer bytes at its end; nothing while the
    // edit holds uncommitted changes (the file is not what the edit sees).
    [[nodiscard]] std::optional<std::vector<std::pair<uint64_t, uint64_t>>> forkRangeInImage(
        const std::string& path, uint8_t forkType, uint64_t offset, uint64_t length, Error* error = nullptr);
    // Operations: an empty file (no type, no creator, no thread, as a Mac's
    // File Manager makes one); a fork replaced by `bytes` whole; the 32 bytes
    // of Finder information replaced.
    [[nodiscard]] bool createFile(const std::string& path, Error* error = nullptr);
    [[nodiscard]] bool writeFork(const std::string& path, uint8_t forkType, std::span<const uint8_t> bytes,
                                 Error* error = nullptr);
    [[nodiscard]] bool setFinderInfo(const std::string& path, const std::array<uint8_t, 32>& finderInfo,
                                     Error* error = nullptr);
    // A new fork written as it comes, for a mount's file written from its
    // start on (HFSEditMountStreams.cpp). Its bytes go straight into blocks
    // that the bitmap on the disk marks free, and that every allocation of
    // this edit passes over and every commit still writes as free, until
    // the fork takes them (one transaction: the extents and the catalog) or
    // they are given back. A mount killed before that leaves them free.
    // Blocks reserved after `after` (the last block of those the stream
    // holds) when that run is free, else wherever first fit finds them;
    // nothing when the volume lacks them, on a DiskCopy image (its checksum
    // covers free blocks), or while the edit holds uncommitted changes
    // (blocks it freed are still others' on the disk).
    [[nodiscard]] std::optional<std::vector<HFSExtentDescriptor>> reserveBlocks(uint32_t count,
                                                                               std::optional<uint32_t> after);
    void giveBackBlocks(const std::vector<HFSExtentDescriptor>& extents);
    // Bytes at `forkOffset` of a stream whose reserved blocks are `extents`
    // in fork order; false, with the error, on a failed write or a block not reserved.
    [[nodiscard]] bool writeReserved(const std::vector<HFSExtentDescriptor>& extents, uint64_t forkOffset,
                                     std::span<const uint8_t> bytes, Error* error = nullptr);
    [[nodiscard]] bool readReserved(const std::vector<HFSExtentDescriptor>& extents, uint64_t forkOffset,
                                    std::span<uint8_t> out, Error* error = nullptr);
    // The fork of `path` becomes the `length` bytes in the reserved `extents`
    // (the slack of the last block zeroed here); its old blocks are freed.
    // The blocks stay reserved until the commit, and again after a discard.
    [[nodiscard]] bool takeReservedFork(const std::string& path, uint8_t forkType,
                                        const std::vector<HFSExtentDescriptor>& extents, uint64_t length,
                                        Error* error = nullptr);
    // Forgets every change since the last commit, a failed operation's too,
    // and reads the volume again: the edit goes on, under the same lock.
    [[nodiscard]] bool discardChanges(Error* error = nullptr);

    // Writes the edit to the image as one transaction. Nothing is written
    // when no operation changed anything.
    [[nodiscard]] bool commit(Error* error = nullptr);
    // The bytes the commit writes (the journal's own not counted).
    uint64_t changedBytes() const { return overlay_ ? overlay_->changedBytes() : 0; }

private:
    friend class HFSEditBTree;
    // A folder or file record of the catalog, decoded.
    struct Entry {
        uint32_t parentID = 0;
        Bytes name;  // HFS name bytes, without length byte
        bool isFolder = false;
        HFSCatalogFolder folder{};
        HFSCatalogFile file{};
        uint32_t cnid() const { return isFolder ? folder.folderID : file.fileID; }
    };
    HFSVolumeEditor() = default;

    void open(const HFSEditOpenOptions& options);
    void locateVolume(const HFSEditOpenOptions& options);
    void loadTreeExtents();
    // Runs one operation: its failure becomes `*error` and ends the edit.
    bool run(const std::function<void()>& operation, Error* error);
    void checkCancelled() const;
    // An item done (when `item`, which names it) and fork bytes copied.
    void report(const std::function<std::string()>& item, uint64_t bytes);

    // Volume bytes, by offset from the start of the volume.
    void readVolume(uint64_t offset, std::span<uint8_t> out) const;
    void writeVolume(uint64_t offset, std::span<const uint8_t> bytes);
    // Sends the forks gathered for writing ahead when the overlay's pieces
    // around [fileOffset, fileOffset + length) would read some of them.
    void sendWrittenAhead(uint64_t fileOffset, uint64_t length) const;
    uint64_t blockOffset(uint32_t block) const;
    uint32_t blockSize() const { return mdb_.drAlBlkSiz; }
    uint32_t blocksFor(uint64_t bytes) const;

    // The tree files' extents, in file order (extents file, catalog file).
    std::vector<HFSExtentDescriptor>& treeExtents(HFSEditBTree::Kind kind) { return treeExtents_[kind == HFSEditBTree::Kind::Catalog]; }
    // Grows a tree file by whole blocks at least `minimumBytes` (its clump when
    // there is room): the new extents recorded (the catalog's past the MDB's
    // three in the extents tree), its size in the MDB changed.
    uint64_t growTreeFile(HFSEditBTree::Kind kind, uint64_t minimumBytes);

    // ---- Catalog entries (HFSEditCatalog.cpp) ----------------------------
    std::optional<Entry> lookup(uint32_t parentID, std::span<const uint8_t> name);
    std::optional<Entry> entryForCNID(uint32_t cnid);
    Entry entryForPath(const std::string& path);
    std::vector<Entry> children(uint32_t folderID);
    // `known` when the caller has made sure that neither the entry nor a thread of its CNID is there.
    void insertEntry(Entry& entry, bool known = false);
    void removeEntry(const Entry& entry);
    void updateEntry(const Entry& entry);
    void adjustParent(uint32_t parentID, bool isFolder, int delta);
    // The parent's valence and the MDB's counts change by `delta`: at once,
    // or, for the folder an add is filling, once it is done (flushValences).
    void changeValence(uint32_t parentID, bool isFolder, int delta);
    void flushValences();
    uint32_t newCNID();
    // The HFS name bytes of a name as a path gives it; fails for a name HFS cannot hold.
    static Bytes hfsName(const std::string& hostName);
    static Bytes catalogKey(uint32_t parentID, std::span<const uint8_t> name);
    static Bytes encodedRecord(const Entry& entry);
    // The host path of an entry, '/' between names, for messages.
    std::string pathOf(const Entry& entry);

    // Where a range of a fork lies in the volume (HFSEditMountAccess.cpp).
    std::vector<std::pair<uint64_t, uint64_t>> forkPieces(const Entry& entry, uint8_t forkType, uint64_t offset,
                                                          uint64_t length);

    // ---- Forks (HFSEditForks.cpp) -----------------------------------------
    std::vector<HFSExtentDescriptor> forkExtents(uint32_t fileID, uint8_t forkType, const HFSExtentRecord& first);
    void setForkExtents(uint32_t fileID, uint8_t forkType, const std::vector<HFSExtentDescriptor>& extents,
                        HFSExtentRecord& first);
    void releaseFork(uint32_t fileID, uint8_t forkType, const HFSExtentRecord& first);
    // A file record's lengths of one fork (0x00 data, 0xFF resource), with
    // its obsolete first-block field cleared, as a Mac leaves it.
    static void setForkLengths(HFSCatalogFile& file, uint8_t forkType, uint64_t logical, uint64_t physical);
    // Writes a new fork from `source`; its physical size.
    // A source handed to the writer's thread is moved from.
    int32_t placeFork(uint32_t fileID, uint8_t forkType, HostForkSource& source, HFSExtentRecord& first,
                      const std::string& itemName);
    // Hands a new fork to the writer's thread when every block of it is free on the disk.
    // The source is taken when it is.
    bool queueFork(HostForkSource&& source, const std::vector<HFSExtentDescriptor>& extents,
                   const std::string& itemName);
    // Writes bytes of a new fork from byte `byteInExtent` of its extent that starts at `startBlock`.
    void writeForkBytes(uint32_t startBlock, uint64_t byteInExtent, std::span<const uint8_t> bytes);
    // The block is free in the volume bitmap as the disk has it (that of the last commit).
    bool wasFreeAtCommit(uint64_t block) const;
    Bytes readFork(const HFSCatalogFile& file, uint8_t forkType, uint64_t limit);
    void releaseFile(const Entry& entry);

    // ---- Operations' inner steps (HFSEditOperations.cpp, HFSEditAdd.cpp) --
    // `parentIsNew`: the parent is a folder this add made, which holds nothing but what it adds.
    void addItem(HostItem& item, uint32_t parentID, const Bytes& name, const HFSEditAddOptions& options,
                 bool parentIsNew = false);
    void addFolderContents(const HostItem& folder, uint32_t folderID, const HFSEditAddOptions& options,
                           bool folderIsNew = false);
    void removeTree(const Entry& entry);
    uint32_t makeFolderNamed(uint32_t parentID, const Bytes& name);
    bool isInside(uint32_t folderID, uint32_t ancestorID);

    // ---- The desktop database (HFSEditDesktop.cpp) --------------------------
    static bool isApplication(const Entry& entry);
    // The database's files at the root.
    std::vector<Entry> desktopDatabase();
    void settleDesktop(const std::vector<std::string>& addedApplications, bool rebuild);

    std::filesystem::path image_;
    int fd_ = -1;
    std::unique_ptr<HFSEditOverlay> overlay_;
    // Null for a DiskCopy image, whose checksum covers the free blocks too:
    // there every byte goes through the journal.
    std::unique_ptr<HFSEditDataWriter> dataWriter_;
    uint64_t volumeOffset_ = 0, volumeLength_ = 0;
    std::optional<DiskCopy42Header> diskCopy_;
    uint64_t diskCopyOffset_ = 0;  // where its header is: 0, or a wrapper's data fork
    HFSMasterDirectoryBlock mdb_{};
    HFSEditAllocator allocator_;
    Bytes originalBitmap_;
    // Blocks a stream holds (reserveBlocks): in use for the allocator, free
    // in every bitmap a commit writes. `taken_`: those a fork took in the
    // edit not committed yet, reserved again if it is discarded.
    Bytes reserved_;
    uint32_t reservedCount_ = 0;
    std::vector<HFSExtentDescriptor> taken_;
    // Set by the writer when bytes of a stream could not be written: no stream commits after that.
    std::atomic<bool> streamBytesLost_{false};
    bool isReserved(uint32_t block) const;
    void markReserved(const HFSExtentDescriptor& extent, bool reserved);
    // The bitmap as the disk is to have it: the allocator's without the reserved blocks.
    Bytes diskBitmap() const;
    std::vector<std::pair<uint64_t, uint64_t>> reservedPieces(const std::vector<HFSExtentDescriptor>& extents,
                                                              uint64_t forkOffset, uint64_t length);
    void forgetCachedPieces(const std::vector<std::pair<uint64_t, uint64_t>>& pieces);
    void startWriteback(const std::vector<std::pair<uint64_t, uint64_t>>& pieces) const;
    std::vector<HFSExtentDescriptor> treeExtents_[2];
    std::unique_ptr<HFSEditBTree> catalog_, extents_;
    bool changed_ = false;
    bool failed_ = false;
    bool readOnly_ = false;
    std::function<void(const HFSEditProgress&)> progress_;
    const std::atomic<bool>* cancel_ = nullptr;
    HFSEditProgress progressState_;
    std::vector<std::string> notes_;
    std::vector<std::string> unknownApplications_;
    // The valence changes an add gathers for the folder it is filling: one
    // update of the folder's record when it is done, not one per item.
    struct GatheredValence {
        uint32_t folderID = 0;
        int files = 0, folders = 0;
        bool touched = false;  // its modification date changes even when the counts do not
    };
    GatheredValence gathered_;
    // No catalog key has a parent ID from this one on, so no thread record
    // either (a thread's key is its CNID): newCNID need not look for one.
    uint32_t threadFreeFrom_ = 0;
    // Removals may not leave drNxtCNID more than 4096 above every CNID in use
    // (HFSEditRemovedIDs.cpp): whether the volume held to that at the edit's
    // first removal; nothing before one.
    std::optional<bool> windowHeldAtFirstRemoval_;
    uint32_t lowestCNIDInWindow() const;
    bool hasCNIDFrom(uint32_t lowest);
    uint32_t highestCNIDInUse();
    void noteRemoval();
    void keepNextCNIDInWindow();
    // The applications the running add has put on the volume.
    std::vector<std::string> addedApplications_;
    // The host folders the running add listed when it measured its sources,
    // by path: each is added from its listing, not listed a second time.
    std::map<std::filesystem::path, HFSEditHostListing> hostListings_;
};

}  // namespace hfs
