/*
 * Encodes names into the fixed-size name buffer and back, and serializes a record that consists of
 * its key alone. All names pass through one pair of buffer helpers, which the thread record also
 * uses for the name in its body. Record types that carry a body start from the key length and key
 * bytes given here and add their own part.
 */
#include "records/HFSCatalogRecord.h"

#include <fmt/format.h>

#include <cstring>

#include "codec/HFSSerialization.h"

namespace hfs {

std::string HFSNameFromBuffer(const uint8_t (&buffer)[kHFSNameBufferSize]) {
    return HFSSerialization::decodeHFSFilenameFromBuffer(buffer, kHFSNameBufferSize).value_or(std::string());
}

void HFSNameToBuffer(std::string_view name, uint8_t (&buffer)[kHFSNameBufferSize]) {
    // Cleared first so that no tail of a longer earlier name stays behind a shorter new one.
    std::memset(buffer, 0, kHFSNameBufferSize);
    HFSSerialization::encodeHFSFilename(name, buffer, kHFSNameBufferSize);
}

HFSCatalogRecord::HFSCatalogRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key,
                                   uint32_t pointer)
    : HFSBTreeRecord(node, pointer), key_(key) {}

std::shared_ptr<HFSCatalogRecord> HFSCatalogRecord::recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                   const HFSCatalogKey& key, uint32_t pointer,
                                                                   Error* /*error*/) {
    return std::shared_ptr<HFSCatalogRecord>(new HFSCatalogRecord(node, key, pointer));
}

HFSCatalogKey HFSCatalogRecord::keyWithFilename(std::string_view filename, uint32_t parentID, bool padToFull) {
    HFSCatalogKey key{};
    HFSNameToBuffer(filename, key.nodeName);
    // The length byte nodeName[0] is set by encoding the name, so this must come after
    // HFSNameToBuffer. "abc" gives 6 + 3 = 9, or 37 when padded.
    key.keyLength = padToFull ? kHFSCatalogIndexKeyLength
                              : static_cast<uint8_t>(kHFSCatalogKeyMinimumLength + key.nodeName[0]);
    key.reserved = 0;
    key.parentID = parentID;
    return key;
}

std::string HFSCatalogRecord::name() const { return HFSNameFromBuffer(key_.nodeName); }

void HFSCatalogRecord::setName(std::string_view name) { HFSNameToBuffer(name, key_.nodeName); }

uint64_t HFSCatalogRecord::lengthOfDataRepresentation() const {
    return HFSSerialization::encodedLengthOfCatalogKey(key_);
}

std::optional<Bytes> HFSCatalogRecord::dataRepresentationWithError(Error* error) const {
    return HFSSerialization::dataFromCatalogKey(key_, error);
}

std::string HFSCatalogRecord::description() const {
    return fmt::format("{}: 0x{:x} {}", identity(), parentID(), name());
}

}  // namespace hfs
