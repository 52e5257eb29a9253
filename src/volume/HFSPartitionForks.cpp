// Reading a file's forks: the extents of a fork and its bytes.
//
// A fork's first three extents live in its catalog record (the catalog file's
// in the MDB); a fragmented fork continues in the extents overflow tree, in
// leaf records keyed by file ID, fork type and the fork's allocation block
// where the record starts, sorted in that order. The records of one fork are
// consecutive in the tree's leaves, so one descent finds the first and the leaf
// chain gives the rest.
//
// What the lookup validates: each record starts exactly where the extents
// before it end (a later start is a missing record, an earlier one an overlap),
// adds at least one block, and names blocks inside the volume; the descent
// is bounded by the tree's depth and refuses a node met twice, and the leaf
// chain stops at a repeat. It does not check that the extents of different
// forks are disjoint or marked in the volume bitmap (the checker does).
#include <algorithm>
#include <set>

#include "btree/HFSCatalogSalvage.h"
#include "btree/HFSExtentsNode.h"
#include "generator/HFSBuildOptions.h"
#include "records/HFSBTreeRecord.h"
#include "records/HFSCatalogFileRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint64_t kForkReadPiece = uint64_t{1} << 20;

bool failWith(Error* error, std::string_view key, uint32_t fileID) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, fileID);
    return false;
}

std::string_view forkName(HFSForkType fork) { return fork == HFSForkType::Data ? "data" : "resource"; }

// Extents keys sort by file ID, then fork type, then start block.
int compareExtentKey(const HFSExtentKey& key, uint32_t fileID, uint8_t forkType, uint64_t startBlock) {
    if (key.fileID != fileID) return key.fileID < fileID ? -1 : 1;
    if (key.forkType != forkType) return key.forkType < forkType ? -1 : 1;
    if (key.startBlock != startBlock) return key.startBlock < startBlock ? -1 : 1;
    return 0;
}

// The fork's extents as they are gathered, record by record.
class ForkExtents {
public:
    ForkExtents(const HFSPartition& partition, uint32_t fileID, HFSForkType fork, Error* error)
        : partition_(partition), fileID_(fileID), fork_(fork), error_(error) {}

    // Appends the used descriptors of one extent record that starts at fork
    // block `covered()`; false (error set) for a damaged record.
    [[nodiscard]] bool append(const HFSExtentRecord& record) {
        bool ended = false;
        for (const HFSExtentDescriptor& extent : record) {
            if (extent.blockCount == 0) {
                ended = true;
                continue;
            }
            if (ended) return failWith(error_, "FORK_EXTENTS_DAMAGED", fileID_);
            const uint64_t end = uint64_t{extent.startBlock} + extent.blockCount;
            if (end > partition_.numberOfAllocationBlocks()) {
                QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "BLOCK_BEYOND_VOLUME", end - 1,
                                partition_.numberOfAllocationBlocks());
                return false;
            }
            extents_.push_back(extent);
            covered_ += extent.blockCount;
        }
        return true;
    }

    uint64_t covered() const { return covered_; }
    std::vector<HFSExtentDescriptor> take() { return std::move(extents_); }

    // Appends the fork's records of the extents overflow tree until `needed`
    // blocks are covered.
    [[nodiscard]] bool appendOverflow(uint64_t needed) {
        std::shared_ptr<HFSExtentsNode> leaf;
        uint64_t index = 0;
        if (!findFirstRecord(leaf, index)) return false;
        std::set<uint32_t> visitedLeaves{leaf->nodeNumber()};
        while (covered_ < needed) {
            while (index >= leaf->numberOfRecords()) {
                const uint32_t next = leaf->forwardLink();
                if (next == 0) return missing();
                if (!visitedLeaves.insert(next).second) return loop(next);
                leaf = loadNode(next);
                if (!leaf) return false;
                if (!leaf->isLeaf()) return damagedNode(next);
                index = 0;
            }
            const HFSExtentKey& key = leaf->keys()[index];
            if (key.fileID != fileID_ || key.forkType != static_cast<uint8_t>(fork_) || key.startBlock > covered_) {
                return missing();
            }
            if (key.startBlock < covered_) {
                QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "EXTENTS_RECORD_OVERLAP", fileID_,
                                forkName(fork_), uint32_t{key.startBlock}, covered_);
                return false;
            }
            const uint64_t before = covered_;
            if (!append(leaf->extentRecordAtIndex(index))) return false;
            if (covered_ == before) {
                // A record that adds nothing would be asked for again and again.
                QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "EXTENTS_RECORD_EMPTY", fileID_,
                                forkName(fork_), before);
                return false;
            }
            ++index;
        }
        return true;
    }

