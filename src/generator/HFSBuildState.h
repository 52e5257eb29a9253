// What one build of a volume carries from stage to stage beyond the
// partition's own fields: the catalog's leaf nodes as bytes, what the data
// writer needs of every file (so that it copies exactly the forks the scan
// measured, from where the scan found them), the fork totals the sizing
// needs, the geometry it chose, and the progress counters.
//
// Nothing here is kept per entry beyond a few integers and the entry's host
// name: the catalog records themselves are in the leaf nodes' bytes, so a
// build of the largest volume holds a few tens of MiB at most.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "generator/HFSBuildOptions.h"
#include "generator/HFSLeafNodeBuffer.h"
#include "generator/HFSVolumeGeometry.h"
#include "host/HostItem.h"
#include "support/QWError.h"
#include "volume/HFSPartition.h"

namespace hfs {

class HFSCatalogFolderRecord;
class HFSCatalogFileRecord;
class HFSItemSource;

struct HFSPartition::BuildState {
    BuildState() = default;
    // Closes the files a failed build left open.
    ~BuildState();
    BuildState(const BuildState&) = delete;
    BuildState& operator=(const BuildState&) = delete;

    // How host items are read: Mac file decoding, text conversion, type table.
    HostItemOptions hostOptions;
    // Where the items come from (HFSItemSource.h): a host folder unless the
    // build chose a volume; the scan does not ask which.
    std::unique_ptr<HFSItemSource> source;

    // The catalog's leaf level, packed in key order as the scan goes.
    HFSLeafNodeBuffer leaves;

    // Every folder of the volume, the root first, in CNID order: the scan
    // lists them in this order, breadth first.
    struct Folder {
        uint32_t cnid = 0, parentID = 0;
        // Where the host folder is (device, inode), for the loop test; zeros when it cannot be told.
        uint64_t device = 0, inode = 0;
        HFSLeafNodeBuffer::Location record;  // its folder record, whose valence the listing sets
        // Host path (absolute, lexically normal); with several sources the
        // root's is the first source's parent, and its entries are the sources.
        std::string path;
    };
    std::vector<Folder> folders;
    // True when the host folder (device, inode) is folder `index` or one of its ancestors.
    bool isFolderOrAncestor(size_t index, uint64_t device, uint64_t inode) const;
    // The index in `folders` of the folder `cnid`, or folders.size().
    size_t folderIndex(uint32_t cnid) const;

    // Every file of the volume in catalog order, which is the order the data
    // writer places their forks in: what the copy needs and no more.
    struct File {
        HFSLeafNodeBuffer::Location record;  // its file record, whose extents the data writer sets
        uint32_t folder = 0;                 // index in `folders` of the folder holding it
        uint32_t nameOffset = 0;             // its host name, in `hostNames`
        uint16_t nameLength = 0;
        // Index in `forkSources` of its forks; kPlainFile when its data fork is
        // the whole host file folder/name and it has no resource fork.
        uint32_t forks = kPlainFile;
        // A fork longer than 2 GiB - 1 has been refused ("FILE_TOO_BIG").
        uint32_t dataLength = 0, rsrcLength = 0;
        // The listing's opening of a plain file, kept for the copy (-1: opened again then).
        int fd = -1;
    };
    static constexpr uint32_t kPlainFile = UINT32_MAX;
    std::vector<File> files;
    // The files' host names, one after another.
    std::string hostNames;
    // Forks of files that are not plain: sidecar resource forks, decoded Mac
    // files, converted text, link texts, followed links.
    std::vector<std::pair<HostForkSource, HostForkSource>> forkSources;
    // The host path of file `file` (its own path, for a followed link its target's).
    std::filesystem::path filePath(const File& file) const;
    // Both forks of `file` as the host layer reads them; the file's kept
    // opening, if any, goes with them (and is no longer the file's).
    std::pair<HostForkSource, HostForkSource> takeForksOfFile(File& file);

