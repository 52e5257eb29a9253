// Finding the volume, its geometry, and loading the two B-tree files.
//
// The alternate MDB, in the second-to-last sector of the image, is the
// reference for the geometry: an image that is not exactly the volume's size
// has no alternate MDB where one is looked for. The geometry rules are computed
// from the image's size S (in sectors), not from the MDB's block count:
//   floor(S / k) <= 65535 with k = drAlBlkSiz / 512,
//   bms = ceil(floor(S / k) / 4096) bitmap sectors,
//   drNmAlBlks <= floor((S - 3 - bms) / k), drVBMSt >= 3, drAlBlSt >= drVBMSt + bms.
// Boot blocks, MDB bytes 162 to 511 and the last sector are not examined.
//
// One departure, for CD-ROMs: a locked volume (drAtrb bit 7, the hardware
// lock, or bit 15, the software lock) whose second-to-last sector holds no MDB
// may keep its alternate in the first sector of its last allocation block,
// where hybrid CD mastering puts it, with padding after the volume. Nothing
// ever writes a locked volume, and the alternate MDB serves only a repair, so
// that copy is taken as the alternate and noted (with the primary's B-tree
// file fields: a copy written at formatting still has the empty volume's); the
// geometry rules then take the volume's own end (the end of its last
// allocation block) as S, since the padding is no part of it, and the
// leftovers of such mastering become notes (HFSChecker.cpp). A writable volume
// gets no such allowance.
#include <algorithm>
#include <optional>
#include <string>

#include "check/HFSCheckContext.h"
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"

