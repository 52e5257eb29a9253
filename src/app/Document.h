// One source item, the image built from it and the log of both the build and
// the check. Opening a document reads nothing into it: the source is counted
// in the background, the window offers the build's choices, and a build runs
// when the user starts it (again as often as asked, each time re-reading the
// source).
//
// Threads: the log and every other field change on the main thread only.
// The build job runs on Qt's global thread pool and shares ownership of the
// document, so closing the window never leaves a job without its document;
// a window closed during a build cancels it first.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/BuildJob.h"
#include "support/QWError.h"

class QWidget;

namespace hfs {

class Panels;

class Document : public QObject, public std::enable_shared_from_this<Document> {
    Q_OBJECT
public:
    // A document with an empty log. `findChecker` empty: the default checker.
    // The document is deleted on the main thread once the last owner lets go.
    static std::shared_ptr<Document> document(Panels& panels, CheckerFinder findChecker = {});
    ~Document() override;

    QString windowNibName() const { return QStringLiteral("Document"); }

    // Takes `url` as the source, counts it in the background and proposes the
    // image beside it ("<name>.img").
    void openSource(const std::filesystem::path& url);
    // Counts the source again as a build with `settings` would list it, unless
    // the last count was made with settings that count alike.
    void recountSource(const BuildSettings& settings);
    // Runs the save panel for the image's place. False with the cancel error
    // (code 3072) when the user does not confirm it, or the placement error.
    [[nodiscard]] bool chooseImageURL(QWidget* parent, Error* error = nullptr);
    // Takes `url` as the image's place unless it lies over or inside the source.
    [[nodiscard]] bool setImageURL(const std::filesystem::path& url, Error* error = nullptr);
    // Starts a build with `settings` (main thread): re-counts the source, logs
    // "CREATING_IMAGE" and runs the job on the global thread pool. False with
    // the error when the image's place is taken by another document's build.
    [[nodiscard]] bool startBuild(const BuildSettings& settings, Error* error = nullptr);
    // True when building would replace a file the user has not agreed to
    // replace: one already at the proposed place, not chosen in the save panel.
    bool needsReplaceConfirmation() const;
    // Asks a running build or check to stop; the stage then becomes Cancelled
    // (or Unchecked when the image was finished already).
    void cancel();
    // Keeps the running build from replacing anything until the hold returned
    // is let go: the question "stop it?" is answered before the image moves.
    // Null when nothing runs.
    [[nodiscard]] std::shared_ptr<void> holdFinalRename();

    // Appends text as it stands; from any thread.
    void appendLog(const QString& text);
    // Appends one message on a line of its own; from any thread.
    void appendLine(const QString& text);

    // Main thread only.
    const QString& logMessage() const { return logMessage_; }
    BuildStage stage() const { return stage_; }
    bool isFinished() const;
    // A job is running (building or checking).
    bool isRunning() const { return stage_ == BuildStage::Building || stage_ == BuildStage::Checking; }
    const std::filesystem::path& sourceURL() const { return sourceURL_; }
    const std::filesystem::path& imageURL() const { return imageURL_; }
    const HFSBuildProgress& progress() const { return progress_; }
    const SourceSummary& sourceSummary() const { return sourceSummary_; }
    // The settings the last count (running or done) lists the source with.
    const BuildSettings& lastCountSettings() const { return countedSettings_; }
    // The request of the last build started (settings, image, cancel flag).
    const BuildJobRequest& lastRequest() const { return lastRequest_; }
    // The first lines of what went wrong: the checker's first three findings
    // (never its banner or phase lines), or the build's failure. Empty unless
    // the stage is Failed.
    QString failureSummary() const;
    // Where the image that failed its check was kept ("NAME (failed check).img"
    // beside the image); empty unless the stage is Failed by the check.
    std::filesystem::path failedImageURL() const;
    // The stage is Failed because the build itself failed (no image to check).
    bool buildFailed() const { return stage_ == BuildStage::Failed && !buildFailure_.isEmpty(); }

signals:
    void logMessageChanged(const QString& appended);
    void progressChanged();
    void stageChanged();
    void sourceSummaryChanged();
    void imageURLChanged();

private:
    Document(Panels& panels, CheckerFinder findChecker);
    BuildJobSink makeSink();
    void postProgress(const HFSBuildProgress& progress);
    void setStage(BuildStage stage);
    void appendOnMainThread(const QString& text, bool ownLine);
    void releaseImage();
    void countSource(const BuildSettings& settings);

    Panels& panels_;
    CheckerFinder findChecker_;
    QString logMessage_;
    std::filesystem::path sourceURL_;
    std::filesystem::path imageURL_;
    BuildStage stage_ = BuildStage::Ready;
    std::filesystem::path imageKey_;  // how imageURL_ is marked in use until the check ends
    HFSBuildProgress progress_;
    SourceSummary sourceSummary_;
    BuildSettings countedSettings_;  // what the last count listed the source with
    std::shared_ptr<std::atomic<bool>> stopCount_;  // the running count's stop flag
    BuildJobRequest lastRequest_;
    bool imageConfirmed_ = false;  // the save panel or an earlier build settled the image's place
    QStringList checkFindings_;  // the finding lines of the last failed check
    QString buildFailure_;   // the last line logged when the build itself failed

    // Progress reports from the build thread are coalesced: only the latest
    // waits for the main thread, so a fast build never floods its queue.
    std::mutex pendingMutex_;
    HFSBuildProgress pendingProgress_;
    bool progressPosted_ = false;
};

}  // namespace hfs
