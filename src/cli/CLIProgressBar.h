// The progress bar of `folder2hfs build` and `folder2hfs extract` on standard error.
//
// Drawn only when standard error is a terminal and the user did not ask for
// quiet: a script reading our standard error never sees carriage returns or
// escape sequences. Lines that are written while a build runs (the log texts,
// the "renamed" lines) go through printLine, which wipes the bar, writes the
// line and draws the bar again below it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "generator/HFSBuildOptions.h"
#include "support/QWDiagnosticLog.h"
#include "support/QWError.h"

namespace hfs::cli {

class CLIProgressBar {
public:
    // `enabled` false makes every call but printLine a no-op.
    CLIProgressBar(bool enabled, std::filesystem::path sourceRoot);
    ~CLIProgressBar();  // finishes the bar when still shown
    CLIProgressBar(const CLIProgressBar&) = delete;
    CLIProgressBar& operator=(const CLIProgressBar&) = delete;

    // True when standard error is a terminal.
    static bool isStandardErrorATerminal();

    bool isEnabled() const { return enabled_; }
    // Takes a new state; redraws at most ten times a second.
    void update(const HFSBuildProgress& progress);
    // Draws the last state once more (all done when `completed`) and ends the bar's line.
    void finish(bool completed);
    // Writes one line of text to standard error without tearing the bar.
    void printLine(std::string_view line);
    // The same for an error or a warning, prefixed as printError prefixes it.
    void printErrorLine(std::string_view message);
    // What the bar says while the total is not known ("scanning", the default).
    void setCountingLabel(std::string label) { countingLabel_ = std::move(label); }

    // The bar's text for a terminal `width` columns wide (exposed for its layout).
    // Without a byte total (bytesTotal 0) only the bytes done are shown.
    static std::string formatLine(const HFSBuildProgress& progress, const std::string& item, size_t width,
                                  const std::string& countingLabel = "scanning");

private:
    void draw();
    void wipe();
    std::string displayedItem() const;

    bool enabled_;
    bool shown_ = false;
    std::filesystem::path sourceRoot_;
    std::string countingLabel_ = "scanning";
    HFSBuildProgress last_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// Sends the diagnostic log through the bar while it lives. Quiet
// (CLIText.h), the log's information lines are dropped and only what the
// library reports as warnings (QWLogWarning) or errors (QWReportError) on
// this thread is printed.
class CLILogThroughBar {
public:
    explicit CLILogThroughBar(CLIProgressBar& bar);
    ~CLILogThroughBar();
    CLILogThroughBar(const CLILogThroughBar&) = delete;
    CLILogThroughBar& operator=(const CLILogThroughBar&) = delete;

private:
    QWLogSink previous_;
    QWWarningScope warnings_;
    QWErrorReportScope errors_;
};

}  // namespace hfs::cli
