// The state that the phases of the HFS checker share (internal to src/check/).
//
// Phase order: volume geometry, extents tree, catalog tree, catalog records,
// hierarchy, volume bitmap, volume information. A phase that finds a fatal
// fault clears `canContinue`, and the phases that would only repeat its
// consequences are skipped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/HFSChecker.h"
#include "codec/HFSStructures.h"
#include "support/FileHandle.h"

namespace hfs::check {

// CNIDs below this are reserved for the volume itself (the root folder aside).
inline constexpr uint32_t kFirstUserID = 16;

// A leaf record of a tree, as the walk met it (spans point into the tree's bytes).
struct LeafRecord {
    uint32_t node = 0;
    uint16_t index = 0;
    uint32_t id = 0;           // catalog: key parent ID; extents: file ID
    uint8_t forkType = 0;      // extents only
    uint16_t startBlock = 0;   // extents only: first file block of the record
    std::span<const uint8_t> name;  // catalog only: name bytes without length byte
    std::span<const uint8_t> body;  // the bytes after the (padded) key
};

// One of the two B-tree files.
struct TreeFile {
    std::string name;  // "extents" or "catalog", used in findings
    uint32_t fileID = 0;
    uint16_t maxKeyLength = 0;  // 7 for the extents tree, 37 for the catalog
    HFSExtentRecord extents{};  // from the alternate MDB
    // The catalog's further extents, from its overflow records (the extents
    // file has none), in file order.
    std::vector<HFSExtentDescriptor> overflowExtents;
    uint32_t fileSize = 0;
    Bytes bytes;
    uint32_t nodeSize = 0;
    uint32_t totalNodes = 0;
    bool loaded = false;  // bytes read and header node usable
    bool sound = false;   // the walk met no fatal structural fault
    std::vector<LeafRecord> leafRecords;  // in leaf order
    // What the walk found, for the repair (src/repair/): the nodes the tree
    // reaches (header and map nodes included), its leaf facts, and where the
    // map records lie in `bytes` (offset, length) when the chain is whole.
    std::vector<uint8_t> reached;
    uint32_t walkLeafRecords = 0, walkFirstLeaf = 0, walkLastLeaf = 0, walkReachedNodes = 0;
    std::vector<std::pair<size_t, size_t>> mapRanges;
};

// An extent that some structure occupies, for the bitmap comparison.
struct UsedExtent {
    uint16_t startBlock = 0;
    uint16_t blockCount = 0;
    std::string owner;
};

struct FolderInfo {
    uint32_t parent = 0;
    std::span<const uint8_t> name;
    uint16_t valence = 0;
    uint32_t node = 0;
};
struct FileInfo {
    uint32_t parent = 0;
    std::span<const uint8_t> name;
    uint8_t flags = 0;
    uint32_t node = 0;
};
struct ThreadInfo {
    bool isFolder = false;
    uint32_t parent = 0;
    std::span<const uint8_t> name;
    uint32_t node = 0;
};

// What the catalog records phase gathers for the later phases.
struct CatalogSummary {
    bool usable = false;
    std::map<uint32_t, FolderInfo> folders;
    std::map<uint32_t, FileInfo> files;
    std::map<uint32_t, ThreadInfo> threads;
    uint32_t highestID = 0;
    uint32_t rootFolders = 0;  // folders directly in the root
};

class CheckContext {
public:
    // The volume is the whole image unless `window` (offset, length) names a
    // part of it: a partition, or the volume behind a DiskCopy header.
    CheckContext(const std::filesystem::path& image, const std::function<void(std::string_view)>& output,
                 HFSCheckResult& result, std::optional<std::pair<uint64_t, uint64_t>> window = std::nullopt);
    // A volume of `length` bytes read through `reader` (offset from the
    // volume's start): the repair checks the bytes of its uncommitted edit.
    using VolumeReader = std::function<bool(uint64_t offset, size_t length, Bytes& out)>;
    CheckContext(VolumeReader reader, uint64_t length, const std::function<void(std::string_view)>& output,
                 HFSCheckResult& result);

