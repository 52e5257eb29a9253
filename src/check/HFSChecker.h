// Our own consistency checker for bare HFS (Mac OS Standard) volumes.
//
// It reads an image file as raw bytes and verifies, without ever repairing:
//   - the geometry of the volume against the size of the image (the alternate
//     MDB in the second-to-last sector is the reference for it; a locked
//     volume, as on a CD-ROM, may keep it in the first sector of its last
//     allocation block instead, which is noted, not failed, as are the
//     bitmap and first-block leftovers of hybrid CD mastering on it),
//   - both B-trees node by node: offset tables, links, heights, key order, index
//     keys against their children, the allocation map chain and its bits,
//     unused nodes, and the header record against what the walk found (a
//     catalog file that continues in the extents overflow tree, as the Linux
//     driver grows it, is read whole: its MDB and overflow extents must follow
//     each other without a gap or an overlap and add up to drCTFlSize),
//   - the catalog records: reserved fields, CNIDs, fork extents and sizes,
//     thread records and the folder hierarchy with its valences,
//   - the volume bitmap against the blocks the B-tree files and forks occupy,
//     and the MDB's free block count against its clear bits,
//   - the primary MDB against the alternate and against the catalog.
// Every read is bounds-checked and every walk is bounded, so a damaged image
// yields findings, never a crash or a hang.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hfs {

enum class HFSCheckVerdict {
    valid,          // no finding
    problemsFound,  // the volume was read and has at least one finding
    unreadable,     // the image could not be read or holds no HFS volume
};

// One kind of finding per distinct fault; tests assert on these.
enum class HFSCheckProblem {
    // Finding the volume and its geometry.
    notHFS,
    imageTooSmall,
    readFailure,
    alternateMDBMissing,
    alternateMDBInLastBlock,  // a note: a locked volume's alternate MDB where CD-ROM mastering puts it
    badBlockSize,
    badBlockCount,
    badAllocationStart,
    allocationBeyondVolume,
    embeddedVolume,
    // The B-tree files and their nodes.
    badFileExtents,
    fileSizeMismatch,
    badNodeSize,
    badHeaderNode,
    badTreeDepth,
    badOffsetTable,
    badRecord,
    nodeOutOfRange,
    nodeReachedTwice,
    badNodeKind,
    badNodeHeight,
    badLink,
    keysOutOfOrder,
    indexKeyMismatch,
    badMapChain,
    mapBitsWrong,
    mapTailNotZero,
    unusedNodeNotZero,
    headerFieldMismatch,
    // Catalog records.
    rootThreadMissing,
    rootNameLocked,
    badRecordSize,
    recordAfterWrongThread,
    reservedFieldsNotZero,
    startBlockFieldsNotZero,  // a file record's dataStartBlock or rsrcStartBlock (hfsutils sets them)
    badCNID,
    duplicateCNID,
    badName,
    badForkExtents,
    badPhysicalSize,
    badLogicalSize,
    badThread,
    unknownRecordType,
    badOverflowRecord,
    // The folder hierarchy.
    recordKeyedToRootParent,
    rootFolderMissing,
    threadMissing,
    threadWithoutRecord,
    threadMismatch,
    parentMissing,
    hierarchyLoop,
    valenceWrong,
    // The volume bitmap.
    overlappingExtents,
    orphanedBlocks,
    underAllocatedBlocks,
    bitmapTailNotZero,
    freeBlockCountWrong,
    // Volume information.
    mdbMismatch,
    badAttributes,
    badClumpSize,
    badNextCNID,
    volumeNameMismatch,
    countMismatch,
};

struct HFSCheckFinding {
    HFSCheckProblem problem;
    bool fatal = false;  // later checks that depend on the structure were skipped
    std::string where;   // the structure and node or block, e.g. "catalog node 12"
    std::string message;
};

struct HFSCheckResult {
    HFSCheckVerdict verdict = HFSCheckVerdict::unreadable;
    std::string volumeName;  // from the MDB, as Mac OS Roman bytes
    std::vector<HFSCheckFinding> findings;  // at most a few dozen of each kind are kept
    size_t findingCount = 0;                // every finding, kept or not
    // What the check says without counting it against the volume: the verdict
    // can stay valid with notes.
    std::vector<HFSCheckFinding> notes;

    bool has(HFSCheckProblem problem) const;
    bool hasNote(HFSCheckProblem problem) const;
    // True when there is at least one finding and every one is of the kinds
    // hfsutils leaves behind on a volume it wrote: file records whose first-
    // block fields are set, and freed B-tree nodes not erased. A Mac minds
    // neither, and both can be mended without touching a file's contents.
    bool hasOnlyHFSUtilsLeftovers() const;
};

// Checks the image file and writes the report line by line to `output` (phase
// lines, one line per finding, a verdict line). `output` may be empty.
HFSCheckResult HFSCheckImage(const std::filesystem::path& image,
                             const std::function<void(std::string_view line)>& output = {});

// Checks the volume that lies `length` bytes long at `offset` in the image
// file (a partition, or the volume behind a DiskCopy header), in place: the
// window is to the check what a whole image file is to HFSCheckImage.
HFSCheckResult HFSCheckVolume(const std::filesystem::path& image, uint64_t offset, uint64_t length,
                              const std::function<void(std::string_view line)>& output = {});

// The exit status of the hfscheck program for a verdict: 0 valid, 4 problems, 8 unreadable.
int HFSCheckExitStatus(HFSCheckVerdict verdict);

}  // namespace hfs
