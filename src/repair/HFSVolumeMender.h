// The repair of one volume (internal to src/repair/): rounds of our checker
// over the bytes of the uncommitted edit, and the mends each round calls for.
//
// The checker's context of a round (check/HFSCheckContext.h) is the only
// source of what is mended: its walked trees (the nodes each reaches, where
// its map records lie), its catalog summary and the extents in use. A round
// mends into copies of the two tree files, writes the nodes it changed, then
// the bitmap and the MDB, and the next round checks the result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check/HFSCheckContext.h"
#include "edit/HFSEditOverlay.h"
#include "repair/HFSImageRepair.h"

namespace hfs::repair {

class VolumeMender {
public:
    VolumeMender(HFSEditOverlay& overlay, const HFSImageVolume& volume,
                 std::function<void(std::string_view)> transcript);
    HFSVolumeRepair run();

private:
    struct FieldChange {
        std::string label;
        uint64_t from = 0, to = 0;
    };
    // A tree file as this round changes it.
    struct TreeCopy {
        check::TreeFile* tree = nullptr;
        Bytes bytes;
        std::set<uint32_t> dirty;  // node numbers to write back
    };
    struct NodeRecords {
        uint32_t fLink = 0, bLink = 0;
        int8_t kind = 0;
        uint8_t height = 0;
        std::vector<Bytes> records;
    };

    void check();
    bool mendableProblem(HFSCheckProblem problem) const;
    void refuse(HFSCheckProblem problem, std::string where, std::string message);

    // Volume bytes, by offset from the start of the volume.
    Bytes readVolume(uint64_t offset, size_t length) const;
    void writeVolume(uint64_t offset, std::span<const uint8_t> bytes);
    uint64_t alternateOffset() const { return (volume_.length / kHFSSectorSize - 2) * kHFSSectorSize; }
    HFSMasterDirectoryBlock primaryMDB() const;
    void writeMDB(const HFSMasterDirectoryBlock& mdb);
    void noteField(const std::string& label, uint64_t from, uint64_t to);
    void note(std::string change);

    // ---- The mends of one round (HFSVolumeMender.cpp) -------------------------
    bool mendMDBCopies();
    bool setCleanAttribute();
    bool mendRecords();
    bool mendBitmap(uint32_t& freeBlocks);
    bool mendMDBFields(std::optional<uint32_t> freeBlocks);

    // ---- B-tree nodes (HFSRepairBTree.cpp) -------------------------------------
    bool mendThreads();
    bool mendTreeMaps(TreeCopy& copy);
    bool mendTreeHeader(TreeCopy& copy);
    void writeTree(TreeCopy& copy);
    std::optional<NodeRecords> readNode(const TreeCopy& copy, uint32_t number) const;
    bool storeNode(TreeCopy& copy, uint32_t number, const NodeRecords& node);
    // Makes the index records above `number` carry its first key, up as far
    // as the node is its parent's first child.
    void updateIndexKeys(TreeCopy& copy, uint32_t number);
    bool insertThread(uint32_t cnid, bool isFolder, uint32_t parent, std::span<const uint8_t> name);
    bool removeThread(uint32_t cnid, uint32_t node);

    HFSEditOverlay& overlay_;
    HFSImageVolume volume_;
    std::function<void(std::string_view)> transcript_;
    HFSCheckResult result_;
    std::unique_ptr<check::CheckContext> ctx_;
    TreeCopy catalog_, extents_;
    uint32_t reservedFields_ = 0;
    std::vector<FieldChange> fields_;
    std::vector<std::string> changes_;  // changes that are not field changes, in order
    std::vector<std::pair<size_t, size_t>> order_;  // (0 field / 1 change, index) in the order made
    std::vector<HFSCheckFinding> refusals_;
};

}  // namespace hfs::repair
