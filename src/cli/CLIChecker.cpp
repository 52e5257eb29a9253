/*
 * Runs the library's volume check and turns what it reports into terminal lines and exit statuses.
 * checkImage examines a whole file through checkAndPrint, while checkEditedVolume hands the
 * library one volume whose place is already known; both end in the same two printing helpers. A
 * flag raised by a signal travels into the check through its options, and the signal number is
 * looked at before the outcome, so a stop outranks a verdict. Transcripts and findings are written
 * to standard error.
 */
#include "cli/CLIChecker.h"

#include <cstdio>
#include <cstring>

#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIMFSCommands.h"
#include "cli/CLISignals.h"
#include "cli/CLIText.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

// DiskCopy is tested first, so such a floppy gets its own sentence whatever isPartition says. Only
// a partition is numbered: index counts from 0, so index 0 of count 3 is shown as 1 and 3.
void printVolumeStarted(const HFSImageVolume& volume, const std::filesystem::path& shownImage, size_t index,
                        size_t count) {
    if (volume.isDiskCopy) {
        printInfo(QWLocalizedText("CLI_CHECKING_DISKCOPY %@ %@", printableText(volume.name), quotedPath(shownImage)));
        return;
    }
    if (!volume.isPartition) {
        printInfo(QWLocalizedText("CLI_CHECKING_VOLUME %@ %@", printableText(volume.name), quotedPath(shownImage)));
        return;
    }
    printInfo(QWLocalizedText("CLI_CHECKING_PARTITION %@ %@ %@ %@", printableText(volume.name),
                              quotedPath(shownImage), index + 1, count));
}

// Under -v the notes and findings are left out because the transcript callback has written them;
// the verdict line is printed at each verbosity level that printInfo or printError lets through.
void printVolumeChecked(const HFSVolumeCheck& check, const HFSCheckerChoice& checker) {
    const std::string name = printableText(check.volume.name);
    // The transcript of a verbose check holds them already.
    if (verbosity() != CLIVerbosity::Verbose) {
        for (const std::string& note : check.notes)
            printInfo(QWLocalizedText("CLI_CHECK_NOTE %@ %@", name, printableText(note)));
    }
    switch (check.outcome) {
        case HFSImageCheckOutcome::passed:
            printInfo(QWLocalizedText("CLI_CHECK_PASSED %@ %@", name, checkerDescription(checker)));
            return;
        case HFSImageCheckOutcome::failed:
            // The findings are what a failed check is about: shown even when quiet.
            if (verbosity() != CLIVerbosity::Verbose) {
                for (const std::string& line : check.findings) {
                    // Written by length and not as a format string, so a percent sign in a finding
                    // comes out as it is.
                    const std::string shown = "  " + printableText(line) + "\n";
                    std::fwrite(shown.data(), 1, shown.size(), stderr);
                }
            }
            printError(QWLocalizedText("CLI_CHECK_FAILED %@ %@ %@", name, checkerDescription(checker),
                                       check.exitStatus));
            // An added explanation only: the outcome stays failed, and the callers still return
            // the failed status.
            if (check.onlyHFSUtilsLeftovers) printError(QWLocalizedText("CHECK_HFSUTILS_LEFTOVERS"));
            return;
        case HFSImageCheckOutcome::notChecked:
            // A stop the user asked for is said once, by the command.
            if (check.reason != HFSNotCheckedReason::cancelled) printError(HFSNotCheckedText(check));
            return;
    }
}

}  // namespace

HFSCheckerChoice locateChecker() { return HFSDefaultImageChecker(); }

std::string checkerDescription(const HFSCheckerChoice& checker) { return HFSCheckerDescription(checker); }

