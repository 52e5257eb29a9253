/*
 * Runs the repair side of the check command: mending an image, telling what a mend would do, or
 * putting the old bytes back. A repair first judges whether the file can be an image at all, then
 * lets the library mend it, prints the result for each volume and checks the image again. That
 * last check decides both the exit status and whether the undo file stays. runRepairRequest sorts
 * the options and is the way in.
 */
#include "cli/CLIRepairCommand.h"

#include <CLI/CLI.hpp>

#include <string>

#include "cli/CLIChecker.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLISignals.h"
#include "cli/CLIText.h"
#include "repair/HFSImageRepair.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

std::string joined(const std::vector<std::string>& changes) {
    std::string out;
    for (const std::string& change : changes) out += (out.empty() ? "" : ", ") + change;
    return out;
}

std::string volumeName(const HFSVolumeRepair& volume) {
    // The name found in the volume's own record comes first; when that is empty, the one the check
    // before the repair read is used.
    const std::string& name = volume.volume.name.empty() ? volume.before.volumeName : volume.volume.name;
    return printableText(name);
}

void printVolumes(const HFSRepairReport& report, const std::filesystem::path& image) {
    for (const HFSVolumeRepair& volume : report.volumes) {
        // Refusals are tested before changes, because a volume may have both and nothing is
        // written then. In an unmendable report, another volume that has only changes gets no
        // line, since neither `would mend` nor `mended` would be true of it.
        if (!volume.refusals.empty()) {
            printError(QWLocalizedText("REPAIR_UNMENDABLE %@", volumeName(volume)));
            for (const HFSCheckFinding& refusal : volume.refusals)
                printError(QWLocalizedText("REPAIR_UNMENDABLE_ITEM %@ %@", printableText(refusal.where),
                                           printableText(refusal.message)));
            printError(QWLocalizedText("REPAIR_SALVAGE_HINT %@", image.string()));
        } else if (volume.changes.empty()) {
            printInfo(QWLocalizedText("REPAIR_NOTHING %@", volumeName(volume)));
        } else if (report.outcome == HFSRepairOutcome::wouldMend) {
            printInfo(QWLocalizedText("REPAIR_WOULD_MEND %@ %@", volumeName(volume), joined(volume.changes)));
        } else if (report.outcome == HFSRepairOutcome::mended) {
            printInfo(QWLocalizedText("REPAIR_MENDED %@ %@", volumeName(volume), joined(volume.changes)));
        }
    }
}

int repair(const CLIRepairRequest& request, const std::filesystem::path& image) {
    // A file that is no image gets the sentence `check` gives it; one whose
    // primary MDB is gone is for the repair to judge.
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    // A layout problem alone does not end the run: the repair may still find a volume whose
    // primary MDB is damaged, so only problems that rule this out stop here.
    if (layout.problem && !HFSRepairMayFindVolume(*layout.problem)) {
        printError(layoutProblemText(image, layout));
        return kExitFailure;
    }
    HFSRepairOptions options;
    options.dryRun = request.dryRun;
    // Without a transcript function the repair's steps are not printed; verbose output is the only
    // case that sets one.
    if (verbosity() == CLIVerbosity::Verbose) options.transcript = [](std::string_view line) { printInfo(line); };
    Error error;
    const auto report = HFSRepairImage(image, options, &error);
    if (!report) {
        printError(error.description);
        return kExitFailure;
    }
    printVolumes(*report, image);
    // Only an image that was really changed goes on to the check below. A dry run ends here with
    // success even when it found something to mend.
    switch (report->outcome) {
        case HFSRepairOutcome::unmendable: return kExitCheckFailed;
        case HFSRepairOutcome::nothingToMend:
        case HFSRepairOutcome::wouldMend: return kExitSuccess;
        case HFSRepairOutcome::mended: break;
    }
    // The check every user of the image would run, the host's checker where installed.
    CLICancelOnSignals signals;
    // The repair's own word is not enough: the written image is checked afresh, and a signal can
    // cancel that check through the flag.
    const HFSImageCheckReport check = checkAndPrint(locateChecker(), image, image, signals.flag());
    // The undo file goes only after a passed check and without --keep-undo. A failed, cancelled or
    // skipped check leaves it for --undo-repair.
    if (check.outcome == HFSImageCheckOutcome::passed && !request.keepUndo) {
        std::error_code ignored;
        std::filesystem::remove(report->undoFile, ignored);
        printInfo(QWLocalizedText("REPAIR_UNDO_REMOVED %@", report->undoFile.string()));
        return kExitSuccess;
    }
    printInfo(QWLocalizedText("REPAIR_UNDO_KEPT %@", report->undoFile.string()));
    switch (check.outcome) {
        case HFSImageCheckOutcome::passed: return kExitSuccess;
        case HFSImageCheckOutcome::failed: return kExitCheckFailed;
        case HFSImageCheckOutcome::notChecked: break;
    }
    // The image was mended but no checker confirmed it, which has a status of its own, apart from
    // success and from a failed check.
    return kExitNotChecked;
}

}  // namespace

// The options write into the request by reference, so it must outlive parsing. Only the clash of
// --repair with --undo-repair is left to the parser; the options that need --repair are tested in
// runRepairRequest.
void addRepairOptions(CLI::App& check, CLIRepairRequest& request) {
    CLI::Option* repairOption = check.add_flag(
        "--repair", request.repair,
        "Mend what the checker proves mendable (reserved fields, counts, valences, the bitmap, B-tree maps and "
        "headers, threads, the MDB copies, the clean attribute) in one transaction, keeping the old bytes in "
        "IMAGE.before-repair; exit 3 and change nothing when a problem is not mendable");
    check.add_flag("--dry-run", request.dryRun, "With --repair: say what would change, write nothing");
    check.add_flag("--keep-undo", request.keepUndo,
                   "With --repair: keep IMAGE.before-repair even when the repaired image passes its check");
    check.add_flag("--undo-repair", request.undo, "Put back the bytes the last repair changed, from IMAGE.before-repair")
        ->excludes(repairOption);
}

// Gives an exit status when the request was dealt with here, and nothing when neither a repair nor
// an undo was asked for, so that the caller can go on with a plain check.
std::optional<int> runRepairRequest(const CLIRepairRequest& request, const std::filesystem::path& image) {
    // Comes before the undo branch, so --undo-repair with --dry-run is bad usage and does not
    // write to the image.
    if (!request.repair && (request.dryRun || request.keepUndo)) {
        printError(QWLocalizedText("REPAIR_OPTIONS_NEED_REPAIR"));
        return kExitUsage;
    }
    if (request.repair) return repair(request, image);
    if (!request.undo) return std::nullopt;
    Error error;
    if (!HFSUndoRepair(image, &error)) {
        printError(error.description);
        return kExitFailure;
    }
    printInfo(QWLocalizedText("REPAIR_UNDONE %@", image.string()));
    return kExitSuccess;
}

}  // namespace hfs::cli
