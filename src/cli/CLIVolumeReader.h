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

namespace hfs {
class HFSDiskImage;
}

namespace hfs::cli {

struct CLIListEntry {
    std::string name;  // decoded host form: an HFS '/' reads as ':'
    bool isFolder = false;
    uint32_t cnid = 0;
    uint32_t typeCode = 0;     // files only
    uint32_t creatorCode = 0;  // files only
    uint64_t dataSize = 0;     // logical sizes, files only
    uint64_t rsrcSize = 0;
    uint64_t itemCount = 0;  // folders only: the folder record's valence
    uint16_t finderFlags = 0;
    bool isLocked = false;
    std::optional<HostDate> modificationDate;
};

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
