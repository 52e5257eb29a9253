// Where a build takes its items from: the source layer.
//
// The scan (HFSPartitionScanner.cpp) asks a source for the item the root
// folder is made of and for the items of each folder; it does not know what
// kind of source answers. There are two kinds:
//   - host items: a folder (or a file) of the host, through the host-item
//     layer (host/HostItem.h); the scan names and numbers the items itself;
//   - MFS items: the files of an MFS floppy (HFSMFSItemSource.cpp), flat
//     and named and numbered by the scan as host items are;
//   - volume items: the HFS volume of a disk image (bare, partitioned,
//     DiskCopy 4.2, any of them compressed or encoded: UDIF, NDIF, BinHex),
//     read through the reading side. Each item brings its catalog entry
//     (HostItemCatalogEntry: CNID, HFS name, the record with every Finder
//     field and date) and its forks as byte ranges of the disk, extent by
//     extent (HostForkSource::Kind::FileRanges): of the image file as it
//     stands, or of a compressed image's decoded disk, read through its
//     decoder (HostSharedFile::decoded). Nothing is copied to host files,
//     and what a folder costs is what a host folder costs.
//
// A source whose items keep their catalog IDs lists every item of the volume
// before the scan begins (catalogEntries), in CNID order, because the catalog
// is keyed by parent ID: the scan lists folders in CNID order, and writes
// each item's thread record in its place, which needs every CNID known at the
// start. It also carries the volume's own fields over (volume()).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/HFSStructures.h"
#include "host/HostItem.h"
#include "support/QWError.h"

namespace hfs {

// One item of a source whose items keep their IDs: what its thread record
// names, and (folders) the path messages show for it.
struct HFSSourceCatalogEntry {
    uint32_t cnid = 0;
    uint32_t parentID = 0;
    Bytes name;  // HFS name bytes
    bool isFolder = false;
    bool hasThread = false;  // folders always; a file when its record says so
    uint32_t valence = 0;    // folders: how many entries the listing gives
    std::string path;        // folders: as messages show it
};

// What a volume source carries over of the volume itself.
struct HFSSourceVolume {
    HFSMasterDirectoryBlock mdb{};  // dates, attributes, drFndrInfo, drNxtCNID, name
    Bytes bootBlocks;               // sectors 0 and 1, 1024 bytes
};

class HFSItemSource {
public:
    virtual ~HFSItemSource() = default;

    // The item the volume's root folder is made of.
    [[nodiscard]] virtual std::optional<HostItem> rootItem(Error* error = nullptr) = 0;
    // Hands each item of folder `cnid` (its path as the scan keeps it) to
    // `visit`, in any order; unreadable items go to `unreadable`, items the
    // options leave out to `leftOut`. `visit` returning false stops the
    // listing, which then fails.
    [[nodiscard]] virtual bool itemsInFolder(uint32_t cnid, const std::string& path,
                                             std::vector<HostUnreadableItem>& unreadable,
                                             std::vector<HostLeftOutItem>* leftOut,
                                             const std::function<bool(HostItem&&)>& visit,
                                             Error* error = nullptr) = 0;
    // Every item of the source in CNID order (the root folder first) when the
    // items keep their catalog IDs; null when the scan numbers them.
    virtual const std::vector<HFSSourceCatalogEntry>* catalogEntries() const { return nullptr; }
    // The volume's own fields to carry over; null when the volume is new.
    virtual const HFSSourceVolume* volume() const { return nullptr; }
    // Called once every folder is listed: what only the listings needed (a
    // volume's catalog nodes) can go before the forks are copied.
    virtual void listingsDone() {}
};

// A host folder or file.
std::unique_ptr<HFSItemSource> HFSHostItemSource(const std::filesystem::path& url, const HostItemOptions& options);

// True when `url` is a regular file in which the reading side finds an HFS volume.
bool HFSIsVolumeImage(const std::filesystem::path& url);

// The HFS volume of the disk image `image`: the only one, or the partition
// `partition` names (its number in the map or its name) when there are
// several. The image's catalog is read once here, as far as a damaged one
// allows: what cannot be read goes to `unreadable`. Null with
// "SOURCE_IMAGE_NO_VOLUME", "SOURCE_IMAGE_CHOOSE_PARTITION" or
// "SOURCE_IMAGE_NO_SUCH_PARTITION".
[[nodiscard]] std::unique_ptr<HFSItemSource> HFSVolumeItemSource(const std::filesystem::path& image,
                                                                 const std::string& partition,
                                                                 std::vector<HostUnreadableItem>& unreadable,
                                                                 Error* error = nullptr);

// The number of the partition map entry of the HFS volume at byte `offset`
// of `image` (what `partition` above takes); 0 when no entry starts there.
uint64_t HFSPartitionMapEntryOfVolume(const std::filesystem::path& image, uint64_t offset);

// True when `url` is a regular file holding an MFS volume (bare or DiskCopy 4.2).
bool HFSIsMFSImage(const std::filesystem::path& url);

// The files of the MFS volume of `image`, flat in the root folder, named and
// numbered by the scan. Null with "MFS_DAMAGED %@" when the volume cannot be read.
[[nodiscard]] std::unique_ptr<HFSItemSource> HFSMFSItemSource(const std::filesystem::path& image,
                                                              Error* error = nullptr);

}  // namespace hfs
