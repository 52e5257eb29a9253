// The work of one document, as plain functions of values: build the image,
// checking it with an HFS checker before it replaces anything. Everything here runs on a pool thread and
// reports through a sink; nothing touches a window.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "check/HFSImageChecking.h"
#include "generator/HFSBuildOptions.h"
#include "generator/HFSVolumeGeometry.h"
#include "support/QWError.h"
#include "support/QWTextTable.h"

namespace hfs {

// Where the document is in its life; the window shows it. Ready: the choices
// are open, nothing has been built yet.
enum class BuildStage { Ready, Building, Checking, Passed, Failed, Unchecked, Cancelled };

// Finds the checker to run; nothing when none is installed.
using CheckerFinder = std::function<std::optional<std::filesystem::path>()>;

// How a job reports. Every function may be called from any thread and must
// only hand its value on (the document posts it to the main thread).
struct BuildJobSink {
    std::function<void(const QString&)> appendLog;   // raw text, no line break added
    std::function<void(const QString&)> appendLine;  // one message on a line of its own
    std::function<void(const HFSBuildProgress&)> progress;
    std::function<void(BuildStage)> stage;
    // A failed check's finding lines, in the checker's order (may be empty).
    std::function<void(const QStringList&)> findings;
};

// How large the image is made. A DiskCopy floppy takes one of the four floppy sizes.
enum class SizeChoice { Fit, FitPlusFree, Floppy400K, Floppy720K, Floppy800K, Floppy1440K, Custom };

// The user's choices that a build takes (the document window, remembered but
// for the volume name, which belongs to its source).
struct BuildSettings {
    std::string volumeName;  // empty: the source's name
    SizeChoice size = SizeChoice::Fit;
    std::string freeSpace;   // with FitPlusFree: a byte count ("10M") or a percentage ("25%")
    std::string customSize;  // with Custom: a byte count ("20M")
    HFSBuildOptions::ImageKind imageKind = HFSBuildOptions::ImageKind::BareVolume;
    std::filesystem::path driverTemplate;  // with PartitionedDisk; empty: none
    std::vector<std::string> excludePatterns;
    bool includeAll = false;
    bool followLinks = false;
    std::string nameEncoding = "Roman";
    bool skipUnreadable = false;
    bool decodeMacFiles = true;  // MacBinary, BinHex and AppleSingle files become the Mac files they carry
    bool convertText = false;    // TEXT files: UTF-8 to Mac OS Roman, LF and CR LF to CR
    bool sniffText = true;       // a text file of no extension becomes TEXT/ttxt, as a .txt does
    // Of a source image with several HFS volumes, the one copied (the number of its map entry);
    // empty: the only one. Belongs to its source, like the volume name.
    std::string sourcePartition;

