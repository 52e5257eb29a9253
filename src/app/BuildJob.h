// The work of one document, as plain functions of values: build the image,
// then check it with an HFS checker. Everything here runs on a pool thread and
// reports through a sink; nothing touches a window.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    CheckerFinder findChecker;  // empty: defaultCheckerFinder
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

// The whole job: build, log the import report, and when the build
// succeeded, check. Never throws.
void runBuildJob(const BuildJobRequest& request, const BuildJobSink& sink);

// Attaches the finished image, runs the checker on it, detaches it and logs
// the verdict. A set `cancelFlag` stops the checker: the image is then not checked.
void fsckImage(const std::filesystem::path& imageURL, const CheckerFinder& findChecker, const BuildJobSink& sink,
               const std::shared_ptr<std::atomic<bool>>& cancelFlag = nullptr);

// How a checker run ended.
struct CheckerOutcome {
    bool started = false;  // false: the program could not be launched
    bool passed = false;   // a normal exit with status 0
    bool stopped = false;  // ended by the cancel flag
    int exitCode = -1;     // the exit status of a normal exit, -1 after a crash
};

// Runs `checker -n devEntry`, streaming both of its output streams into the
// log as Mac OS Roman text as they arrive.
CheckerOutcome runFsckOnDevEntry(const std::filesystem::path& checker, const std::filesystem::path& devEntry,
                                 const BuildJobSink& sink,
                                 const std::shared_ptr<std::atomic<bool>>& cancelFlag = nullptr);

// A byte count as the command line shows it: "512 B", "1.5 KiB", "20.0 MiB".
QString byteCountText(uint64_t bytes);
// "1 item", "12 items".
QString countText(uint64_t count, const char* one, const char* many);

// Mac OS Roman bytes as text; every byte decodes (0xA5 is the bullet).
QString decodeMacRoman(const QByteArray& bytes);

// "<last path component>.img": the name the save panel offers for `sourceURL`.
QString presetImageName(const std::filesystem::path& sourceURL);

}  // namespace hfs
