// Mending what our checker can prove and mend without guessing, in place.
//
// `folder2hfs check --repair` runs our checker on every HFS volume of an
// image, reads what it found, and mends these, each from facts the checker
// gathered (never from a guess about what a damaged field meant):
//   - reserved fields of catalog records (hfsutils' first-block fields among them) zeroed;
//   - the folder valences and the MDB's file and folder counts recounted;
//   - the volume bitmap rebuilt from every fork's extents and the two B-tree
//     files', and drFreeBks set from it;
//   - each B-tree's map bits set for the nodes its walk reaches and cleared
//     for the others, which are zeroed, and its header counts set;
//   - a thread record added where a folder (or a file whose flags say so) has
//     none, or removed where it describes nothing;
//   - the alternate MDB restored from the primary (not on a locked CD volume
//     whose alternate the checker found in its last allocation block), or the
//     primary from the alternate when the primary holds no HFS signature;
//   - drNxtCNID put above every CNID in use;
//   - the "unmounted cleanly" attribute set once the volume passes.
// It mends in rounds: each round checks the volume as the repair has changed
// it so far (in memory), mends what that check found, and checks again, until
// the volume passes. Any finding of another kind (a B-tree whose order or links
// are broken, overlapping extents, a catalog that cannot be walked) is
// named and nothing at all is written.
//
// Every write goes into the editor's overlay (HFSEditOverlay.h) and reaches
// the image as one transaction of its rollback journal (HFSEditJournal.h), so
// a stop anywhere leaves the image as it was or wholly mended. Before that
// commit, the old bytes of every changed range go to the undo file
// "IMAGE.before-repair", in the journal's own format (HFSEditJournalFormat.h);
// HFSUndoRepair plays it back through the journal's recovery.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/HFSChecker.h"
#include "check/HFSImageChecking.h"
#include "support/QWError.h"

namespace hfs {

struct HFSRepairOptions {
    // Say what would change; write nothing.
    bool dryRun = false;
    // Our checker's transcript of every round, line by line.
    std::function<void(std::string_view line)> transcript;
};

enum class HFSRepairOutcome {
    nothingToMend,  // every volume passed as it was
    mended,         // the repair was written (with its undo file)
    wouldMend,      // a dry run that found only mendable problems
    unmendable,     // a volume has a problem the repair will not mend: nothing was written
};

struct HFSVolumeRepair {
    HFSImageVolume volume;
    HFSCheckResult before;                  // the first check of the volume
    std::vector<std::string> changes;       // "free block count 1201 -> 1187", in the order made
    std::vector<HFSCheckFinding> refusals;  // what the repair will not mend
};

struct HFSRepairReport {
    HFSRepairOutcome outcome = HFSRepairOutcome::nothingToMend;
    std::vector<HFSVolumeRepair> volumes;
    std::filesystem::path undoFile;  // written when mended
};

// "IMAGE.before-repair", beside the image.
std::filesystem::path HFSRepairUndoPath(const std::filesystem::path& image);

// Whether a layout that found no volume may still hold one the repair can
// reach: a primary MDB zeroed leaves no signature where the layout looks,
// whatever kind of image the file's name suggests.
bool HFSRepairMayFindVolume(HFSImageLayoutProblem problem);

// Repairs every HFS volume of `image`; nothing when the image cannot be
// opened, locked or written, or an undo file of an earlier repair is there
// (the error says which; the image is as it was).
[[nodiscard]] std::optional<HFSRepairReport> HFSRepairImage(const std::filesystem::path& image,
                                                            const HFSRepairOptions& options, Error* error = nullptr);

// Puts back the bytes the last repair changed and removes the undo file.
[[nodiscard]] bool HFSUndoRepair(const std::filesystem::path& image, Error* error = nullptr);

}  // namespace hfs
