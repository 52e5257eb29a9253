// One entry of a host folder and the HFS name chosen for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace hfs