    bool operator==(const BuildSettings&) const = default;
};

// The host-item layer's options of `settings`: the same reading for a build and for an add.
HostItemOptions hostOptionsFor(const BuildSettings& settings);

// The exact image lengths of the floppy sizes.
inline constexpr uint64_t kFloppy400KBytes = 409600;
inline constexpr uint64_t kFloppy720KBytes = 737280;
inline constexpr uint64_t kFloppy800KBytes = 819200;
inline constexpr uint64_t kFloppy1440KBytes = 1474560;

// The size choices an image kind offers, in the order the window lists them:
// a DiskCopy 4.2 image is one of the four floppies, the other kinds are
// fitted, a floppy of 800K or 1440K, or any size.
std::vector<SizeChoice> sizeChoicesForKind(HFSBuildOptions::ImageKind kind);
// The choice of `kind` nearest `choice` (itself when the kind offers it).
SizeChoice sizeChoiceForKind(SizeChoice choice, HFSBuildOptions::ImageKind kind);
// The image length of a floppy choice; 0 for the others.
uint64_t floppyBytes(SizeChoice choice);
// A byte count in the app's units: "512 B", "20 MiB", "1.4 MiB"; a floppy's
// length with its name too: "1.4 MiB (1440K)".
QString appByteCountText(uint64_t bytes);
// A message of the library with its byte counts ("1474560 bytes (1440K)",
// "95682560 bytes (about 91.2M)") in the app's units ("1.4 MiB (1440K)", "91.2 MiB").
QString inAppUnits(const QString& message);

// What the source puts on the volume, counted in the background with the
// build's own listing (sidecars consumed, litter and left-out items left out),
// so that the count matches the build's progress and the contents.
// What kind of source a document builds from: a host folder or file, or a
// disk image whose volume is copied (an HFS volume keeping its catalog IDs,
// or an MFS floppy's files).
enum class SourceKind { Host, HFSImage, MFSImage };
SourceKind sourceKindOf(const std::filesystem::path& source);

struct SourceSummary {
    bool counted = false;  // false while the count runs
    SourceKind kind = SourceKind::Host;
    std::string problem;   // an image source whose volume cannot be read: why, in a sentence
    std::string volumeName;  // an image source: the name its volume (and so the copy's) has
    // A source image with several HFS volumes, in map order (the count is of
    // the one chosen, else of the first): the number of each one's partition
    // map entry (what BuildSettings::sourcePartition takes) and its name.
    std::vector<std::pair<std::string, std::string>> volumes;
    uint64_t items = 0;    // folders and files, the volume's root included
    uint64_t bytes = 0;    // the bytes of their forks
    uint64_t leafNodes = 0;  // the catalog leaf nodes they take, about
    HFSForkTotals forks;
};
// Counts `source` as a build with `settings` lists it; stops early (counted
// false) once `stop` is set.
SourceSummary countSourceForVolume(const std::filesystem::path& source, const BuildSettings& settings,
                                   const std::atomic<bool>& stop);
// The two settings make the same image (a free space typed while another
// size is chosen, say, changes nothing).
bool buildAlike(const BuildSettings& a, const BuildSettings& b);
// The settings that change what the count finds.
bool changeTheCount(const BuildSettings& a, const BuildSettings& b);

// What the window says beside the size choice: the estimate and whether the
// size chosen holds it, or why the choice cannot build.
struct SizeNote {
    QString text;
    // The size cannot be read (Build refuses it), or the estimate finds it too
    // small (Build still tries: the estimate is close, not exact).
    bool problem = false;
};
SizeNote sizeNoteFor(const BuildSettings& settings, const SourceSummary& summary);

// The Mac encodings a volume's names can take: what the window shows, and
// the name HFSBuildOptions::nameEncoding takes.
struct NameEncodingChoice {
    const char* label;  // English, as the text of `key`
    const char* value;
    const char* key;    // the text table's key of the label
};
const std::vector<NameEncodingChoice>& nameEncodingChoices();

// Puts the settings into `options`. False with `*problem` set to a sentence
// for the log when a size or free space cannot be read.
[[nodiscard]] bool applyBuildSettings(const BuildSettings& settings, HFSBuildOptions& options,
                                      std::string* problem = nullptr);

// Holds a finished, checked image back from replacing the earlier one while
// the user is asked whether to stop the build: the job waits here after its
// check, and a stop given as the answer then keeps the earlier image.
class RenameGate {
public:
    // Holds (nested holds count); the job waits until every hold is released.
    void hold();
    void release();
    // Called by the job before the final rename; returns at once when not held.
    void waitWhileHeld();
    // The job is waiting at the gate now (for tests and the window).
    bool isWaiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    int holds_ = 0;
    bool waiting_ = false;
};

struct BuildJobRequest {
    std::filesystem::path imageURL;
    std::filesystem::path sourceURL;
    CheckerFinder findChecker;  // empty: the library's default checker (checkerForJob)
    BuildSettings settings;
    // Set to stop the build (or the check) early; null: the job cannot be cancelled.
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    // Where the job waits after its check, before the image replaces anything; null: no wait.
    std::shared_ptr<RenameGate> renameGate;
};

// The options a job builds with: the request's settings and cancel flag, the
// sink for the progress and the renames, and `report` fed with every item
// imported. `report` must outlive the build.
HFSBuildOptions buildOptionsForJob(const BuildJobRequest& request, const BuildJobSink& sink, HFSImportReport& report);

// The checker the app runs by default: the host's HFS checker when one is
// installed, else our own hfscheck beside the executable.
std::optional<std::filesystem::path> defaultCheckerFinder();

// Builds the image of `sourceURL` at `imageURL`; the image file is closed when
// this returns. False with `*error` set when any stage of the build fails.
[[nodiscard]] bool createImage(const std::filesystem::path& imageURL, const std::filesystem::path& sourceURL,
                               const HFSBuildOptions& options, Error* error);

// The whole job: build, log the import report, check the hidden temporary
// image through the library's one checking path (check/HFSImageChecking.h)
// before it replaces anything, and say the verdict. The app always syncs its
// image to the disk before the rename (the fsync runs while the check reads).
// A cancel at any point before the rename keeps the earlier image and leaves
// nothing behind (Cancelled). Never throws.
void runBuildJob(const BuildJobRequest& request, const BuildJobSink& sink);

// The checker a job runs: what `findChecker` finds when it is set (nothing:
// none installed), else the library's default (the host's, else ours in process).
std::optional<HFSCheckerChoice> checkerForJob(const CheckerFinder& findChecker);

// Attaches the image, checks every HFS volume of it (bare, partitioned or
// DiskCopy 4.2), detaches it, and logs what each check said: the checker's
// transcript as UTF-8 text, a sentence for a volume not checked, and the
// findings through sink.findings. A set `cancelFlag` stops the checker: the
// image is then not checked. Says no verdict and sets no final stage.
HFSImageCheckReport checkImageForJob(const std::filesystem::path& imageURL,
                                     const std::optional<HFSCheckerChoice>& checker, const BuildJobSink& sink,
                                     const std::shared_ptr<std::atomic<bool>>& cancelFlag = nullptr);

// checkImageForJob, then the verdict: its log line and the stage (Passed,
// Failed, Unchecked).
void fsckImage(const std::filesystem::path& imageURL, const CheckerFinder& findChecker, const BuildJobSink& sink,
               const std::shared_ptr<std::atomic<bool>>& cancelFlag = nullptr);

// The text table's text of `key` (every text the app shows comes from there).
template <typename... Args>
QString appText(std::string_view key, const Args&... args) {
    return QString::fromStdString(QWLocalizedText(key, args...));
}

// A byte count as the command line shows it: "512 B", "1.5 KiB", "20.0 MiB".
QString byteCountText(uint64_t bytes);
// "1 item", "12 items".
QString countText(uint64_t count, const char* one, const char* many);
QString itemCountText(uint64_t count);

// Mac OS Roman bytes as text; every byte decodes (0xA5 is the bullet). A
// checker's output is UTF-8, not this.
QString decodeMacRoman(const QByteArray& bytes);

// "<last path component>.img": the name the save panel offers for `sourceURL`.
QString presetImageName(const std::filesystem::path& sourceURL);

}  // namespace hfs
