// The work of one document, as plain functions of values: build the image,
// checking it with an HFS checker before it replaces anything. Everything here runs on a pool thread and
// reports through a sink; nothing touches a window.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/HFSImageChecking.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWError.h"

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

// How large the image is made.
enum class SizeChoice { Fit, FitPlusFree, Floppy800K, Floppy1440K, Custom };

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

    bool operator==(const BuildSettings&) const = default;
};

// The exact image lengths of the two floppy sizes.
inline constexpr uint64_t kFloppy800KBytes = 819200;
inline constexpr uint64_t kFloppy1440KBytes = 1474560;

// The Mac encodings a volume's names can take: what the window shows, and
// the name HFSBuildOptions::nameEncoding takes.
struct NameEncodingChoice {
    const char* label;
    const char* value;
};
const std::vector<NameEncodingChoice>& nameEncodingChoices();

// Puts the settings into `options`. False with `*problem` set to a sentence
// for the log when a size or free space cannot be read.
[[nodiscard]] bool applyBuildSettings(const BuildSettings& settings, HFSBuildOptions& options,
                                      std::string* problem = nullptr);

struct BuildJobRequest {
    std::filesystem::path imageURL;
    std::filesystem::path sourceURL;
    CheckerFinder findChecker;  // empty: the library's default checker (checkerForJob)
    BuildSettings settings;
    // Set to stop the build (or the check) early; null: the job cannot be cancelled.
    std::shared_ptr<std::atomic<bool>> cancelFlag;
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

// A byte count as the command line shows it: "512 B", "1.5 KiB", "20.0 MiB".
QString byteCountText(uint64_t bytes);
// "1 item", "12 items".
QString countText(uint64_t count, const char* one, const char* many);

// Mac OS Roman bytes as text; every byte decodes (0xA5 is the bullet). A
// checker's output is UTF-8, not this.
QString decodeMacRoman(const QByteArray& bytes);

// "<last path component>.img": the name the save panel offers for `sourceURL`.
QString presetImageName(const std::filesystem::path& sourceURL);

}  // namespace hfs
