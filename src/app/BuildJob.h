// The work of one document, as plain functions of values: build the image,
// then check it with an HFS checker. Everything here runs on a pool thread and
// reports through a sink; nothing touches a window.
#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

#include "generator/HFSBuildOptions.h"
#include "support/QWError.h"

namespace hfs {

// Where the document is in its life; the window shows it.
enum class BuildStage { Building, Checking, Passed, Failed, Unchecked };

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

// The user's choices that a build takes (the Options menu, remembered).
struct BuildSettings {
    bool decodeMacFiles = true;  // MacBinary, BinHex and AppleSingle files become the Mac files they carry
    bool convertText = false;    // TEXT files: UTF-8 to Mac OS Roman, LF and CR LF to CR
};

struct BuildJobRequest {
    std::filesystem::path imageURL;
    std::filesystem::path sourceURL;
    CheckerFinder findChecker;  // empty: defaultCheckerFinder
    BuildSettings settings;
};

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
// the verdict.
void fsckImage(const std::filesystem::path& imageURL, const CheckerFinder& findChecker, const BuildJobSink& sink);

// How a checker run ended.
struct CheckerOutcome {
    bool started = false;  // false: the program could not be launched
    bool passed = false;   // a normal exit with status 0
    int exitCode = -1;     // the exit status of a normal exit, -1 after a crash
};

// Runs `checker -n devEntry`, streaming both of its output streams into the
// log as Mac OS Roman text as they arrive.
CheckerOutcome runFsckOnDevEntry(const std::filesystem::path& checker, const std::filesystem::path& devEntry,
                                 const BuildJobSink& sink);

// Mac OS Roman bytes as text; every byte decodes (0xA5 is the bullet).
QString decodeMacRoman(const QByteArray& bytes);

// "<last path component>.img": the name the save panel offers for `sourceURL`.
QString presetImageName(const std::filesystem::path& sourceURL);

}  // namespace hfs
