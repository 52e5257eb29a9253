// HFSCatalogRecord: a catalog B-tree record, which always begins with a catalog key.
//
// The key is held by value in host byte order. Its encoded form is keyLength + 1
// bytes rounded up to even, so that whatever follows the key starts at an even
// distance from the record's start. Keys made from host names are leaf keys
// (keyLength 6 + name length) or, padded to full, index keys (keyLength 37).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "codec/HFSStructures.h"
#include "records/HFSBTreeRecord.h"

namespace hfs {

class HFSCatalogRecord : public HFSBTreeRecord {
public:
    [[nodiscard]] static std::shared_ptr<HFSCatalogRecord> recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                          const HFSCatalogKey& key, uint32_t pointer,
                                                                          Error* error = nullptr);

    // A key for `filename` in folder `parentID`: the name in Mac OS Roman, ':'
    // stored as '/', cut to 31 bytes (empty when it cannot be converted);
    // keyLength 37 when padToFull, else 6 + the name's length.
    static HFSCatalogKey keyWithFilename(std::string_view filename, uint32_t parentID, bool padToFull);

    const HFSCatalogKey& key() const { return key_; }
    void setKey(const HFSCatalogKey& key) { key_ = key; }
    uint8_t keyLength() const { return key_.keyLength; }

    // The key's parent ID and name; thread records answer from their body instead.
    virtual uint32_t parentID() const { return key_.parentID; }
    virtual std::string name() const;
    // Encodes the name into the key's name buffer; keyLength stays as it was.
    virtual void setName(std::string_view name);

    uint64_t lengthOfDataRepresentation() const override;
    [[nodiscard]] std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const override;
    std::string description() const override;
    std::string_view className() const override { return "HFSCatalogRecord"; }

protected:
    HFSCatalogRecord(const std::shared_ptr<HFSBTreeNode>& node, const HFSCatalogKey& key, uint32_t pointer);

    HFSCatalogKey& mutableKey() { return key_; }

private:
    HFSCatalogKey key_{};
};

// Decodes a 32-byte length-prefixed HFS name buffer (key or thread name).
std::string HFSNameFromBuffer(const uint8_t (&buffer)[kHFSNameBufferSize]);
// Encodes `name` into a zero-filled 32-byte name buffer.
void HFSNameToBuffer(std::string_view name, uint8_t (&buffer)[kHFSNameBufferSize]);

}  // namespace hfs
