// What one build of a volume carries from stage to stage beyond the
// partition's own fields: the host item behind every file record (so that the
// data writer copies exactly the forks the scan measured, from where the scan
// found them), the fork totals the sizing needs, the geometry it chose, and
// the progress counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "generator/HFSBuildOptions.h"
#include "generator/HFSVolumeGeometry.h"
#include "host/HostItem.h"
#include "support/QWError.h"
#include "volume/HFSPartition.h"

namespace hfs {

class HFSCatalogFolderRecord;
class HFSCatalogFileRecord;

struct HFSPartition::BuildState {
    // How host items are read: Mac file decoding, text conversion, type table.
    HostItemOptions hostOptions;
    // The host item of every file record, by CNID.
    std::unordered_map<uint32_t, HostItem> fileItems;
    // Every folder record, by CNID: its valence is set when its entries are listed.
    std::unordered_map<uint32_t, std::shared_ptr<HFSCatalogFolderRecord>> folderRecords;
    // Every folder's parent and host identity (device, inode), by CNID: a
    // folder that is one of its own ancestors (a bind mount of a parent, a
    // followed link to one) would make the scan endless.
    struct FolderIdentity {
        uint32_t parentID = 0;
        uint64_t device = 0, inode = 0;
    };
    std::unordered_map<uint32_t, FolderIdentity> folderIdentities;
    // True when the host folder (device, inode) is the folder `cnid` or one of its ancestors.
    bool isFolderOrAncestor(uint32_t cnid, uint64_t device, uint64_t inode) const;
    // With several sources: the root folder's entries, one per source, used
    // instead of a listing when the root folder is scanned.
    std::optional<std::vector<HostItem>> rootEntries;
    // The entries the scan could not read, in the order met; the build fails
    // naming them, or leaves them out when the options say so.
    std::vector<HostUnreadableItem> unreadable;
    // Both forks of every file, at every candidate block size.
    HFSForkTotals forkTotals;
    // Folders and files of the volume, the root folder included.
    uint64_t itemCount = 0;
    // What the sizing chose: block size and count, the first allocation block, the catalog.
    HFSVolumeGeometry geometry;

    // Progress, reported through the build options' observer.
    HFSBuildProgress progress;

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
// the forks the data writer will copy; a fork of 4 GiB or more fails with
// "FILE_TOO_BIG" and leaves the record unchanged.
void HFSCopyFolderMetadata(HFSCatalogFolderRecord& record, const HostItem& item);
[[nodiscard]] bool HFSCopyFileMetadata(HFSCatalogFileRecord& record, const HostItem& item, Error* error);

}  // namespace hfs