    // Pending thread records, in CNID order: a thread sorts directly before its
    // item's entries, so each is packed before the folder it names (or, for a
    // file, the next folder after it) is listed. Each is made, when packed,
    // from its item's record: the key there holds the parent and the name.
    struct PendingThread {
        uint32_t cnid = 0;
        HFSLeafNodeBuffer::Location record;
        bool isFolder = false;
    };
    std::deque<PendingThread> threads;

    // With several sources: the root folder's entries, one per source, used
    // instead of a listing when the root folder is scanned.
    std::optional<std::vector<HostItem>> rootEntries;
    // The entries the scan could not read, in the order met; the build fails
    // naming them, or leaves them out when the options say so.
    std::vector<HostUnreadableItem> unreadable;

    // What blessing needs of the files it may choose: per folder CNID, the
    // System file of lowest CNID (its name and resource fork) and whether a Finder is beside it.
    struct SystemFile {
        uint32_t cnid = 0;
        std::string name;
        HostForkSource resourceFork;
    };
    std::map<uint32_t, SystemFile> systemFiles;
    std::set<uint32_t> foldersWithFinder;
    // Both forks of every file, at every candidate block size.
    HFSForkTotals forkTotals;
    // Folders and files of the volume, the root folder included.
    uint64_t itemCount = 0;
    // What the sizing chose: block size and count, the first allocation block, the catalog.
    HFSVolumeGeometry geometry;

    // Progress, reported through the build options' observer.
    HFSBuildProgress progress;
    // Where the data writer last asked the disk to start writing, and how many fork bytes it had copied then.
    uint64_t writebackOffset = 0, writtenBackBytes = 0;

    // Byte offset of allocation block 0 in the image.
    uint64_t allocationAreaStart() const { return allocationAreaStart_; }
    void setAllocationAreaStart(uint64_t start) { allocationAreaStart_ = start; }

    // Sets the bitmap bits of blocks [first, first + count), whole bytes at a time.
    static void markBlocks(HFSPartition& partition, uint64_t first, uint64_t count);
    // Writes a B-tree file from allocation block `first`, zero-padded to whole
    // blocks (flushed to disk when `synchronize`), and marks its blocks in use.
    // Fails with "UNKNOWN_ERROR" without an open image, or with the handle's
    // failure; nothing is marked then.
    [[nodiscard]] static bool writeTreeFile(HFSPartition& partition, uint64_t first, const Bytes& file,
                                            bool synchronize, Error* error);
    // Blocks a fork or B-tree file may use: all but the volume's last block,
    // which no extent may include.
    static uint64_t usableBlocks(const HFSPartition& partition);

    // Reports progress to the options' observer; throws BuildCancelled once
    // the options' cancel flag is set.
    void reportProgress(const HFSBuildOptions& options, const std::string& currentItem);
    struct BuildCancelled {};

private:
    uint64_t allocationAreaStart_ = 0;
};

// The nearest instant an HFS date can hold: from 1904-01-01 00:00:00 to
// 2040-02-06 06:28:15 local time. Dates outside are clamped, never wrapped.
std::optional<HostDate> HFSClampedHostDate(std::optional<HostDate> date);

// Copy a host item's Finder information into a new record
// (HFSPartitionMetadata.cpp). The folder's valence is set by the caller, who
// knows how many entries it holds. The file's logical sizes are the lengths of
// the forks the data writer will copy; a fork of 2 GiB or more fails with
// "FILE_TOO_BIG" and leaves the record unchanged.
void HFSCopyFolderMetadata(HFSCatalogFolderRecord& record, const HostItem& item);
[[nodiscard]] bool HFSCopyFileMetadata(HFSCatalogFileRecord& record, const HostItem& item, Error* error);
// The same into a file record's body, as the scan packs it without a record object.
[[nodiscard]] bool HFSCopyFileMetadata(HFSCatalogFile& file, const HostItem& item, Error* error);
// The Finder hides what Unix hides (a name starting with '.'), unless Finder
// information came with the item: a build and an edit set the invisible flag then.
bool HFSHiddenLikeUnix(const HostItem& item);

}  // namespace hfs
