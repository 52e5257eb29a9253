/*
 * Runs a consistency check over an HFS volume and turns what it meets into report lines, counted
 * findings and a verdict. HFSCheckImage and HFSCheckVolume build a CheckContext, which opens the
 * image, and pass it to runCheck. That runs the phases in order of dependence: geometry first,
 * then the extents tree, then the catalog tree, then the checks that need both. The phases share
 * the context's state and record faults through report(), which writes into the caller's
 * HFSCheckResult by reference. The verdict is worked out last, from the findings gathered by then.
 */
#include "check/HFSChecker.h"

#include <algorithm>
#include <exception>

#include "check/HFSCheckContext.h"
#include "codec/BigEndian.h"
#include "diskimage/HFSImageVolumes.h"

namespace hfs {
namespace check {
namespace {

// Enough findings of one kind to locate the fault; the rest are only counted.
constexpr size_t kFindingsKeptPerKind = 40;

// What hybrid CD mastering leaves on its locked HFS volume: the bitmap marks
// every block, those of the ISO 9660 side and the last one (which holds the
// alternate MDB) included, even past the last block; the file records carry
// the first-block fields of hfsutils' library, and its B-trees freed nodes it
// did not erase. A volume that is never written never allocates by its bitmap
// or its trees' maps, and a Mac minds none of it.
bool isLockedCDLeftover(HFSCheckProblem problem) {
    return problem == HFSCheckProblem::orphanedBlocks || problem == HFSCheckProblem::bitmapTailNotZero ||
           problem == HFSCheckProblem::startBlockFieldsNotZero || problem == HFSCheckProblem::unusedNodeNotZero;
}

const char* lockedCDLeftoverText(HFSCheckProblem problem) {
    switch (problem) {
        case HFSCheckProblem::orphanedBlocks: return "blocks marked in use that no HFS file occupies";
        case HFSCheckProblem::bitmapTailNotZero: return "bitmap bits marked past the last allocation block";
        case HFSCheckProblem::unusedNodeNotZero: return "freed B-tree nodes not erased";
        // startBlockFieldsNotZero is the one leftover kind that lands here. A kind added to
        // isLockedCDLeftover needs its own case, or the note would describe it as first-block
        // fields.
        default: break;
    }
    return "first-block fields set in file records";
}

}  // namespace

// Failures are reported, not thrown: a context that could not be opened leaves a finding in the
// result, and runCheck tests for that before it starts any phase.
CheckContext::CheckContext(const std::filesystem::path& image, const std::function<void(std::string_view)>& output,
                           HFSCheckResult& result_, std::optional<std::pair<uint64_t, uint64_t>> window)
    : result(result_), output_(output) {
    // Opening a FIFO would wait for a writer: only files and block devices are images.
    std::error_code ec;
    const auto status = std::filesystem::status(image, ec);
    // When the status itself cannot be had, the open below is left to fail and give the reason.
    if (!ec && !std::filesystem::is_regular_file(status) && !std::filesystem::is_block_file(status)) {
        report(HFSCheckProblem::readFailure, true, "image", "{} is not a file", image.string());
        return;
    }
    Error error;
    // The bytes the volume's offset counts in: the file, or a compressed image's disk.
    file_ = HFSOpenImageContents(image, &error);
    if (file_ == nullptr) {
        report(HFSCheckProblem::readFailure, true, "image", "cannot open {}: {}", image.string(), error.description);
        return;
    }
    try {
        imageSize = file_->seekToEndOfFile();
        if (window) {
            // A window past the end of a cut image keeps its length: the reads
            // that reach beyond the file fail and say which structure is missing.
            volumeOffset_ = window->first;
            imageSize = window->second;
        }
    } catch (const FileHandleException& e) {
        report(HFSCheckProblem::readFailure, true, "image", "cannot read {}: {}", image.string(), e.reason());
        file_.reset();
    }
    // Rounds down, so a partial sector at the end of the image is not counted.
    sectors = imageSize / kHFSSectorSize;
}

// Opens no file: readImage hands its offsets to the reader unchanged, without adding
// volumeOffset_, so the reader must count from the start of the volume.
CheckContext::CheckContext(VolumeReader reader, uint64_t length, const std::function<void(std::string_view)>& output,
                           HFSCheckResult& result_)
    : result(result_), output_(output), reader_(std::move(reader)) {
    imageSize = length;
    sectors = imageSize / kHFSSectorSize;
}

void CheckContext::line(std::string_view text) {
    if (output_) output_(text);
}

void CheckContext::phase(std::string_view title) { line(fmt::format("* {}", title)); }

// A finding goes one of three ways: set aside as a locked-volume leftover, counted and kept, or
// counted only. With 45 of one kind, findingCount grows by 45, 40 are stored and suppressed_ holds
// 5. A fatal one clears canContinue even if its text is not kept.
void CheckContext::report(HFSCheckProblem problem, bool fatal, std::string where, std::string message) {
    // Diverts only what is reported after lockedCDLayout is set. These leave findingCount alone,
    // so the verdict can still be valid.
    if (lockedCDLayout && !fatal && isLockedCDLeftover(problem)) {
        if (lockedLeftovers_[problem]++ < kFindingsKeptPerKind)
            line(fmt::format("  {}: {} (noted: the volume is locked)", where, message));
        return;
    }
    ++result.findingCount;
    if (fatal) canContinue = false;
    if (kept_[problem]++ >= kFindingsKeptPerKind) {
        ++suppressed_[problem];
        return;
    }
    // Must be printed before the strings are moved into the finding below.
    line(fmt::format("  {}: {}", where, message));
    result.findings.push_back(HFSCheckFinding{problem, fatal, std::move(where), std::move(message)});
}

// Leaves findingCount and canContinue untouched, so a note does not affect the verdict.
void CheckContext::addNote(HFSCheckProblem problem, std::string where, std::string message) {
    line(fmt::format("  {}: {}", where, message));
    result.notes.push_back(HFSCheckFinding{problem, false, std::move(where), std::move(message)});
}

// Folds all leftovers into one note: three of one kind and two of another read as "5 findings are
// of what...". The note carries the first kind as its problem, so hasNote does not find the others
// through it.
void CheckContext::noteLockedCDLeftovers() {
    if (lockedLeftovers_.empty()) return;
    std::string kinds;
    size_t count = 0;
    for (const auto& [problem, n] : lockedLeftovers_) {
        count += n;
        if (!kinds.empty()) kinds += "; ";
        kinds += lockedCDLeftoverText(problem);
    }
    addNote(lockedLeftovers_.begin()->first, "volume",
            fmt::format("{} finding{} of what hybrid CD mastering leaves ({}), harmless on a locked volume, which is "
                        "never written",
                        count, count == 1 ? " is" : "s are", kinds));
}

// Quotes the first kept finding of each kind as the sample for those that were only counted.
void CheckContext::reportSuppressed() {
    for (const auto& [suppressedProblem, count] : suppressed_) {
        // A copy: clang 14 cannot capture a structured binding in a lambda.
        const HFSCheckProblem problem = suppressedProblem;
        auto first = std::find_if(result.findings.begin(), result.findings.end(),
                                  [&](const HFSCheckFinding& f) { return f.problem == problem; });
        if (first == result.findings.end()) continue;
        line(fmt::format("  ... and {} more findings like \"{}\"", count, first->message));
    }
}

// True only when all the bytes asked for arrived; after a false, out may still hold a short read
// and must not be used. Offsets count from the start of the volume.
bool CheckContext::readImage(uint64_t offset, size_t length, Bytes& out) {
    out.clear();
    if (!rangeFits(imageSize, offset, length)) return false;
    if (reader_) return reader_(offset, length, out) && out.size() == length;
    if (file_ == nullptr) return false;
    // A sum that wrapped would read from an early, wrong place in the file.
    if (offset > UINT64_MAX - volumeOffset_) return false;
    file_->seekToFileOffset(volumeOffset_ + offset);
    out = file_->readDataOfLength(length);
    return out.size() == length;
}

// For example, the bytes 41 8E 7F come out as A\x8E\x7F.
std::string macRomanToDisplay(std::span<const uint8_t> name) {
    // Printable ASCII as it is, anything else as an escape, so that a report
    // line never carries control bytes or invalid UTF-8.
    std::string out;
    for (uint8_t c : name) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out;
}

// Takes 12 bytes from offset: three pairs of big-endian 16-bit start and count, the last pair at
// offset + 8.
HFSExtentRecord readExtentRecord(std::span<const uint8_t> bytes, uint64_t offset) {
    BigEndianReader r(bytes);
    HFSExtentRecord record{};
    for (size_t i = 0; i < 3; ++i) {
        record[i] = HFSExtentDescriptor{r.u16(offset + 4 * i), r.u16(offset + 4 * i + 2)};
    }
    return record;
}

// Summed in 32 bits because three counts of up to 65535 can reach 196605.
uint32_t extentRecordBlocks(const HFSExtentRecord& record) {
    uint32_t sum = 0;
    for (HFSExtentDescriptor e : record) sum += e.blockCount;
    return sum;
}

// Reports at most one fault per descriptor, the first rule broken, and goes on to the next, so one
// record can give several findings. A descriptor without blocks ends the used part of the record,
// even if its start is itself at fault.
bool checkExtentRecord(CheckContext& ctx, HFSCheckProblem problem, bool fatal, const std::string& where,
                       const HFSExtentRecord& record) {
    const uint32_t n = ctx.alternate.drNmAlBlks;
    bool ok = true;
    bool sawEmpty = false;
    for (size_t i = 0; i < record.size(); ++i) {
        const HFSExtentDescriptor e = record[i];
        const uint32_t start = e.startBlock, count = e.blockCount;
        std::string fault;
        if (count == 0 && start != 0) {
            fault = "starts at a block but has no blocks";
        } else if (count != 0 && sawEmpty) {
            fault = "is used after an empty descriptor";
        } else if (count != 0 && start >= n) {
            // Tested before the next branch so that n - start there cannot wrap below zero.
            fault = fmt::format("starts beyond the {} allocation blocks", n);
        } else if (count != 0 && count >= n - start) {
            // The last allocation block must stay free of extents. With n = 100, start 95 and
            // count 4 cover blocks 95 to 98 and pass; count 5 would reach block 99 and is
            // reported.
            fault = "reaches the last allocation block or beyond";
        }
        if (count == 0) sawEmpty = true;
        if (!fault.empty()) {
            ctx.report(problem, fatal, where, "extent {} (start {}, {} blocks) {}", i, start, count, fault);
            ok = false;
        }
    }
    return ok;
}

namespace {

void setUpTree(TreeFile& tree, const char* name, uint32_t fileID, uint16_t maxKeyLength,
               const HFSExtentRecord& extents) {
    tree.name = name;
    tree.fileID = fileID;
    tree.maxKeyLength = maxKeyLength;
    tree.extents = extents;
}

// canContinue is consulted only after the geometry. From there on the sound and usable flags
// decide what runs, so a fatal finding in one tree does not by itself stop the other from being
// walked.
void runPhases(CheckContext& ctx) {
    ctx.phase("Checking the volume geometry");
    if (!checkVolumeGeometry(ctx) || !ctx.canContinue) {
        ctx.skippedChecks = true;
        return;
    }
    // Key lengths leave out the length byte: 7 is fork type (1), CNID (4) and start block (2); 37
    // is a reserved byte, parent CNID (4) and a 32-byte name field.
    setUpTree(ctx.extentsTree, "extents", kHFSExtentsFileID, 7, ctx.alternate.drXTExtRec);
    setUpTree(ctx.catalogTree, "catalog", kHFSCatalogFileID, 37, ctx.alternate.drCTExtRec);

    ctx.phase("Checking the extents B-tree");
    loadTreeFile(ctx, ctx.extentsTree, ctx.alternate.drXTFlSize);
    addTreeFileExtents(ctx, ctx.extentsTree);
    walkTree(ctx, ctx.extentsTree);
    ctx.phase("Checking the catalog B-tree");
    // Comes after the extents tree is walked, since the catalog file's further extents are records
    // in it, and before the load, which needs them to read the file whole.
    collectTreeFileOverflow(ctx, ctx.catalogTree);
    loadTreeFile(ctx, ctx.catalogTree, ctx.alternate.drCTFlSize);
    addTreeFileExtents(ctx, ctx.catalogTree);
    walkTree(ctx, ctx.catalogTree);

    if (ctx.extentsTree.sound) checkOverflowRecords(ctx);
    if (ctx.catalogTree.sound) {
        ctx.phase("Checking the catalog records");
        checkCatalogRecords(ctx);
    }
    if (ctx.catalog.usable && ctx.extentsTree.sound) {
        ctx.phase("Checking the folder hierarchy");
        checkHierarchy(ctx);
        ctx.phase("Checking the volume bitmap");
        checkVolumeBitmap(ctx);
    } else {
        ctx.skippedChecks = true;  // they would only echo the damaged trees
    }
    // Runs even when the trees are damaged; only a geometry failure above prevents it.
    ctx.phase("Checking the volume information");
    checkVolumeInformation(ctx);
}

}  // namespace
// Expects a freshly built context. An exception ends the remaining phases but keeps the findings
// made so far, and the summary and verdict still follow.
void runCheck(CheckContext& ctx, const std::string& shownImage) {
    bool unreadable = ctx.result.findingCount != 0;
    if (!unreadable) {
        try {
            runPhases(ctx);
        } catch (const FileHandleException& e) {
            ctx.report(HFSCheckProblem::readFailure, true, "image", "read failed: {}", e.reason());
        } catch (const std::exception& e) {
            ctx.report(HFSCheckProblem::readFailure, true, "image", "check stopped: {}", e.what());
        }
    }
    ctx.reportSuppressed();
    ctx.noteLockedCDLeftovers();
    // Looking through the kept findings is enough, because the first of each kind is always kept.
    // Any of these three kinds outranks ordinary problems in the verdict.
    for (const HFSCheckFinding& f : ctx.result.findings) {
        if (f.problem == HFSCheckProblem::readFailure || f.problem == HFSCheckProblem::notHFS ||
            f.problem == HFSCheckProblem::imageTooSmall) {
            unreadable = true;
        }
    }
    const std::string name = ctx.result.volumeName.empty() ? std::string("(unnamed)") : ctx.result.volumeName;
    if (unreadable) {
        ctx.result.verdict = HFSCheckVerdict::unreadable;
        ctx.line(fmt::format("The image {} could not be checked as an HFS volume.", shownImage));
    } else if (ctx.result.findingCount != 0) {
        ctx.result.verdict = HFSCheckVerdict::problemsFound;
        const char* plural = ctx.result.findingCount == 1 ? "" : "s";
        if (ctx.result.hasOnlyHFSUtilsLeftovers()) {
            ctx.line(fmt::format("The volume {} has {} problem{}, only of the kinds hfsutils leaves behind (first-block "
                                 "fields set in file records, freed B-tree nodes not erased): harmless to a Mac, and "
                                 "mendable.",
                                 name, ctx.result.findingCount, plural));
        } else {
            ctx.line(fmt::format("The volume {} has {} problem{}{}.", name, ctx.result.findingCount, plural,
                                 ctx.skippedChecks ? "; checks that depend on the damaged structures were skipped" : ""));
        }
    } else {
        ctx.result.verdict = HFSCheckVerdict::valid;
        ctx.line(fmt::format("The volume {} is consistent.", name));
    }
}

}  // namespace check

// Reliable although findings are capped, since the cap drops only repeats of a kind already
// stored.
bool HFSCheckResult::has(HFSCheckProblem problem) const {
    return std::any_of(findings.begin(), findings.end(), [&](const HFSCheckFinding& f) { return f.problem == problem; });
}

bool HFSCheckResult::hasNote(HFSCheckProblem problem) const {
    return std::any_of(notes.begin(), notes.end(), [&](const HFSCheckFinding& f) { return f.problem == problem; });
}

bool HFSCheckResult::hasOnlyHFSUtilsLeftovers() const {
    // all_of is true for an empty list, so a volume without findings has to be ruled out first.
    return !findings.empty() && std::all_of(findings.begin(), findings.end(), [](const HFSCheckFinding& f) {
               return f.problem == HFSCheckProblem::startBlockFieldsNotZero ||
                      f.problem == HFSCheckProblem::unusedNodeNotZero;
           });
}

// The values follow fsck's convention: 4 for errors left uncorrected, 8 for an operational error.
int HFSCheckExitStatus(HFSCheckVerdict verdict) {
    switch (verdict) {
        case HFSCheckVerdict::valid:
            return 0;
        case HFSCheckVerdict::problemsFound:
            return 4;
        case HFSCheckVerdict::unreadable:
            // Shares the return below with any value outside the enum. Without a default case,
            // compilers can warn when a new verdict is not handled.
            break;
    }
    return 8;
}

namespace {

HFSCheckResult checkVolumeIn(const std::filesystem::path& image, const std::function<void(std::string_view)>& output,
                             std::optional<std::pair<uint64_t, uint64_t>> window) {
    // Declared before the context, which holds a reference to it and so must not outlive it.
    HFSCheckResult result;
    check::CheckContext ctx(image, output, result, window);
    check::runCheck(ctx, image.string());
    return result;
}

}  // namespace

HFSCheckResult HFSCheckImage(const std::filesystem::path& image, const std::function<void(std::string_view)>& output) {
    return checkVolumeIn(image, output, std::nullopt);
}

HFSCheckResult HFSCheckVolume(const std::filesystem::path& image, uint64_t offset, uint64_t length,
                              const std::function<void(std::string_view)>& output) {
    // For a compressed image the offset counts in the decoded disk, not in the file's own bytes.
    return checkVolumeIn(image, output, std::make_pair(offset, length));
}

}  // namespace hfs