private:
    std::shared_ptr<HFSExtentsNode> loadNode(uint32_t nodeNumber) const {
        std::shared_ptr<HFSExtentsNode> root = partition_.rootExtentsNode();
        std::shared_ptr<HFSPartition> owner = root ? root->partition() : nullptr;
        if (!owner) {
            QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "NO_DISK_IMAGE");
            return nullptr;
        }
        // Nodes are decoded once per partition (HFSPartition::loadedNode), so
        // reading many forks walks the tree from memory.
        if (auto known = std::dynamic_pointer_cast<HFSExtentsNode>(owner->loadedNode(kHFSExtentsTreeID, nodeNumber))) {
            return known;
        }
        std::shared_ptr<HFSExtentsNode> node = HFSExtentsNode::nodeWithPartition(owner, nodeNumber, error_);
        if (node) owner->rememberLoadedNode(kHFSExtentsTreeID, nodeNumber, node);
        return node;
    }

    // Descends to the leaf holding the first key at or after (file ID, fork,
    // covered()): at each index node, the child of the last key not above it.
    [[nodiscard]] bool findFirstRecord(std::shared_ptr<HFSExtentsNode>& leaf, uint64_t& index) const {
        std::shared_ptr<HFSExtentsNode> node = partition_.rootExtentsNode();
        if (!node && partition_.extentsHeader().leafRecords != 0) {
            // The root could not be read when the volume was opened: say why.
            auto self = std::const_pointer_cast<HFSPartition>(partition_.shared_from_this());
            if (std::optional<Error> damage = HFSTreeRootDamage(self, kHFSExtentsTreeID)) {
                if (error_ != nullptr) *error_ = *damage;
                return false;
            }
        }
        if (!node) return missing();  // an empty extents tree
        const uint8_t forkType = static_cast<uint8_t>(fork_);
        const uint16_t depth = partition_.extentsHeader().treeDepth;
        std::set<uint32_t> visited{node->nodeNumber()};
        for (uint16_t level = 1; !node->isLeaf(); ++level) {
            if (level >= depth || node->kind() != kBTIndexNode || node->records().empty()) {
                return damagedNode(node->nodeNumber());
            }
            uint64_t chosen = 0;
            for (uint64_t i = 1; i < node->records().size(); ++i) {
                if (compareExtentKey(node->keys()[i], fileID_, forkType, covered_) > 0) break;
                chosen = i;
            }
            const uint32_t child = node->records()[chosen]->pointer();
            if (!visited.insert(child).second) return loop(child);
            node = loadNode(child);
            if (!node) return false;
        }
        index = 0;
        while (index < node->numberOfRecords() &&
               compareExtentKey(node->keys()[index], fileID_, forkType, covered_) < 0) {
            ++index;
        }
        leaf = node;
        return true;
    }

    bool missing() const {
        QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "EXTENTS_RECORD_MISSING", fileID_,
                        forkName(fork_), covered_);
        return false;
    }
    bool loop(uint32_t nodeNumber) const {
        HFSGenerateNodeError(error_, kHFSExtentsTreeID, nodeNumber, "NODE_LOOP");
        return false;
    }
    bool damagedNode(uint32_t nodeNumber) const {
        QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "EXTENTS_NODE_MISPLACED", nodeNumber);
        return false;
    }

    const HFSPartition& partition_;
    uint32_t fileID_;
    HFSForkType fork_;
    Error* error_;
    std::vector<HFSExtentDescriptor> extents_;
    uint64_t covered_ = 0;
};

}  // namespace

