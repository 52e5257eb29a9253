/*
 * Supplies what catalog leaf records share: joining an encoded key with a subclass's body, and the
 * current time in HFS form for new records. A leaf record starts with pointer 0, so childNode
 * gives null at once.
 */
#include "records/HFSCatalogLeafRecord.h"

#include <fmt/format.h>

#include <chrono>

#include "codec/HFSSerialization.h"
#include "support/QWFileInfo.h"

namespace hfs {

HFSCatalogLeafRecord::HFSCatalogLeafRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key)
    : HFSCatalogRecord(node, key, 0) {}

std::optional<Bytes> HFSCatalogLeafRecord::dataRepresentationWithBody(const Bytes& body, Error* error) const {
    std::optional<Bytes> data = HFSCatalogRecord::dataRepresentationWithError(error);
    if (!data) {
        return std::nullopt;
    }
    data->insert(data->end(), body.begin(), body.end());
    return data;
}

std::shared_ptr<HFSCatalogLeafRecord> HFSCatalogLeafRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                           const HFSCatalogKey& key,
                                                                           Error* /*error*/) {
    return std::shared_ptr<HFSCatalogLeafRecord>(new HFSCatalogLeafRecord(node, key));
}

uint32_t HFSCatalogLeafRecord::currentHFSDate(Error* error) {
    using namespace std::chrono;
    // system_clock counts from 1970; subtracting the offset moves the count to HostDate's own
    // zero, so a clock at the offset plus 60 seconds gives 60.
    const HostDate now =
        duration<double>(system_clock::now().time_since_epoch()).count() - kHostDateUnixOffset;
    return HFSSerialization::hfsDateFromCocoaDate(now, error);
}

std::string HFSCatalogLeafRecord::description() const {
    // cnid() is virtual, so a file or folder record prints its own ID here.
    return fmt::format("{} (ID 0x{:x})", HFSCatalogRecord::description(), cnid());
}

}  // namespace hfs