// `file` is what gets read and `shownImage` only appears in messages. The callbacks hold
// references to the parameters, so they may run only until this function returns; a check that
// outlived the call would need copies.
HFSImageCheckReport checkAndPrint(const HFSCheckerChoice& checker, const std::filesystem::path& file,
                                  const std::filesystem::path& shownImage,
                                  const std::shared_ptr<const std::atomic<bool>>& cancelFlag) {
    HFSImageCheckOptions options;
    options.checker = checker;
    options.cancelFlag = cancelFlag;
    if (verbosity() == CLIVerbosity::Verbose) {
        // The text is a view that need not end in a zero byte, hence the explicit length. Flushing
        // after each piece keeps the transcript in step with the other lines on standard error.
        options.transcript = [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        };
    }
    options.find = imageFindOptions();
    options.layoutFound = [](const HFSImageLayout& layout) {
        for (const Error& notice : layout.notices) printError(QWErrorText(notice));
    };
    options.volumeStarted = [&shownImage](const HFSImageVolume& volume, size_t index, size_t count) {
        printVolumeStarted(volume, shownImage, index, count);
    };
    options.volumeChecked = [&checker](const HFSVolumeCheck& check, size_t, size_t) {
        printVolumeChecked(check, checker);
    };
    return HFSCheckImageFile(file, options);
}

// Trusts the offset and length the caller filled in and does not search the file for volumes
// again. The order is start line, check, verdict line, then signal test.
int checkEditedVolume(const std::filesystem::path& image, const HFSImageVolume& volume) {
    const HFSCheckerChoice checker = locateChecker();
    CLICancelOnSignals signals;
    HFSImageCheckOptions options;
    options.checker = checker;
    options.cancelFlag = signals.flag();
    if (verbosity() == CLIVerbosity::Verbose) {
        options.transcript = [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        };
    }
    // The edited volume counts as the only one, so a partition is announced as 1 of 1 wherever it
    // lies in the map.
    printVolumeStarted(volume, image, 0, 1);
    const HFSVolumeCheck check = HFSCheckImageVolume(image, volume, options);
    printVolumeChecked(check, checker);
    // Must come before the outcome: a stopped check has no verdict to report, and 128 + N has to
    // win over "not checked". SIGINT, signal 2, thus gives 130.
    if (CLICancelOnSignals::signalNumber() != 0) {
        printError(QWLocalizedText("CLI_CHECK_INTERRUPTED %@", ::strsignal(CLICancelOnSignals::signalNumber())));
        return CLICancelOnSignals::exitStatus();
    }
    switch (check.outcome) {
        case HFSImageCheckOutcome::passed: return kExitSuccess;
        case HFSImageCheckOutcome::failed: return kExitCheckFailed;
        case HFSImageCheckOutcome::notChecked: break;
    }
    return kExitNotChecked;
}

// The steps go from cheap refusals to the real check: an MFS floppy is handled apart, a file
// without volumes gets a sentence, an interrupted edit is recovered, and only then are the volumes
// checked.
int checkImage(const HFSCheckerChoice& checker, const std::filesystem::path& image) {
    // The test is whether a status came back, not its value: a 0 from the MFS check returns here
    // too, and only an empty optional goes on to the HFS path.
    if (auto status = runMFSCheckCommand(image)) return *status;  // an MFS floppy (CLIMFSCommands.h)
    std::string problem;
    if (!volumesInImage(image, &problem)) {
        printError(problem);
        return kExitFailure;
    }
    // Has to precede the check, which would otherwise read the volume as the interrupted edit left
    // it.
    if (!recoverInterruptedEdit(image)) return kExitFailure;
    CLICancelOnSignals signals;
    const HFSImageCheckReport report = checkAndPrint(checker, image, image, signals.flag());
    if (CLICancelOnSignals::signalNumber() != 0) {
        printError(QWLocalizedText("CLI_CHECK_INTERRUPTED %@", ::strsignal(CLICancelOnSignals::signalNumber())));
        return CLICancelOnSignals::exitStatus();
    }
    // Tested ahead of the outcome so that an unreadable layout ends with status 1 and not with the
    // 4 of a volume that could not be checked.
    if (report.layout.problem) {
        // The file changed between the two looks.
        printError(layoutProblemText(image, report.layout));
        return kExitFailure;
    }
    switch (report.outcome) {
        case HFSImageCheckOutcome::passed: return kExitSuccess;
        case HFSImageCheckOutcome::failed: return kExitCheckFailed;
        case HFSImageCheckOutcome::notChecked: break;
    }
    printError(QWLocalizedText("CLI_NOT_CHECKED_IMAGE %@", quotedPath(image)));
    return kExitNotChecked;
}

}  // namespace hfs::cli
