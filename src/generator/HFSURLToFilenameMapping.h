// One entry of a host folder and the HFS name chosen for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "generator/HFSNameMapping.h"

namespace hfs {

class HFSURLToFilenameMapping {
public:
    // `filename` is the host form of the HFS name; `nameBytes` its Mac OS Roman
    // bytes when the caller has them (they are derived from `filename` otherwise).
    static std::shared_ptr<HFSURLToFilenameMapping> mappingWithURL(const std::filesystem::path& url,
                                                                   const std::string& filename);
    static std::shared_ptr<HFSURLToFilenameMapping> mappingWithURL(const std::filesystem::path& url,
                                                                   const std::string& filename,
                                                                   const Bytes& nameBytes);

    const std::filesystem::path& URL() const { return url_; }
    void setURL(const std::filesystem::path& url) { url_ = url; }
    const std::string& filename() const { return filename_; }
    void setFilename(const std::string& filename);
    // The HFS name as the catalog stores it: 1 to 31 Mac OS Roman bytes, ':' as '/'.
    const Bytes& nameBytes() const { return nameBytes_; }

protected:
    HFSURLToFilenameMapping() = default;

private:
    std::filesystem::path url_;
    std::string filename_;
    Bytes nameBytes_;
};

// One entry of a host folder: its path and the name it goes by (the last
// path component, or the name an encoding inside the file gave it).
struct HFSFolderEntry {
    std::filesystem::path url;
    std::string hostName;
};

// The HFS names of a folder's entries, given their host names in the order
// listed: of two names that clash under the catalog ordering the first keeps
// its name and the later one is numbered. In the order given.
std::vector<Bytes> HFSEntryNamesForHostNames(const std::vector<std::string_view>& hostNames);
// The HFS names of a folder's entries, in the order listed: of two names that
// clash under the catalog ordering the first keeps its name and the later one
// is numbered. The result is sorted in catalog name order.
std::vector<std::shared_ptr<HFSURLToFilenameMapping>> HFSMappingsForFolderEntries(
    const std::vector<HFSFolderEntry>& entries);

}  // namespace hfs
