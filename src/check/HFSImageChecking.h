// Checking every HFS volume of an image file: the one path that `folder2hfs
// build`, `folder2hfs check` and the app take.
//
// The volumes are found by the one routine every reader takes
// (HFSImageLayoutOfFile, diskimage/HFSImageVolumes.h), which reads only the
// first sectors of each, so that a damaged volume still reaches the checker.
//
// Our own checker reads each volume in place at its offset (HFSChecker.h). A
// platform checker takes a file holding one volume: a bare image is that file,
// any other volume is copied out first, sparsely (the holes of the image stay
// holes), into $TMPDIR or, when that has no room, beside the image. The copy
// goes away on every way out, a cancel included: the cancel flag (set from a
// signal handler or another thread) kills and reaps the checker and stops the
// copy.
//
// The outcome has three kinds: passed, failed (the checker found problems;
// its finding lines are kept), and not checked (no checker, it could not be
// started, it was ended by a signal, there was no room for a copy, or the
// check was cancelled). Not checked is never a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskimage/HFSImageVolumes.h"
#include "support/HFSCheckerLocator.h"

namespace hfs {

enum class HFSImageCheckOutcome { passed, failed, notChecked };

// Why a volume was not checked.
enum class HFSNotCheckedReason {
    none,
    noChecker,       // no checker was given
    couldNotStart,   // the program could not be started (missing, not executable, no interpreter)
    endedBySignal,   // the program was ended by a signal it was not sent by us
    noRoomForCopy,   // neither $TMPDIR nor the image's folder had room for the volume's copy
    copyFailed,      // the image could not be read for the copy, or the copy not written
    cancelled,       // the cancel flag was raised
};

struct HFSVolumeCheck {
    HFSImageVolume volume;
    HFSImageCheckOutcome outcome = HFSImageCheckOutcome::notChecked;
    HFSNotCheckedReason reason = HFSNotCheckedReason::none;
    std::string problemText;  // the system's words for couldNotStart, copyFailed, noRoomForCopy, endedBySignal
    int exitStatus = -1;      // the checker's, after a normal exit
    std::vector<std::string> findings;  // what the checker found, without its banner and phase lines
    // What our checker says without holding it against the volume (a locked
    // CD-ROM volume's alternate MDB in its last allocation block), whatever the outcome.
    std::vector<std::string> notes;
    // Every finding is of the kinds hfsutils leaves in volumes it writes (our
    // checker tells them apart; a platform checker's words do not).
    bool onlyHFSUtilsLeftovers = false;
};

struct HFSImageCheckReport {
    HFSImageCheckOutcome outcome = HFSImageCheckOutcome::notChecked;  // failed before not checked before passed
    HFSImageLayout layout;
    std::vector<HFSVolumeCheck> volumes;
    bool cancelled = false;
};

struct HFSImageCheckOptions {
    // The checker: ours (isBundled, run in process) or a program taking "-n FILE".
    // Nothing: every volume is not checked.
    std::optional<HFSCheckerChoice> checker;
    // The checker's transcript as it comes: raw bytes of the program's output
    // (UTF-8 as far as it goes), or our checker's lines each with its '\n'.
    std::function<void(std::string_view)> transcript;
    // Called once the volumes are found, before any is checked: a front end
    // says what the search skipped (the layout's notices).
    std::function<void(const HFSImageLayout&)> layoutFound;
    // Called before each volume is checked (index from 0) and after it.
    std::function<void(const HFSImageVolume&, size_t index, size_t count)> volumeStarted;
    std::function<void(const HFSVolumeCheck&, size_t index, size_t count)> volumeChecked;
    std::shared_ptr<const std::atomic<bool>> cancelFlag;
    // How the volumes are found (HFS Plus wrappers kept or not).
    HFSImageFindOptions find;
    // Where the copies for a platform checker go first; empty: $TMPDIR, else /tmp.
    std::filesystem::path temporaryFolder;
};

// The checker a front end runs by default: the host's fsck.hfs or fsck_hfs
// when one is installed, else ours (always there: it runs in process).
HFSCheckerChoice HFSDefaultImageChecker();

// Checks every volume of `image` (layout as HFSImageLayoutOfFile finds it).
// With a layout problem no volume is checked and the outcome is failed: the
// file is not the image it should be.
HFSImageCheckReport HFSCheckImageFile(const std::filesystem::path& image, const HFSImageCheckOptions& options);

// Checks one volume of `image`.
HFSVolumeCheck HFSCheckImageVolume(const std::filesystem::path& image, const HFSImageVolume& volume,
                                   const HFSImageCheckOptions& options);

// The finding lines of a checker's transcript: the indented lines (both
// fsck_hfs, whose phase and banner lines start with "** ", and ours, whose
// phase lines start with "* ", indent what they find); when there are none,
// every line that does not start with '*'. Trimmed, empty lines dropped.
std::vector<std::string> HFSCheckerFindingLines(std::string_view transcript);

// The sentence for a volume that was not checked (reason and system text).
std::string HFSNotCheckedText(const HFSVolumeCheck& check);

// The checker as messages name it: its path, or that it is our own.
std::string HFSCheckerDescription(const HFSCheckerChoice& checker);

}  // namespace hfs