namespace hfs::check {
namespace {

// Two boot sectors, the MDB, one bitmap sector, a block, the alternate MDB and
// the last sector: anything smaller cannot hold a volume.
constexpr uint64_t kMinimumSectors = 8;
// drAtrb bit 7 (the volume is locked by hardware) and bit 15 (by software).
constexpr uint16_t kLockedAttributes = 0x8080;
// Sectors after the allocation blocks searched for an alternate MDB that an
// image too long for its volume leaves behind: volumes keep less than one
// block of slack before it.
constexpr uint64_t kSlackSectorsSearched = 64;

[[nodiscard]] bool readMDBs(CheckContext& ctx) {
    Bytes sector;
    if (!ctx.readImage(2 * kHFSSectorSize, kHFSSectorSize, sector)) {
        ctx.report(HFSCheckProblem::readFailure, true, "primary MDB", "sector 2 cannot be read");
        return false;
    }
    // A whole sector: the MDB always loads from it.
    (void)HFSSerialization::loadMDB(ctx.primary, sector);
    if (!ctx.readImage((ctx.sectors - 2) * kHFSSectorSize, kHFSSectorSize, sector)) {
        ctx.report(HFSCheckProblem::readFailure, true, "alternate MDB", "sector {} cannot be read", ctx.sectors - 2);
        return false;
    }
    (void)HFSSerialization::loadMDB(ctx.alternate, sector);
    ctx.alternateSector = ctx.sectors - 2;
    return true;
}

// Sectors per allocation block of the primary MDB; 0 when its size is not a
// non-zero multiple of 512 (the geometry check names that fault).
uint64_t primarySectorsPerBlock(const CheckContext& ctx) {
    const uint32_t blockSize = ctx.primary.drAlBlkSiz;
    return blockSize != 0 && blockSize % kHFSSectorSize == 0 ? blockSize / kHFSSectorSize : 0;
}

// The sector after the primary's allocation blocks.
uint64_t primaryAreaEnd(const CheckContext& ctx) {
    return uint64_t{ctx.primary.drAlBlSt} + uint64_t{ctx.primary.drNmAlBlks} * primarySectorsPerBlock(ctx);
}

// Reads sector `at` as an MDB; true when it has the HFS signature and places
// the allocation blocks as the primary does.
[[nodiscard]] bool readCopyAt(CheckContext& ctx, uint64_t at, HFSMasterDirectoryBlock& copy) {
    Bytes sector;
    if (at < 3 || at >= ctx.sectors || !ctx.readImage(at * kHFSSectorSize, kHFSSectorSize, sector)) return false;
    (void)HFSSerialization::loadMDB(copy, sector);
    const HFSMasterDirectoryBlock& p = ctx.primary;
    return copy.drSigWord == kHFSSigWord && copy.drAlBlkSiz == p.drAlBlkSiz && copy.drAlBlSt == p.drAlBlSt &&
           copy.drNmAlBlks == p.drNmAlBlks;
}

// The first sector of the primary's last allocation block, when it holds a
// copy of the MDB (hybrid CD mastering puts the alternate there).
std::optional<uint64_t> copyInLastBlock(CheckContext& ctx, HFSMasterDirectoryBlock& copy) {
    const uint64_t k = primarySectorsPerBlock(ctx);
    if (k == 0 || ctx.primary.drNmAlBlks == 0) return std::nullopt;
    const uint64_t at = uint64_t{ctx.primary.drAlBlSt} + uint64_t{ctx.primary.drNmAlBlks - 1u} * k;
    if (!readCopyAt(ctx, at, copy)) return std::nullopt;
    return at;
}

// What to say when sector S - 2 holds no MDB: that the image must be exactly
// the volume's size only when it is shorter than the volume, or when an
// alternate MDB lies a little after the allocation blocks (the image is longer).
std::string missingAlternateAdvice(CheckContext& ctx, std::optional<uint64_t> inLastBlock) {
    if (inLastBlock) {
        return fmt::format("a copy lies at sector {}, the first sector of the last allocation block, where only a "
                           "locked volume (drAtrb 0x{:04X} is not) may keep it",
                           *inLastBlock, ctx.primary.drAtrb);
    }
    const uint64_t areaEnd = primaryAreaEnd(ctx);
    if (primarySectorsPerBlock(ctx) != 0 && areaEnd > ctx.sectors) {
        return fmt::format("the image ends before the volume does (its allocation blocks end at sector {}); the image "
                           "must be exactly the volume's size",
                           areaEnd);
    }
    HFSMasterDirectoryBlock copy{};
    const uint64_t last = std::min(ctx.sectors - 2, areaEnd + kSlackSectorsSearched);
    for (uint64_t at = areaEnd; primarySectorsPerBlock(ctx) != 0 && at < last; ++at) {
        if (!readCopyAt(ctx, at, copy)) continue;
        return fmt::format("an alternate MDB lies at sector {}, so the image is {} sectors longer than the volume; the "
                           "image must be exactly the volume's size",
                           at, ctx.sectors - 2 - at);
    }
    return "the alternate MDB is missing or damaged";
}

// Whether the B-tree file fields of two MDBs agree.
bool sameTreeFiles(const HFSMasterDirectoryBlock& a, const HFSMasterDirectoryBlock& b) {
    const HFSExtentRecord axt = a.drXTExtRec, bxt = b.drXTExtRec, act = a.drCTExtRec, bct = b.drCTExtRec;
    auto same = [](const HFSExtentRecord& x, const HFSExtentRecord& y) {
        for (size_t i = 0; i < x.size(); ++i) {
            const HFSExtentDescriptor p = x[i], q = y[i];
            if (p.startBlock != q.startBlock || p.blockCount != q.blockCount) return false;
        }
        return true;
    };
    return a.drXTFlSize == b.drXTFlSize && a.drCTFlSize == b.drCTFlSize && same(axt, bxt) && same(act, bct);
}

// Takes a locked volume's copy in its last allocation block as the alternate
// MDB; false when the volume is writable or has no such copy. That copy is
// written when the volume is formatted and never again, so its B-tree file
// fields may still describe the empty volume: the primary's are the ones the
// Mac reads the trees by, and they are taken in its place.
[[nodiscard]] bool takeLockedVolumeAlternate(CheckContext& ctx, std::optional<uint64_t> inLastBlock,
                                             const HFSMasterDirectoryBlock& copy) {
    if (!inLastBlock || (ctx.primary.drAtrb & kLockedAttributes) == 0) return false;
    const bool staleTrees = !sameTreeFiles(copy, ctx.primary);
    ctx.alternate = copy;
    ctx.alternate.drXTFlSize = ctx.primary.drXTFlSize;
    ctx.alternate.drXTExtRec = ctx.primary.drXTExtRec;
    ctx.alternate.drCTFlSize = ctx.primary.drCTFlSize;
    ctx.alternate.drCTExtRec = ctx.primary.drCTExtRec;
    ctx.alternateSector = *inLastBlock;
    ctx.geometrySectors = primaryAreaEnd(ctx);
    ctx.lockedCDLayout = true;
    ctx.note(HFSCheckProblem::alternateMDBInLastBlock, "alternate MDB",
             "sector {} holds none; the alternate MDB is at sector {}, the first sector of the last allocation block, "
             "as on CD-ROMs: the volume is locked (drAtrb 0x{:04X}), so its alternate MDB is never updated{}, and only "
             "a repair would need it",
             ctx.sectors - 2, *inLastBlock, ctx.primary.drAtrb,
             staleTrees ? " (its B-tree file fields are still those of the newly formatted volume)" : "");
    return true;
}

void takeVolumeName(CheckContext& ctx) {
    const HFSMasterDirectoryBlock& mdb = ctx.primary.drSigWord == kHFSSigWord ? ctx.primary : ctx.alternate;
    const size_t length = std::min<size_t>(mdb.drVN[0], kHFSMaxVolumeNameLength);
    ctx.result.volumeName = macRomanToDisplay(std::span<const uint8_t>(mdb.drVN + 1, length));
}

void checkBlockGeometry(CheckContext& ctx) {
    const HFSMasterDirectoryBlock& mdb = ctx.alternate;
    const uint64_t S = ctx.geometrySectors;
    const uint32_t blockSize = mdb.drAlBlkSiz;
    if (blockSize == 0 || blockSize % kHFSSectorSize != 0) {
        ctx.report(HFSCheckProblem::badBlockSize, true, "alternate MDB",
                   "allocation block size {} is not a non-zero multiple of 512", blockSize);
        return;
    }
    const uint64_t k = blockSize / kHFSSectorSize;
    const uint64_t blocksThatFit = S / k;
    if (blocksThatFit > 65535) {
        ctx.report(HFSCheckProblem::badBlockSize, true, "alternate MDB",
                   "allocation block size {} is too small: {} blocks would fit in the image, more than 65535",
                   blockSize, blocksThatFit);
        return;
    }
    const uint64_t bms = (blocksThatFit + 4095) / 4096;
    ctx.bitmapSectors = static_cast<uint32_t>(bms);
    const uint64_t maxBlocks = S >= 3 + bms ? (S - 3 - bms) / k : 0;
    const bool countFits = mdb.drNmAlBlks <= maxBlocks;
    if (!countFits) {
        ctx.report(HFSCheckProblem::badBlockCount, true, "alternate MDB",
                   "{} allocation blocks do not fit in the image, at most {} do", mdb.drNmAlBlks, maxBlocks);
    }
    if (mdb.drVBMSt < 3 || uint64_t{mdb.drAlBlSt} < mdb.drVBMSt + bms) {
        ctx.report(HFSCheckProblem::badAllocationStart, true, "alternate MDB",
                   "bitmap at sector {} and allocation blocks from sector {} leave no room for the {} bitmap "
                   "sector(s) the image size calls for",
                   mdb.drVBMSt, mdb.drAlBlSt, bms);
    }
    const uint64_t areaEnd = uint64_t{mdb.drAlBlSt} + uint64_t{mdb.drNmAlBlks} * k;
    // Blocks past the alternate MDB cannot be part of the volume (a count that
    // does not fit already says so); an alternate in the last block lies
    // inside the volume, which then must end within the image.
    const bool inLastBlock = ctx.alternateSector != ctx.sectors - 2;
    if (countFits && !inLastBlock && areaEnd > ctx.alternateSector) {
        ctx.report(HFSCheckProblem::allocationBeyondVolume, true, "alternate MDB",
                   "the allocation blocks end at sector {}, past the alternate MDB at sector {}", areaEnd,
                   ctx.alternateSector);
    } else if (countFits && inLastBlock && areaEnd > ctx.sectors) {
        ctx.report(HFSCheckProblem::allocationBeyondVolume, true, "alternate MDB",
                   "the allocation blocks end at sector {}, past the end of the image at sector {}", areaEnd,
                   ctx.sectors);
    }
}

void checkEmbeddedVolume(CheckContext& ctx) {
    const HFSMasterDirectoryBlock& mdb = ctx.alternate;
    const HFSExtentDescriptor embedded = mdb.drEmbedExtent;
    if (mdb.drEmbedSigWord != 0 || embedded.startBlock != 0 || embedded.blockCount != 0) {
        ctx.report(HFSCheckProblem::embeddedVolume, true, "alternate MDB",
                   "the embedded volume fields are not zero (signature 0x{:04X}, extent {} + {})",
                   mdb.drEmbedSigWord, embedded.startBlock, embedded.blockCount);
    }
}

bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool checkVolumeGeometry(CheckContext& ctx) {
    if (ctx.sectors < kMinimumSectors) {
        ctx.report(HFSCheckProblem::imageTooSmall, true, "image", "{} bytes are too few to hold an HFS volume",
                   ctx.imageSize);
        return false;
    }
    ctx.geometrySectors = ctx.sectors;
    if (!readMDBs(ctx)) return false;
    if (ctx.alternate.drSigWord != kHFSSigWord) {
        if (ctx.primary.drSigWord != kHFSSigWord) {
            ctx.report(HFSCheckProblem::notHFS, true, "image", "neither sector 2 nor sector {} holds an HFS MDB",
                       ctx.sectors - 2);
            return false;
        }
        HFSMasterDirectoryBlock copy{};
        const std::optional<uint64_t> inLastBlock = copyInLastBlock(ctx, copy);
        if (!takeLockedVolumeAlternate(ctx, inLastBlock, copy)) {
            takeVolumeName(ctx);
            ctx.report(HFSCheckProblem::alternateMDBMissing, true, "alternate MDB",
                       "sector {} holds no HFS signature (0x{:04X}); {}", ctx.sectors - 2, ctx.alternate.drSigWord,
                       missingAlternateAdvice(ctx, inLastBlock));
            return true;
        }
    }
    takeVolumeName(ctx);
    checkBlockGeometry(ctx);
    if (ctx.canContinue) checkEmbeddedVolume(ctx);
    return true;
}

void loadTreeFile(CheckContext& ctx, TreeFile& tree, uint32_t fileSize) {
    const std::string where = fmt::format("{} file", tree.name);
    tree.fileSize = fileSize;
    if (!checkExtentRecord(ctx, HFSCheckProblem::badFileExtents, true, where + " extents in the MDB", tree.extents)) {
        return;
    }
    // A catalog grown after formatting continues in overflow extents; it is
    // whole when those extents add up with the MDB's to the file's size (a gap
    // or an overlap was reported when they were collected, and left them out).
    const uint64_t allocated = uint64_t{extentRecordBlocks(tree.extents)} * ctx.alternate.drAlBlkSiz;
    uint64_t overflowBlocks = 0;
    for (HFSExtentDescriptor e : tree.overflowExtents) overflowBlocks += e.blockCount;
    const uint64_t overflowBytes = overflowBlocks * ctx.alternate.drAlBlkSiz;
    const bool overflowCompletes = !tree.overflowExtents.empty() && allocated + overflowBytes == fileSize;
    // Overflow records the file does not need are not part of it (they are
    // reported with the other overflow records).
    if (allocated == fileSize || !overflowCompletes) tree.overflowExtents.clear();
    if (fileSize == 0 || (allocated != fileSize && !overflowCompletes)) {
        ctx.report(HFSCheckProblem::fileSizeMismatch, true, where, "size {} differs from its {} allocated bytes",
                   fileSize, allocated + overflowBytes);
        return;
    }
    std::vector<HFSExtentDescriptor> extents(tree.extents.begin(), tree.extents.end());
    extents.insert(extents.end(), tree.overflowExtents.begin(), tree.overflowExtents.end());
    tree.bytes.reserve(fileSize);
    for (HFSExtentDescriptor e : extents) {
        if (e.blockCount == 0) continue;
        Bytes part;
        const size_t length = size_t{e.blockCount} * ctx.alternate.drAlBlkSiz;
        if (!ctx.readImage(ctx.blockOffset(e.startBlock), length, part)) {
            ctx.report(HFSCheckProblem::readFailure, true, where, "blocks {} to {} cannot be read", e.startBlock,
                       e.startBlock + e.blockCount - 1);
            return;
        }
        tree.bytes.insert(tree.bytes.end(), part.begin(), part.end());
    }
    BigEndianReader r(tree.bytes);
    // The node size lies in the header record, which starts at byte 14 of node 0.
    tree.nodeSize = r.u16(14 + 18);
    if (!isPowerOfTwo(tree.nodeSize) || tree.nodeSize < 512 || tree.nodeSize > 32768 || tree.nodeSize > fileSize) {
        ctx.report(HFSCheckProblem::badNodeSize, true, where + " header node",
                   "node size {} is not a power of two from 512 to 32768 within the file", tree.nodeSize);
        return;
    }
    const uint16_t firstOffset = r.u16(tree.nodeSize - 2);
    if (firstOffset % 2 != 0 || firstOffset < 14 || firstOffset >= tree.nodeSize) {
        ctx.report(HFSCheckProblem::badHeaderNode, true, where + " header node",
                   "the header record's offset {} is not an even offset from 14 within the node", firstOffset);
        return;
    }
    tree.totalNodes = fileSize / tree.nodeSize;
    tree.loaded = true;
}

}  // namespace hfs::check
