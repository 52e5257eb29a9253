// The sidecars of one host folder: which entries are items, and what each
// item's sidecars add to it (see HostItem.h for the conventions).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/HostItem.h"

namespace hfs {

// Linux keeps no extended attribute value longer than this.
inline constexpr uint64_t kMaxAttributeLength = 65536;

namespace detail {
// Opens a regular file for reading, links not followed, never blocking; -1 and errno otherwise.
int openRegularFile(const std::filesystem::path& path);
// A whole extended attribute of a path, links not followed; null (and *errorNumber) when
// it is missing, unreadable or longer than maxLength.
std::optional<Bytes> readExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                                           uint64_t maxLength, int* errorNumber = nullptr);
}  // namespace detail

class HostFolderSidecars {
public:
    // `names` are the folder's entries. With `onlyItem`, only that item's
    // sidecars are looked at and nothing is said about the others.
    HostFolderSidecars(std::filesystem::path folder, const std::vector<std::string>& names,
                       std::string onlyItem = {});

    // The entries that are items: every name except consumed sidecars and sidecar folders.
    const std::vector<std::string>& itemNames() const { return itemNames_; }

    // Merges the item's sidecars, its extended attributes and a folder's own
    // netatalk record into the item.
    void apply(HostItem& item) const;

    // For an item without a readable parent folder: extended attributes and a
    // folder's own record only.
    static void applyWithoutFolder(HostItem& item);

private:
    std::filesystem::path folder_;
    std::vector<std::string> itemNames_;
};

}  // namespace hfs
