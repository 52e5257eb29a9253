// HFSImageChecking: our own checker in process, the outcome and its finding
// lines. The platform checker's run and its copy of a volume are in
// HFSImageCheckProgram.cpp.
#include "check/HFSImageChecking.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "check/HFSChecker.h"
#include "check/HFSImageCheckProgram.h"
#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "codec/HFSSerialization.h"
#include "support/FileHandle.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Our checker, in place: a bare volume is the whole file, any other a window of it.
HFSVolumeCheck checkInProcess(const std::filesystem::path& image, const HFSImageVolume& volume,
                              const HFSImageCheckOptions& options) {
    HFSVolumeCheck check;
    check.volume = volume;
    // Captures options by reference, so it must not outlive this call. Adds the '\n' that the
    // checker's lines come without, so the transcript callback gets a text stream that can be
    // split at line ends.
    auto line = [&options](std::string_view text) {
        if (!options.transcript) return;
        std::string withEnd(text);
        withEnd += '\n';
        options.transcript(withEnd);
    };
    const HFSCheckResult result = volume.isPartition ? HFSCheckVolume(image, volume.offset, volume.length, line)
                                                     : HFSCheckImage(image, line);
    check.exitStatus = HFSCheckExitStatus(result.verdict);
    // Notes are copied before the verdict is looked at, so a volume that passes keeps them too.
    for (const HFSCheckFinding& note : result.notes) check.notes.push_back(note.where + ": " + note.message);
    if (result.verdict == HFSCheckVerdict::valid) {
        check.outcome = HFSImageCheckOutcome::passed;
        return check;
    }
    check.outcome = HFSImageCheckOutcome::failed;
    check.onlyHFSUtilsLeftovers = result.hasOnlyHFSUtilsLeftovers();
    for (const HFSCheckFinding& finding : result.findings) {
        check.findings.push_back(finding.where.empty() ? finding.message : finding.where + ": " + finding.message);
    }
    return check;
}

// Without a flag the check can't be cancelled. Relaxed order is enough because only the flag's own
// value is used; no other data is read on the strength of it.
bool isCancelled(const HFSImageCheckOptions& options) {
    return options.cancelFlag && options.cancelFlag->load(std::memory_order_relaxed);
}

// '\n' is not in the set because the caller has already split at it. For "\t Bad node \r" begin is
// 2 and end is 9, which gives the 8 characters "Bad node".
std::string_view trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

HFSCheckerChoice HFSDefaultImageChecker() {
    if (auto host = findHostHFSChecker()) return HFSCheckerChoice{*host, false};
    // The path may be empty here; isBundled alone sends the check to the in-process checker, which
    // doesn't use the path.
    return HFSCheckerChoice{findBundledHFSChecker().value_or(std::filesystem::path()), true};
}

HFSVolumeCheck HFSCheckImageVolume(const std::filesystem::path& image, const HFSImageVolume& volume,
                                   const HFSImageCheckOptions& options) {
    // Starts out as notChecked with reason none, so the first two branches need to set only the
    // reason.
    HFSVolumeCheck check;
    check.volume = volume;
    if (!options.checker) {
        check.reason = HFSNotCheckedReason::noChecker;
    } else if (isCancelled(options)) {
        check.reason = HFSNotCheckedReason::cancelled;
    } else if (options.checker->isBundled) {
        check = checkInProcess(image, volume, options);
    } else {
        check = HFSCheckVolumeWithProgram(image, volume, options);
    }
    // A check that ran to its end while the cancel came claims no verdict.
    if (isCancelled(options)) {
        check.outcome = HFSImageCheckOutcome::notChecked;
        check.reason = HFSNotCheckedReason::cancelled;
    }
    // Has to come after the cancel test, which may just have turned a failed check into
    // notChecked: findings are kept for a failed outcome only. Notes and exitStatus stay as they
    // are.
    if (check.outcome != HFSImageCheckOutcome::failed) check.findings.clear();
    return check;
}

