// HFS names for the entries of one host folder (see HFSNameMapping.h for the
// byte-level rules): distinct under the catalog name ordering, 1 to 31 Mac OS
// Roman bytes, in catalog order.
#include <algorithm>

#include "codec/HFSCatalogNameOrder.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "volume/HFSPartition.h"

namespace hfs {

// Names are settled one at a time in the order given, each against those already taken, so the
// result depends on input order; names[i] belongs to hostNames[i], and callers pair them by index.
std::vector<Bytes> HFSEntryNamesForHostNames(const std::vector<std::string_view>& hostNames) {
    std::vector<Bytes> names;
    names.reserve(hostNames.size());
    HFSUsedFilenames used;
    HFSNextNumbers nextNumbers;
    for (std::string_view hostName : hostNames) {
        // The counters in nextNumbers last for the whole folder, and the name goes into the used
        // set before the next entry is tried.
        Bytes name = HFSUniqueName(HFSEntryNameForHostName(hostName), used, kHFSLongestFilename, &nextNumbers);
        used.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::shared_ptr<HFSURLToFilenameMapping>> HFSMappingsForFolderEntries(
    const std::vector<HFSFolderEntry>& entries) {
    std::vector<std::string_view> hostNames;
    hostNames.reserve(entries.size());
    // These are views into the strings of entries, which must stay unchanged until the names are
    // made.
    for (const auto& entry : entries) hostNames.push_back(entry.hostName);
    std::vector<Bytes> names = HFSEntryNamesForHostNames(hostNames);
    std::vector<std::shared_ptr<HFSURLToFilenameMapping>> mappings;
    mappings.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        mappings.push_back(
            HFSURLToFilenameMapping::mappingWithURL(entries[i].url, HFSHostNameForMacRoman(names[i]), names[i]));
    // Sorting waits until each name is paired with its entry by index. It compares the Mac Roman
    // bytes, not the host spelling.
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

// Shortening works on the Mac Roman form, and the result is converted back for the host. A missing
// suffix counts as an empty one, and no check against other names is made here.
std::string HFSPartition::fixUpFilenameForHFS(const std::string& filename,
                                              const std::optional<std::string>& suffix) const {
    return HFSHostNameForMacRoman(HFSShortenedName(HFSMacRomanNameForHostName(filename), suffix.value_or("")));
}

// The used names get the same conversion as the candidate, so like is compared with like. The set
// is not updated: a caller naming several files must add each result itself.
std::string HFSPartition::uniqueFilenameForFilename(const std::string& filename,
                                                    const std::set<std::string>& usedFilenames) const {
    HFSUsedFilenames used;
    for (const auto& name : usedFilenames) used.insert(HFSMacRomanNameForHostName(name));
    return HFSHostNameForMacRoman(HFSUniqueName(HFSMacRomanNameForHostName(filename), used));
}

}  // namespace hfs
