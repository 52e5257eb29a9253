// HFSBTreeRecord: the base of every record held by a B-tree node.
//
// A record refers to the node that holds it without owning it (the node owns
// its records), carries the child-node pointer of index records and caches the
// child node once it has been loaded, and remembers the host item a generated
// record was made from. A node lays its records out through the two overridable
// operations lengthOfDataRepresentation and dataRepresentationWithError; every
// subclass appends its own bytes after its base's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/BigEndian.h"
#include "support/QWError.h"

namespace hfs {

class HFSBTreeNode;

class HFSBTreeRecord {
public:
    virtual ~HFSBTreeRecord();
    HFSBTreeRecord(const HFSBTreeRecord&) = delete;
    HFSBTreeRecord& operator=(const HFSBTreeRecord&) = delete;

    // A plain record of `node`: the extents tree's index records are of this class.
    [[nodiscard]] static std::shared_ptr<HFSBTreeRecord> recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                        Error* error = nullptr);
    [[nodiscard]] static std::shared_ptr<HFSBTreeRecord> recordWithNode(const std::shared_ptr<HFSBTreeNode>& node,
                                                                        uint32_t pointer, Error* error = nullptr);

    // The node holding the record; null once that node is gone.
    std::shared_ptr<HFSBTreeNode> node() const { return node_.lock(); }
    void setNode(const std::shared_ptr<HFSBTreeNode>& node) { node_ = node; }

    // Node number of the child an index record points to; 0 when none.
    uint32_t pointer() const { return pointer_; }
    void setPointer(uint32_t pointer) { pointer_ = pointer; }

    // The host file or folder a generated record was made from.
    const std::optional<std::filesystem::path>& localURL() const { return localURL_; }
    void setLocalURL(const std::optional<std::filesystem::path>& url) { localURL_ = url; }

    // The child node, loaded from the record's tree on first use and kept. A
    // node that cannot be loaded is reported (QWReportError) and gives null; the
    // next call tries again.
    std::shared_ptr<HFSBTreeNode> childNode();

    // Bytes the record takes in a node (0 for the base, which has no encoding).
    virtual uint64_t lengthOfDataRepresentation() const;
    // The record as it lies in a node; the base fails with "Abstract Superclass".
    [[nodiscard]] virtual std::optional<Bytes> dataRepresentationWithError(Error* error = nullptr) const;
    virtual std::string description() const;
    virtual std::string_view className() const { return "HFSBTreeRecord"; }

protected:
    HFSBTreeRecord(const std::shared_ptr<HFSBTreeNode>& node, uint32_t pointer);

    // Class name and object identity: "HFSBTreeRecord 0x55d0c3a0".
    std::string identity() const;
    // Puts a child node that is already in memory into the cache (index records
    // made from the node they point to).
    void setChildNode(const std::shared_ptr<HFSBTreeNode>& child) { childNodeCache_ = child; }

private:
    std::shared_ptr<HFSBTreeNode> childNodeCache_;
    uint32_t pointer_ = 0;
    std::weak_ptr<HFSBTreeNode> node_;
    std::optional<std::filesystem::path> localURL_;
};

}  // namespace hfs