HFSImageCheckReport HFSCheckImageFile(const std::filesystem::path& image, const HFSImageCheckOptions& options) {
    HFSImageCheckReport report;
    report.layout = HFSImageLayoutOfFile(image, options.find);
    if (options.layoutFound) options.layoutFound(report.layout);
    // The layout has already gone to layoutFound, so a front end can show its notices even when
    // the check ends here with no volume checked.
    if (report.layout.problem) {
        report.outcome = HFSImageCheckOutcome::failed;
        return report;
    }
    const size_t count = report.layout.volumes.size();
    bool anyFailed = false, anyUnchecked = false;
    for (size_t i = 0; i < count; ++i) {
        const HFSImageVolume& volume = report.layout.volumes[i];
        if (options.volumeStarted) options.volumeStarted(volume, i, count);
        HFSVolumeCheck check = HFSCheckImageVolume(image, volume, options);
        anyFailed = anyFailed || check.outcome == HFSImageCheckOutcome::failed;
        anyUnchecked = anyUnchecked || check.outcome == HFSImageCheckOutcome::notChecked;
        // The outcome and reason are read, and volumeChecked is called, before the move below
        // empties check. A cancelled volume is still reported and stored before the loop stops.
        report.cancelled = report.cancelled || check.reason == HFSNotCheckedReason::cancelled;
        if (options.volumeChecked) options.volumeChecked(check, i, count);
        report.volumes.push_back(std::move(check));
        if (report.cancelled) break;
    }
    // One failure outweighs the rest: passed, notChecked, failed gives failed, while passed,
    // notChecked gives notChecked.
    report.outcome = anyFailed      ? HFSImageCheckOutcome::failed
                     : anyUnchecked ? HFSImageCheckOutcome::notChecked
                                    : HFSImageCheckOutcome::passed;
    // A cancel overrides even a failure found in an earlier volume; that volume's own entry in
    // report.volumes still says failed.
    if (report.cancelled) report.outcome = HFSImageCheckOutcome::notChecked;
    return report;
}

std::vector<std::string> HFSCheckerFindingLines(std::string_view transcript) {
    // Both kinds are collected in one pass, since whether the unstarred lines are wanted is known
    // only at the end.
    std::vector<std::string> indented, unstarred;
    while (!transcript.empty()) {
        const size_t end = transcript.find('\n');
        const std::string_view line = transcript.substr(0, end);
        // A last line without '\n' takes all that is left. npos + 1 would wrap to 0, remove
        // nothing and loop forever.
        transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
        const std::string_view text = trimmed(line);
        if (text.empty()) continue;
        // Tests the untrimmed line, as trimming has removed the indent from text. A non-empty text
        // means line has a first character.
        if (line.front() == ' ' || line.front() == '\t') {
            indented.emplace_back(text);
        } else if (text.front() != '*') {
            unstarred.emplace_back(text);
        }
    }
    // From "** Phase", "  Bad node" and "Done" only "Bad node" is returned; without the indented
    // line it would be "Done".
    return indented.empty() ? unstarred : indented;
}

std::string HFSNotCheckedText(const HFSVolumeCheck& check) {
    std::string why;
    // There is no default case, so a reason added to the enum needs its own case here or the
    // sentence is left with an empty why.
    switch (check.reason) {
        case HFSNotCheckedReason::none:
        case HFSNotCheckedReason::noChecker: why = QWLocalizedText("CHECK_WHY_NO_CHECKER"); break;
        case HFSNotCheckedReason::couldNotStart: why = QWLocalizedText("CHECK_WHY_NOT_STARTED %@", check.problemText); break;
        case HFSNotCheckedReason::endedBySignal: why = QWLocalizedText("CHECK_WHY_SIGNAL %@", check.problemText); break;
        case HFSNotCheckedReason::noRoomForCopy: why = QWLocalizedText("CHECK_WHY_NO_ROOM %@", check.problemText); break;
        case HFSNotCheckedReason::copyFailed: why = QWLocalizedText("CHECK_WHY_COPY_FAILED %@", check.problemText); break;
        case HFSNotCheckedReason::cancelled: why = QWLocalizedText("CHECK_WHY_CANCELLED"); break;
    }
    return QWLocalizedText("CHECK_NOT_CHECKED %@ %@", check.volume.name, why);
}

std::string HFSCheckerDescription(const HFSCheckerChoice& checker) {
    return checker.isBundled ? QWLocalizedText("CHECK_OWN_CHECKER") : checker.path.string();
}

}  // namespace hfs
