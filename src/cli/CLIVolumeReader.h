// The one place where the tool reads volumes through the library: the image's
// HFS volumes and the items of a folder, as plain values for listing. A damaged
// catalog is read as far as it can be (HFSCatalogSalvage): a folder lists what
// could be read, and what could not is said in sentences beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/QWError.h"
#include "support/QWFileInfo.h"
#include "volume/HFSVolumeItem.h"

namespace hfs {
class HFSDiskImage;
class HFSCatalogSalvage;
}  // namespace hfs

namespace hfs::cli {

// An item as `ls` lists it.
using CLIListEntry = HFSVolumeItem;

// What of a folder could not be read: the item's name when known (empty for
// a part of the catalog that belongs to no known folder) and why.
struct CLIListMiss {
    std::string name;
    std::string why;
};

class CLIVolumeReader {
public:
    // CNID of the root folder's parent: listing it yields the root folder.
    static constexpr uint32_t kRootParentID = 1;

    // Opens the image and its HFS volumes (bare, or behind an Apple partition map).
    [[nodiscard]] static std::shared_ptr<CLIVolumeReader> readerWithURL(const std::filesystem::path& url,
                                                                         Error* error = nullptr);
    ~CLIVolumeReader();

    size_t numberOfVolumes() const;
    std::string volumeName(size_t volume) const;
    // Sentences about the image as a whole: volumes the image ends before.
    std::vector<std::string> notices() const;
    // The folders and files whose parent is `folderID` that could be read, in
    // catalog order; what could not be read goes to `missed`.
    std::vector<CLIListEntry> childrenOfDirectoryWithID(size_t volume, uint32_t folderID,
                                                        std::vector<CLIListMiss>& missed) const;

private:
    CLIVolumeReader() = default;
    std::shared_ptr<HFSDiskImage> image_;
    std::vector<std::unique_ptr<HFSCatalogSalvage>> salvage_;  // one per volume
};

}  // namespace hfs::cli
