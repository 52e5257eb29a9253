// The one place where the tool reads volumes through the library: the image's
// HFS volumes and the items of a folder, as plain values for listing.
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
}

namespace hfs::cli {

// An item as `ls` lists it.
using CLIListEntry = HFSVolumeItem;

class CLIVolumeReader {
public:
    // CNID of the root folder's parent: listing it yields the root folder.
    static constexpr uint32_t kRootParentID = 1;

    // Opens the image and its HFS volumes (bare, or behind an Apple partition map).
    [[nodiscard]] static std::shared_ptr<CLIVolumeReader> readerWithURL(const std::filesystem::path& url,
                                                                         Error* error = nullptr);

    size_t numberOfVolumes() const;
    std::string volumeName(size_t volume) const;
    // The folders and files whose parent is `folderID`, in catalog order.
    std::optional<std::vector<CLIListEntry>> childrenOfDirectoryWithID(size_t volume, uint32_t folderID,
                                                                       Error* error = nullptr) const;

private:
    CLIVolumeReader() = default;
    std::shared_ptr<HFSDiskImage> image_;
};

}  // namespace hfs::cli
