// HFS names for the entries of one host folder (see HFSNameMapping.h for the
// byte-level rules): distinct under the catalog name ordering, 1 to 31 Mac OS
// Roman bytes, in catalog order.
#include <algorithm>

#include "codec/HFSCatalogNameOrder.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "volume/HFSPartition.h"

namespace hfs {

std::vector<std::shared_ptr<HFSURLToFilenameMapping>> HFSMappingsForFolderEntries(
    const std::vector<HFSFolderEntry>& entries) {
    std::vector<std::shared_ptr<HFSURLToFilenameMapping>> mappings;
    mappings.reserve(entries.size());
    HFSUsedFilenames used;
    HFSNextNumbers nextNumbers;
    for (const auto& entry : entries) {
        Bytes name = HFSUniqueName(HFSEntryNameForHostName(entry.hostName), used, kHFSLongestFilename, &nextNumbers);
        used.insert(name);
        mappings.push_back(HFSURLToFilenameMapping::mappingWithURL(entry.url, HFSHostNameForMacRoman(name), name));
    }
    std::sort(mappings.begin(), mappings.end(), [](const auto& a, const auto& b) {
        return HFSCompareCatalogNames(a->nameBytes(), b->nameBytes()) < 0;
    });
    return mappings;
}

std::vector<std::shared_ptr<HFSURLToFilenameMapping>> HFSPartition::URLToFilenameMappingsForDirectoryContents(
    const std::vector<std::filesystem::path>& contents) const {
    std::vector<HFSFolderEntry> entries;
    entries.reserve(contents.size());
    for (const auto& url : contents) entries.push_back({url, url.filename().string()});
    return HFSMappingsForFolderEntries(entries);
}

std::string HFSPartition::fixUpFilenameForHFS(const std::string& filename,
                                              const std::optional<std::string>& suffix) const {
    return HFSHostNameForMacRoman(HFSShortenedName(HFSMacRomanNameForHostName(filename), suffix.value_or("")));
}

std::string HFSPartition::uniqueFilenameForFilename(const std::string& filename,
                                                    const std::set<std::string>& usedFilenames) const {
    HFSUsedFilenames used;
    for (const auto& name : usedFilenames) used.insert(HFSMacRomanNameForHostName(name));
    return HFSHostNameForMacRoman(HFSUniqueName(HFSMacRomanNameForHostName(filename), used));
}

}  // namespace hfs
