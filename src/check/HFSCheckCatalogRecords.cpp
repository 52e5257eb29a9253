// The records of the catalog, in leaf order, and the extents-overflow records.
//
// Folder records: 70-byte body, flag bits 0x0003 clear, folder ID 2 or from
// 16, not named "." or "..", and keyed to the folder whose thread came last.
// File records: 102-byte body, dataStartBlock and rsrcStartBlock zero (a kind
// of their own: hfsutils sets them), the reserved word zero, file ID from 16,
// fork extents that pass the extent rules, a physical size within the fork's
// blocks and a logical size within that.
// Thread records: 46-byte body, empty key name, a name of 1 to 31 bytes, keyed
// to a CNID from 16 (or the root folder's 2, whose thread names parent 1).
#include <algorithm>

#include "check/HFSCheckContext.h"
#include "codec/BigEndian.h"

namespace hfs::check {
namespace {

constexpr uint16_t kNameLockedFlag = 0x1000;
constexpr uint8_t kDataFork = 0x00;
constexpr uint8_t kResourceFork = 0xFF;

// The tree name defaults to the catalog, so callers holding an overflow record must pass
// "extents", or the finding would point at a node of the wrong tree.
std::string recordWhere(const LeafRecord& rec, std::string_view tree = "catalog") {
    return fmt::format("{} node {} record {}", tree, rec.node, rec.index);
}

bool isDotName(std::span<const uint8_t> name) {
    return (name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.');
}

// Queues a record's extents for the later bitmap comparison. An extent may end exactly at the
// block count: with 100 blocks, start 98 and count 2 is kept, while count 3 gives 101 and is
// dropped. The sum is taken in 32 bits so that two large 16-bit values cannot wrap and look small.
void addUsedExtents(CheckContext& ctx, const HFSExtentRecord& record, const std::string& owner) {
    for (HFSExtentDescriptor e : record) {
        if (e.blockCount == 0) continue;
        // Blocks outside the volume are already reported by the extent rules.
        if (uint32_t{e.startBlock} + e.blockCount > ctx.alternate.drNmAlBlks) continue;
        ctx.usedExtents.push_back(UsedExtent{e.startBlock, e.blockCount, owner});
    }
}

// Makes one pass over the catalog leaves and fills ctx.catalog on the way. The pass depends on
// leaf order, because lastFolderThread_ carries the latest folder thread to the folder records
// behind it. checkOverflowRecords has to run first: checkFork looks up each fork's further extents
// in ctx.overflow, and without them larger files would seem to have too few blocks.
class CatalogRecordsCheck {
public:
    explicit CatalogRecordsCheck(CheckContext& ctx) : ctx_(ctx), summary_(ctx.catalog) {}

    void run() {
        for (const LeafRecord& rec : ctx_.catalogTree.leafRecords) {
            // An empty key name is the form of a thread record, and here it would be the thread of
            // CNID 1. The root folder's own record is also keyed to parent 1, but under a name, so
            // it passes.
            if (rec.id == kHFSRootParentID && rec.name.empty()) {
                ctx_.report(HFSCheckProblem::recordKeyedToRootParent, false, recordWhere(rec),
                            "a record is keyed to parent 1 with an empty name");
            }
            BigEndianReader body(rec.body);
            switch (body.u16(0)) {
                case kHFSFolderRecord:
                    checkFolder(rec);
                    break;
                case kHFSFileRecord:
                    checkFile(rec);
                    break;
                case kHFSFolderThreadRecord:
                case kHFSFileThreadRecord:
                    checkThread(rec);
                    break;
                default:
                    ctx_.report(HFSCheckProblem::unknownRecordType, true, recordWhere(rec), "record type 0x{:04X} is unknown",
                                body.u16(0));
                    // The pass goes on to collect further findings, but the summary will be marked
                    // as not usable.
                    broken_ = true;
            }
        }
        // This can only be asked after the loop, since checkThread enters the threads as they are
        // met.
        if (summary_.threads.count(kHFSRootFolderID) == 0) {
            ctx_.report(HFSCheckProblem::rootThreadMissing, true, "catalog", "the root folder's thread record is missing");
        }
        summary_.usable = !broken_;
    }

private:
    // A wrong size is reported as not fatal, and the callers carry on with their other checks of
    // the same record.
    void checkBodySize(const LeafRecord& rec, size_t expected) {
        if (rec.body.size() == expected) return;
        ctx_.report(HFSCheckProblem::badRecordSize, false, recordWhere(rec), "the record body is {} bytes, not {}",
                    rec.body.size(), expected);
    }

    // Folders and files draw their IDs from one number space, so both maps are searched. The
    // caller enters the record only on true, which lets the first holder win: if folder 20 is
    // known, a later file 20 is reported and left out of the summary. The highest ID is raised
    // before the test, so duplicates count towards it too.
    [[nodiscard]] bool claimID(const LeafRecord& rec, uint32_t id) {
        summary_.highestID = std::max(summary_.highestID, id);
        if (summary_.folders.count(id) == 0 && summary_.files.count(id) == 0) return true;
        ctx_.report(HFSCheckProblem::duplicateCNID, false, recordWhere(rec), "CNID {} is used by a second record", id);
        return false;
    }

    void checkFolder(const LeafRecord& rec) {
        BigEndianReader b(rec.body);
        checkBodySize(rec, 70);
        const uint16_t flags = b.u16(2);
        const uint32_t folderID = b.u32(6);
        // A folder's thread has an empty key name and so sorts ahead of the folder's contents.
        // After the thread of folder 20, a folder record with parent 20 passes and one with parent
        // 21 is reported. The root folder's record is exempt because its parent 1 has no thread.
        if (rec.id != kHFSRootParentID && rec.id != lastFolderThread_) {
            ctx_.report(HFSCheckProblem::recordAfterWrongThread, false, recordWhere(rec),
                        "folder record keyed to parent {} does not follow the thread of folder {}", rec.id, rec.id);
        }
        if ((flags & 0x0003) != 0) {
            ctx_.report(HFSCheckProblem::reservedFieldsNotZero, false, recordWhere(rec),
                        "folder {} has reserved flag bits 0x{:04X} set", folderID, flags & 0x0003);
        }
        // IDs 0, 1 and 3 to 15 are reported; 2 passes as the root folder.
        if (folderID < kFirstUserID && folderID != kHFSRootFolderID) {
            ctx_.report(HFSCheckProblem::badCNID, false, recordWhere(rec), "folder ID {} is reserved", folderID);
        }
        if (isDotName(rec.name)) {
            ctx_.report(HFSCheckProblem::badName, false, recordWhere(rec), "folder {} is named \"{}\"", folderID,
                        macRomanToDisplay(rec.name));
        }
        if (folderID == kHFSRootFolderID && (b.u16(30) & kNameLockedFlag) != 0) {
            ctx_.report(HFSCheckProblem::rootNameLocked, false, recordWhere(rec),
                        "the root folder has the name-locked Finder flag");
        }
        // rec.id is the parent here, as catalog keys begin with the parent's CNID. The valence at
        // offset 4 is stored without being judged. The name is a span into the tree's bytes, so
        // those bytes must outlive the summary.
        if (claimID(rec, folderID)) summary_.folders[folderID] = FolderInfo{rec.id, rec.name, b.u16(4), rec.node};
    }

    void checkFile(const LeafRecord& rec) {
        BigEndianReader b(rec.body);
        checkBodySize(rec, 102);
        const uint32_t fileID = b.u32(20);
        // hfsutils stores each fork's first allocation block in these words.
        std::string startBlocks;
        // Both words go into one string so that a file yields at most one finding. Values 5 and 0
        // give " dataStartBlock 5"; the leading space separates it from the colon that ends the
        // message text.
        if (b.u16(24) != 0) startBlocks += fmt::format(" dataStartBlock {}", b.u16(24));
        if (b.u16(34) != 0) startBlocks += fmt::format(" rsrcStartBlock {}", b.u16(34));
        if (!startBlocks.empty()) {
            ctx_.report(HFSCheckProblem::startBlockFieldsNotZero, false, recordWhere(rec),
                        "file {} has first-block fields that are not zero:{}", fileID, startBlocks);
        }
        if (b.u32(98) != 0) {
            ctx_.report(HFSCheckProblem::reservedFieldsNotZero, false, recordWhere(rec),
                        "file {} has its reserved word 0x{:08X} set", fileID, b.u32(98));
        }
        // Unlike in checkFolder, there is no exception for ID 2, which belongs to a folder.
        if (fileID < kFirstUserID) {
            ctx_.report(HFSCheckProblem::badCNID, false, recordWhere(rec), "file ID {} is reserved", fileID);
        }
        // An extent record takes 12 bytes, so the data fork's lies at 74 to 85 and the resource
        // fork's at 86 to 97, right before the reserved word at 98. Both forks are checked before
        // the ID is claimed, so the blocks of a file with a duplicate ID still reach the used
        // extents.
        checkFork(rec, fileID, kDataFork, readExtentRecord(rec.body, 74), b.u32(26), b.u32(30));
        checkFork(rec, fileID, kResourceFork, readExtentRecord(rec.body, 86), b.u32(36), b.u32(40));
        if (claimID(rec, fileID)) summary_.files[fileID] = FileInfo{rec.id, rec.name, b.u8(2), rec.node};
    }

    void checkFork(const LeafRecord& rec, uint32_t fileID, uint8_t fork, const HFSExtentRecord& extents,
                   uint32_t logical, uint32_t physical) {
        const std::string owner = fmt::format("file {} {} fork", fileID, fork == kDataFork ? "data" : "resource");
        const std::string where = recordWhere(rec) + " (" + owner + ")";
        (void)checkExtentRecord(ctx_, HFSCheckProblem::badForkExtents, false, where, extents);
        // Only the extents in the catalog record are added here. checkOverflowRecords has already
        // added the others, and a second entry would make the fork seem to share blocks with
        // itself.
        addUsedExtents(ctx_, extents, owner);
        // The running total is also the file block at which the next overflow record must start.
        // With extents of 3, 2 and 1 blocks the first overflow record has to start at 6, and if it
        // holds 4 blocks, the next at 10.
        uint64_t blocks = extentRecordBlocks(extents);
        auto overflow = ctx_.overflow.find({fileID, fork});
        if (overflow != ctx_.overflow.end()) {
            for (const LeafRecord* more : overflow->second) {
                if (more->startBlock != blocks) {
                    ctx_.report(HFSCheckProblem::badOverflowRecord, false, recordWhere(*more, "extents"),
                                "{} overflow extents start at file block {}, the earlier extents end at {}", owner,
                                more->startBlock, blocks);
                }
                blocks += extentRecordBlocks(readExtentRecord(more->body, 0));
            }
        }
        // The product is formed in 64 bits so that it cannot wrap. Ten blocks of 1024 bytes allow
        // a physical size up to 10240; a smaller one is accepted. The logical size is compared
        // only when the physical size fits, so a fork gets at most one size finding.
        const uint64_t allocated = blocks * ctx_.alternate.drAlBlkSiz;
        if (physical > allocated) {
            ctx_.report(HFSCheckProblem::badPhysicalSize, false, where,
                        "physical size {} exceeds the {} bytes of its {} blocks", physical, allocated, blocks);
        } else if (logical > physical) {
            ctx_.report(HFSCheckProblem::badLogicalSize, false, where, "logical size {} exceeds physical size {}",
                        logical, physical);
        }
    }

    // A thread is keyed to the CNID it describes, so rec.id is the item's own ID here and the
    // parent comes from the body, the reverse of folder and file records.
    void checkThread(const LeafRecord& rec) {
        BigEndianReader b(rec.body);
        const bool isFolder = b.u16(0) == kHFSFolderThreadRecord;
        checkBodySize(rec, 46);
        const uint32_t parent = b.u32(10);
        const uint8_t nameLength = b.u8(14);
        if (!rec.name.empty()) {
            ctx_.report(HFSCheckProblem::badThread, false, recordWhere(rec), "the thread's key has a name");
        }
        // An empty name is the one thread fault that makes the summary unusable; the other faults
        // are reported and the thread is still entered.
        if (nameLength == 0) {
            ctx_.report(HFSCheckProblem::badThread, true, recordWhere(rec), "the thread of CNID {} has an empty name",
                        rec.id);
            broken_ = true;
        } else if (nameLength > 31) {
            ctx_.report(HFSCheckProblem::badThread, false, recordWhere(rec), "the thread name is {} bytes long",
                        nameLength);
        }
        // CNID 2 passes only with parent 1. From 16 upwards any parent is accepted at this point.
        if (!(rec.id >= kFirstUserID || (rec.id == kHFSRootFolderID && parent == kHFSRootParentID))) {
            ctx_.report(HFSCheckProblem::badThread, false, recordWhere(rec), "a thread is keyed to CNID {} with parent {}",
                        rec.id, parent);
        }
        // File threads leave the value alone, so a folder record keyed to a file's CNID is
        // reported as following the wrong thread.
        if (isFolder) lastFolderThread_ = rec.id;
        summary_.highestID = std::max(summary_.highestID, rec.id);
        // The length byte is capped at 31, which ends the name at 15 + 31 = 46, the full body
        // size. A name of 5 bytes needs a body of at least 20; in a shorter body the name is left
        // empty rather than read past the end.
        const size_t length = std::min<size_t>(nameLength, 31);
        const auto name = rec.body.size() >= 15 + length ? rec.body.subspan(15, length) : std::span<const uint8_t>();
        // A later thread with the same CNID replaces the earlier one, whereas claimID keeps the
        // first folder or file.
        summary_.threads[rec.id] = ThreadInfo{isFolder, parent, name, rec.node};
    }

    CheckContext& ctx_;
    CatalogSummary& summary_;
    // Holds 0 until the first folder thread is met.
    uint32_t lastFolderThread_ = 0;
    bool broken_ = false;
};

}  // namespace

// Fills ctx.overflow and must precede checkCatalogRecords, which reads it. The map holds pointers
// into extentsTree.leafRecords, so that vector must not be changed while the map is in use.
void checkOverflowRecords(CheckContext& ctx) {
    // A catalog that needs them but could not be read through them is reported by its size.
    const uint64_t mdbBytes = uint64_t{extentRecordBlocks(ctx.catalogTree.extents)} * ctx.alternate.drAlBlkSiz;
    // If the MDB's extents cover 40 blocks of 1024 bytes, a catalog of 40960 bytes needs no
    // overflow records and one of 51200 does.
    const bool catalogNeedsOverflow = ctx.catalogTree.fileSize > mdbBytes;
    for (const LeafRecord& rec : ctx.extentsTree.leafRecords) {
        const std::string where = recordWhere(rec, "extents");
        if (rec.forkType != kDataFork && rec.forkType != kResourceFork) {
            ctx.report(HFSCheckProblem::badOverflowRecord, false, where, "fork type 0x{:02X} is neither data nor resource",
                       rec.forkType);
        }
        if (rec.body.size() != 12) {
            ctx.report(HFSCheckProblem::badRecordSize, false, where, "the record body is {} bytes, not 12",
                       rec.body.size());
        }
        if (rec.id == kHFSExtentsFileID || (rec.id == kHFSCatalogFileID && !catalogNeedsOverflow)) {
            ctx.report(HFSCheckProblem::badOverflowRecord, false, where,
                       "file {} has overflow extents, but the MDB's extents hold all of it", rec.id);
        }
        const HFSExtentRecord extents = readExtentRecord(rec.body, 0);
        const std::string owner = fmt::format("file {} fork 0x{:02X} overflow", rec.id, rec.forkType);
        (void)checkExtentRecord(ctx, HFSCheckProblem::badOverflowRecord, false, where, extents);
        addUsedExtents(ctx, extents, owner);
        // Leaf order is key order, so each fork's list is sorted by start block, as the running
        // total in checkFork requires. A record with an odd fork type is stored as well, under a
        // key that checkFork does not look up.
        ctx.overflow[{rec.id, rec.forkType}].push_back(&rec);
    }
}

namespace {

// Two extents of one B-tree file that share a block would make it read some
// nodes twice: the file is then not read through its overflow extents at all.
[[nodiscard]] bool treeFileExtentsOverlap(CheckContext& ctx, const TreeFile& tree) {
    std::vector<HFSExtentDescriptor> extents;
    for (HFSExtentDescriptor e : tree.extents) {
        if (e.blockCount != 0) extents.push_back(e);
    }
    extents.insert(extents.end(), tree.overflowExtents.begin(), tree.overflowExtents.end());
    // Once sorted by start, any overlap also shows between two neighbours, so one pass over
    // adjacent pairs is enough.
    std::sort(extents.begin(), extents.end(), [](HFSExtentDescriptor a, HFSExtentDescriptor b) {
        return a.startBlock < b.startBlock;
    });
    for (size_t i = 1; i < extents.size(); ++i) {
        const HFSExtentDescriptor before = extents[i - 1], e = extents[i];
        const uint32_t beforeEnd = uint32_t{before.startBlock} + before.blockCount;
        // The end is exclusive: after start 10 and count 5, an extent at 15 only touches and
        // passes, while one at 14 shares a block.
        if (e.startBlock >= beforeEnd) continue;
        const uint16_t start = e.startBlock, count = e.blockCount, otherStart = before.startBlock;
        ctx.report(HFSCheckProblem::overlappingExtents, false, fmt::format("{} file", tree.name),
                   "its extent of blocks {} to {} overlaps its extent of blocks {} to {}", start,
                   uint32_t{start} + count - 1, otherStart, beforeEnd - 1);
        return true;
    }
    return false;
}

}  // namespace

// Gathers the extents a tree file has beyond those in the MDB, following the same running block
// count as checkFork. It needs the extents tree to have been walked already; if that tree is not
// sound, the list stays empty.
void collectTreeFileOverflow(CheckContext& ctx, TreeFile& tree) {
    tree.overflowExtents.clear();
    if (!ctx.extentsTree.sound) return;
    // The records of one fork are consecutive in leaf order, which is key order.
    uint64_t blocks = extentRecordBlocks(tree.extents);
    for (const LeafRecord& rec : ctx.extentsTree.leafRecords) {
        if (rec.id != tree.fileID || rec.forkType != kDataFork) continue;
        const std::string where = recordWhere(rec, "extents");
        if (rec.startBlock != blocks) {
            ctx.report(HFSCheckProblem::badOverflowRecord, false, where,
                       "{} file overflow extents start at file block {}, the earlier extents end at {}", tree.name,
                       rec.startBlock, blocks);
            return;
        }
        // The extent rules are reported with the other overflow records; here
        // a record only has to be readable: blocks inside the volume, no used
        // descriptor after an empty one, at least one block. An extent that
        // reaches the last block (the kernel hands it out) is still read.
        const HFSExtentRecord extents = readExtentRecord(rec.body, 0);
        // At least 12 bytes are enough for reading, though checkOverflowRecords reports every size
        // but 12.
        bool usable = rec.body.size() >= 12 && extentRecordBlocks(extents) != 0;
        bool ended = false;
        for (HFSExtentDescriptor e : extents) {
            // In the sequence (5, 3), (0, 0), (9, 2), written as start and count, the third
            // descriptor follows an empty one and makes the whole record unusable.
            if (e.blockCount == 0) {
                ended = true;
            } else if (ended || uint32_t{e.startBlock} + e.blockCount > ctx.alternate.drNmAlBlks) {
                usable = false;
            }
        }
        // Collection stops instead of skipping the record, because later extents would then land
        // at the wrong place in the file. Those gathered so far are kept.
        if (!usable) break;
        // Extents are appended in a second loop, after all descriptors have been judged, so a bad
        // record never leaves a part of itself behind.
        for (HFSExtentDescriptor e : extents) {
            if (e.blockCount != 0) tree.overflowExtents.push_back(e);
        }
        blocks += extentRecordBlocks(extents);
    }
    // An overlap discards the whole overflow list, since it does not tell which of the two extents
    // is wrong.
    if (!tree.overflowExtents.empty() && treeFileExtentsOverlap(ctx, tree)) tree.overflowExtents.clear();
}

void checkCatalogRecords(CheckContext& ctx) { CatalogRecordsCheck(ctx).run(); }

// Adds the extents from the MDB only; a tree file's overflow extents are entered by
// checkOverflowRecords with those of the other files.
void addTreeFileExtents(CheckContext& ctx, const TreeFile& tree) {
    addUsedExtents(ctx, tree.extents, tree.name + " file");
}

}  // namespace hfs::check
