// HFSCatalogSalvage: a volume's folders listed as far as a damaged catalog
// allows, and what could not be read, named where it can be.
//
// While the catalog reads cleanly, a folder is listed by the descent from the
// root node (HFSCatalogNode::childrenOfDirectoryWithID), as always. The first
// listing that meets damage (a node that does not load, a root node that could
// not be read when the volume was opened) switches to a scan: every node the
// catalog's allocation map marks in use is read once, each leaf decoded for
// salvage (records that do not decode are set aside), and folders are listed
// from the records that decoded, in catalog key order. The scan follows no
// link, so damage in the index or in the leaf chain hides no leaf.
//
// What could not be read:
//   - an item whose key survived in a damaged record, or whose thread record
//     was read while its own record was not, is named in its folder's misses;
//   - a node that could not be read at all is told once per volume
//     (takeLostNodes): nothing says which folders its records belonged to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/HFSCatalogLeafRecord.h"
#include "support/QWError.h"

namespace hfs {

class HFSPartition;
class HFSCatalogNode;

// An item of a folder that could not be read.
struct HFSCatalogMiss {
    std::string name;  // as listings show it (an HFS '/' as ':')
    std::string why;   // a sentence fragment from the text table
};

class HFSCatalogSalvage {
public:
    explicit HFSCatalogSalvage(std::shared_ptr<HFSPartition> partition);

    // The folder and file records whose parent is `folderID`, in catalog
    // order; the folder's items that could not be read go to `missed`.
    HFSCatalogLeafRecordList childrenOfDirectoryWithID(uint32_t folderID, std::vector<HFSCatalogMiss>* missed = nullptr);
    // The errors of the catalog nodes that could not be read at all, each once:
    // a later call gives only those found since.
    std::vector<Error> takeLostNodes();
    // True once damage was met and folders are listed from the scan.
    bool isScanning() const { return scanned_; }

private:
    void scan();
    void scanLeaf(const std::shared_ptr<HFSCatalogNode>& leaf);
    void nameLostItems();

    std::shared_ptr<HFSPartition> partition_;
    bool scanned_ = false;
    std::vector<std::shared_ptr<HFSCatalogNode>> leaves_;  // the scan's records point into them
    std::map<uint32_t, HFSCatalogLeafRecordList> children_;  // by parent ID
    std::map<uint32_t, std::vector<HFSCatalogMiss>> misses_;  // by parent ID
    std::vector<Error> lostNodes_;
    std::vector<uint32_t> lostNodeNumbers_;
    size_t lostNodesTaken_ = 0;
};

// Why the root node of tree `treeID` (3 or 4) could not be read when the
// volume was opened; nothing when it was, or when the tree is empty.
std::optional<Error> HFSTreeRootDamage(const std::shared_ptr<HFSPartition>& partition, uint64_t treeID);

}  // namespace hfs
