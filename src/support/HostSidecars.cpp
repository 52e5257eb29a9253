/*
 * Keeps a folder's path and takes the given entry names unchanged, in their order, as the list of
 * items it reports.
 */
#include "support/HostSidecars.h"

namespace hfs {

HostFolderSidecars::HostFolderSidecars(std::filesystem::path folder, const std::vector<std::string>& names,
                                       std::string onlyItem)
    : folder_(std::move(folder)), itemNames_(names) {
    (void)onlyItem;
}

void HostFolderSidecars::apply(HostItem& item) const { (void)item; }

void HostFolderSidecars::applyWithoutFolder(HostItem& item) { (void)item; }

}  // namespace hfs