std::optional<std::vector<HFSExtentDescriptor>> HFSPartition::extentsOfFork(uint32_t fileID, HFSForkType fork,
                                                                              const HFSExtentRecord& firstExtents,
                                                                              uint64_t physicalSize,
                                                                              Error* error) const {
    const uint64_t blockSize = allocationBlockSize();
    if (blockSize == 0) {
        failWith(error, "FORK_EXTENTS_DAMAGED", fileID);
        return std::nullopt;
    }
    const uint64_t neededBlocks = physicalSize / blockSize + (physicalSize % blockSize != 0 ? 1 : 0);
    ForkExtents extents(*this, fileID, fork, error);
    if (!extents.append(firstExtents)) return std::nullopt;
    // The extents file never has overflow records: its MDB record is all of it.
    if (extents.covered() < neededBlocks && fileID == kHFSExtentsFileID) {
        failWith(error, "FORK_EXTENTS_MISSING", fileID);
        return std::nullopt;
    }
    if (extents.covered() < neededBlocks && !extents.appendOverflow(neededBlocks)) return std::nullopt;
    return extents.take();
}

namespace {

// The length of the image file the partition lies in; 0 (error set) when unknown.
uint64_t imageLength(const HFSPartition& partition, Error* error) {
    std::shared_ptr<HFSDiskImage> image = partition.diskImage();
    if (!image || !image->fileHandle()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "NO_DISK_IMAGE");
        return 0;
    }
    try {
        return image->fileHandle()->seekToEndOfFile();
    } catch (const FileHandleException& exception) {
        QWGenerateFileHandleError(error, exception);
        return 0;
    }
}

}  // namespace

bool HFSPartition::readFork(const HFSCatalogFileRecord& file, HFSForkType fork,
                            const std::function<bool(std::span<const uint8_t>)>& sink, Error* error) const {
    const bool isData = fork == HFSForkType::Data;
    const int32_t logical = isData ? file.dataLogicalSize() : file.rsrcLogicalSize();
    const int32_t physical = isData ? file.dataPhysicalSize() : file.rsrcPhysicalSize();
    if (logical < 0 || physical < 0 || logical > physical) return failWith(error, "FORK_EXTENTS_DAMAGED", file.cnid());
    if (logical == 0) return true;
    auto extents = extentsOfFork(file.cnid(), fork, isData ? file.dataExtents() : file.rsrcExtents(),
                                 static_cast<uint64_t>(physical), error);
    if (!extents) return false;
    const uint64_t blockSize = allocationBlockSize();
    const uint64_t areaStart = uint64_t{firstAllocationBlock()} * kHFSSectorSize;
    const uint64_t imageEnd = imageLength(*this, error);
    if (imageEnd == 0) return false;
    uint64_t remaining = static_cast<uint64_t>(logical);
    Bytes piece;
    for (const auto& extent : *extents) {
        uint64_t position = areaStart + uint64_t{extent.startBlock} * blockSize;
        uint64_t inExtent = std::min<uint64_t>(remaining, uint64_t{extent.blockCount} * blockSize);
        while (inExtent > 0) {
            const uint64_t want = std::min(inExtent, kForkReadPiece);
            // A cut image: the fork goes on where the file has ended.
            if (offset_ + position + want > imageEnd) {
                QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FORK_PAST_IMAGE_END %@ %@ %@",
                                forkName(fork), file.cnid(),
                                HFSFormatByteCount(imageEnd));
                return false;
            }
            if (!readBytes(piece, position, want, error)) return false;
            if (!sink(std::span<const uint8_t>(piece.data(), piece.size()))) return false;
            position += want;
            inExtent -= want;
            remaining -= want;
        }
        if (remaining == 0) break;
    }
    return true;
}

}  // namespace hfs
