// The primary MDB against the alternate MDB and against the catalog.
//
// The fields that place the volume's structures must be the same in both
// copies: signature, creation date, bitmap start, block count and size, first
// allocation block, and both B-tree files' sizes and extents. The primary's
// attributes may not have bits 0x007F set; the clump sizes must be multiples of
// the block size no larger than a quarter of the volume (drClpSiz also
// non-zero); drNxtCNID must lie within 4096 above the highest CNID in use; the
// volume name and the folder and file counts must agree with the catalog.
// drNmFls, drAllocPtr, the other dates, the write count and the Finder
// information are not compared; drFreeBks is, with the bitmap, in its phase.
#include <algorithm>

#include "check/HFSCheckContext.h"

namespace hfs::check {
namespace {

constexpr uint32_t kNextCNIDSlack = 4096;
constexpr uint16_t kVolumeStateBits = 0x007F;

std::string describeExtents(const HFSExtentRecord& record) {
    std::string out;
    for (HFSExtentDescriptor e : record) {
        const uint16_t start = e.startBlock, count = e.blockCount;
        out += fmt::format("{}{}+{}", out.empty() ? "" : " ", start, count);
    }
    return out;
}

bool sameExtents(const HFSExtentRecord& a, const HFSExtentRecord& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const HFSExtentDescriptor x = a[i], y = b[i];
        if (x.startBlock != y.startBlock || x.blockCount != y.blockCount) return false;
    }
    return true;
}

void compareCopies(CheckContext& ctx) {
    const HFSMasterDirectoryBlock& p = ctx.primary;
    const HFSMasterDirectoryBlock& a = ctx.alternate;
    auto field = [&](const char* name, uint32_t primary, uint32_t alternate) {
        if (primary == alternate) return;
        ctx.report(HFSCheckProblem::mdbMismatch, false, "primary MDB", "{} is {} (0x{:X}), the alternate MDB has {} (0x{:X})",
                   name, primary, primary, alternate, alternate);
    };
    field("drSigWord", p.drSigWord, a.drSigWord);
    field("drCrDate", p.drCrDate, a.drCrDate);
    field("drVBMSt", p.drVBMSt, a.drVBMSt);
    field("drNmAlBlks", p.drNmAlBlks, a.drNmAlBlks);
    field("drAlBlkSiz", p.drAlBlkSiz, a.drAlBlkSiz);
    field("drAlBlSt", p.drAlBlSt, a.drAlBlSt);
    field("drXTFlSize", p.drXTFlSize, a.drXTFlSize);
    field("drCTFlSize", p.drCTFlSize, a.drCTFlSize);
    const HFSExtentRecord pxt = p.drXTExtRec, axt = a.drXTExtRec, pct = p.drCTExtRec, act = a.drCTExtRec;
    if (!sameExtents(pxt, axt)) {
        ctx.report(HFSCheckProblem::mdbMismatch, false, "primary MDB", "drXTExtRec is {}, the alternate MDB has {}",
                   describeExtents(pxt), describeExtents(axt));
    }
    if (!sameExtents(pct, act)) {
        ctx.report(HFSCheckProblem::mdbMismatch, false, "primary MDB", "drCTExtRec is {}, the alternate MDB has {}",
                   describeExtents(pct), describeExtents(act));
    }
}

void checkAttributesAndClumps(CheckContext& ctx) {
    const HFSMasterDirectoryBlock& p = ctx.primary;
    if ((p.drAtrb & kVolumeStateBits) != 0) {
        ctx.report(HFSCheckProblem::badAttributes, false, "primary MDB", "drAtrb 0x{:04X} has reserved bits 0x{:04X} set",
                   p.drAtrb, p.drAtrb & kVolumeStateBits);
    }
    const uint64_t blockSize = ctx.alternate.drAlBlkSiz;
    const uint64_t limit = uint64_t{ctx.alternate.drNmAlBlks} / 4 * blockSize;
    auto clump = [&](const char* name, uint32_t value, bool mayBeZero) {
        if ((value != 0 || mayBeZero) && value % blockSize == 0 && value <= limit) return;
        ctx.report(HFSCheckProblem::badClumpSize, false, "primary MDB",
                   "{} {} is not a {}multiple of the block size {} up to {}", name, value, mayBeZero ? "" : "non-zero ",
                   blockSize, limit);
    };
    clump("drClpSiz", p.drClpSiz, false);
    clump("drXTClpSiz", p.drXTClpSiz, true);
    clump("drCTClpSiz", p.drCTClpSiz, true);
}

void checkAgainstCatalog(CheckContext& ctx) {
    const HFSMasterDirectoryBlock& p = ctx.primary;
    const CatalogSummary& c = ctx.catalog;
    const uint64_t lowest = std::max<uint64_t>(uint64_t{c.highestID} + 1, kFirstUserID);
    if (p.drNxtCNID < lowest || p.drNxtCNID > lowest + kNextCNIDSlack) {
        ctx.report(HFSCheckProblem::badNextCNID, false, "primary MDB", "drNxtCNID {} is outside {} to {}", p.drNxtCNID,
                   lowest, lowest + kNextCNIDSlack);
    }
    const auto root = c.folders.find(kHFSRootFolderID);
    if (root != c.folders.end()) {
        const std::span<const uint8_t> stored(p.drVN + 1, std::min<size_t>(p.drVN[0], sizeof(p.drVN) - 1));
        const std::span<const uint8_t> name = root->second.name;
        if (p.drVN[0] != name.size() || !std::equal(name.begin(), name.end(), stored.begin(), stored.end())) {
            ctx.report(HFSCheckProblem::volumeNameMismatch, false, "primary MDB",
                       "drVN \"{}\" ({} bytes) differs from the root folder's name \"{}\" ({} bytes)",
                       macRomanToDisplay(stored), p.drVN[0], macRomanToDisplay(name), name.size());
        }
    }
    auto count = [&](const char* name, uint32_t stored, uint64_t found) {
        if (stored == found) return;
        ctx.report(HFSCheckProblem::countMismatch, false, "primary MDB", "{} is {}, the catalog has {}", name, stored,
                   found);
    };
    count("drNmRtDirs", p.drNmRtDirs, c.rootFolders);
    count("drFilCnt", p.drFilCnt, c.files.size());
    count("drDirCnt", p.drDirCnt, c.folders.empty() ? 0 : c.folders.size() - 1);
}

}  // namespace

void checkVolumeInformation(CheckContext& ctx) {
    compareCopies(ctx);
    checkAttributesAndClumps(ctx);
    if (ctx.catalog.usable) checkAgainstCatalog(ctx);
}

}  // namespace hfs::check