    void phase(std::string_view title);
    void report(HFSCheckProblem problem, bool fatal, std::string where, std::string message);
    // The arguments are taken by value: many are fields of packed on-disk structures.
    template <typename... Args>
    void report(HFSCheckProblem problem, bool fatal, std::string where, fmt::format_string<Args...> text,
                Args... args) {
        report(problem, fatal, std::move(where), fmt::vformat(fmt::string_view(text), fmt::make_format_args(args...)));
    }
    // A finding said in the transcript and kept in the result's notes, which
    // leaves the verdict as it is.
    template <typename... Args>
    void note(HFSCheckProblem problem, std::string where, fmt::format_string<Args...> text, Args... args) {
        addNote(problem, std::move(where), fmt::vformat(fmt::string_view(text), fmt::make_format_args(args...)));
    }
    void line(std::string_view text);
    // Writes one line per kind of finding that was counted but not kept.
    void reportSuppressed();
    // Adds the one note that sums up the findings a locked CD layout turned into notes.
    void noteLockedCDLeftovers();

    // Reads `length` bytes at `offset` of the volume; false when they are not all there.
    [[nodiscard]] bool readImage(uint64_t offset, size_t length, Bytes& out);

    // Byte offset in the image of an allocation block.
    uint64_t blockOffset(uint32_t block) const {
        return uint64_t{alternate.drAlBlSt} * kHFSSectorSize + uint64_t{block} * alternate.drAlBlkSiz;
    }

    HFSCheckResult& result;
    bool canContinue = true;     // false after a fatal finding
    bool skippedChecks = false;  // some phases did not run because of one
    uint64_t imageSize = 0;  // the volume's length: the image's, or the window's
    uint64_t sectors = 0;
    // The device size the geometry rules are computed from: the image's
    // sectors, or, for a locked volume whose alternate MDB lies in its last
    // allocation block, the sectors up to the end of that block (a CD-ROM
    // image may be padded well past its volume).
    uint64_t geometrySectors = 0;
    // The sector the alternate MDB was read from.
    uint64_t alternateSector = 0;
    // A locked volume laid out as hybrid CD mastering lays it out (its
    // alternate MDB in its last allocation block): what such mastering leaves
    // in the bitmap and the file records, harmless on a volume that is never
    // written, is noted instead of reported (HFSChecker.cpp).
    bool lockedCDLayout = false;
    HFSMasterDirectoryBlock primary{};
    HFSMasterDirectoryBlock alternate{};  // the reference for the geometry
    uint32_t bitmapSectors = 0;           // computed from the image size
    TreeFile extentsTree;
    TreeFile catalogTree;
    CatalogSummary catalog;
    std::vector<UsedExtent> usedExtents;
    // Overflow extents per (file ID, fork type), in key order.
    std::map<std::pair<uint32_t, uint8_t>, std::vector<const LeafRecord*>> overflow;

private:
    void addNote(HFSCheckProblem problem, std::string where, std::string message);

    std::function<void(std::string_view)> output_;
    std::shared_ptr<FileHandle> file_;
    VolumeReader reader_;
    uint64_t volumeOffset_ = 0;  // where the volume starts in the image file
    std::map<HFSCheckProblem, size_t> suppressed_;
    std::map<HFSCheckProblem, size_t> lockedLeftovers_;
    std::map<HFSCheckProblem, size_t> kept_;
};

std::string macRomanToDisplay(std::span<const uint8_t> name);

// The extent rules for one extent record with `n` allocation blocks: a start
// below n, a count below n - start (so no extent reaches the last block), no
// start without a count, no used descriptor after an empty one. Reports each
// broken descriptor and answers whether all passed.
[[nodiscard]] bool checkExtentRecord(CheckContext& ctx, HFSCheckProblem problem, bool fatal,
                                     const std::string& where, const HFSExtentRecord& record);
HFSExtentRecord readExtentRecord(std::span<const uint8_t> bytes, uint64_t offset);
uint32_t extentRecordBlocks(const HFSExtentRecord& record);

// Runs every phase on `ctx` and settles its result's verdict, writing the
// verdict line; `shownImage` names the image in it.
void runCheck(CheckContext& ctx, const std::string& shownImage);

// The phases, in order.
[[nodiscard]] bool checkVolumeGeometry(CheckContext& ctx);  // false: image unreadable
// Takes the tree file's overflow records from the walked extents tree.
void collectTreeFileOverflow(CheckContext& ctx, TreeFile& tree);
void loadTreeFile(CheckContext& ctx, TreeFile& tree, uint32_t fileSize);
void walkTree(CheckContext& ctx, TreeFile& tree);
void addTreeFileExtents(CheckContext& ctx, const TreeFile& tree);
void checkCatalogRecords(CheckContext& ctx);
void checkOverflowRecords(CheckContext& ctx);
void checkHierarchy(CheckContext& ctx);
void checkVolumeBitmap(CheckContext& ctx);
void checkVolumeInformation(CheckContext& ctx);

}  // namespace hfs::check
