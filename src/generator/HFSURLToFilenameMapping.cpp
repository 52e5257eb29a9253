/*
 * Builds the pairing of a host path with its HFS name, keeping the name's text and its Mac OS
 * Roman bytes together.
 */
#include "generator/HFSURLToFilenameMapping.h"

namespace hfs {

std::shared_ptr<HFSURLToFilenameMapping> HFSURLToFilenameMapping::mappingWithURL(const std::filesystem::path& url,
                                                                                 const std::string& filename) {
    return mappingWithURL(url, filename, HFSMacRomanNameForHostName(filename));
}

std::shared_ptr<HFSURLToFilenameMapping> HFSURLToFilenameMapping::mappingWithURL(const std::filesystem::path& url,
                                                                                 const std::string& filename,
                                                                                 const Bytes& nameBytes) {
    // The constructor is protected, so std::make_shared could not call it.
    std::shared_ptr<HFSURLToFilenameMapping> mapping(new HFSURLToFilenameMapping());
    mapping->url_ = url;
    mapping->filename_ = filename;
    // Stored unchecked, so the caller must pass bytes that agree with `filename`.
    mapping->nameBytes_ = nameBytes;
    return mapping;
}

void HFSURLToFilenameMapping::setFilename(const std::string& filename) {
    filename_ = filename;
    // Replaces any bytes the caller supplied at creation, so both forms stay in step.
    nameBytes_ = HFSMacRomanNameForHostName(filename);
}

}  // namespace hfs
