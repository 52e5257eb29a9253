// One request of the user: a source item, the image built from it, and the
// log of both the build and the check. A document reads nothing into itself
// and has nothing to save; its only state is the log.
//
// Threads: the log changes on the main thread only. The build job runs on
// Qt's global thread pool and shares ownership of the document, so closing
// the window never cuts a build short.
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <mutex>

#include "app/BuildJob.h"
#include "support/QWError.h"

namespace hfs {

class Panels;

class Document : public QObject, public std::enable_shared_from_this<Document> {
    Q_OBJECT
public:
    // A document with an empty log. `findChecker` empty: the default checker.
    // Its build takes `settings`. The document is deleted on the main thread
    // once the last owner lets go.
    static std::shared_ptr<Document> document(Panels& panels, CheckerFinder findChecker = {},
                                              BuildSettings settings = {});
    ~Document() override;

    QString windowNibName() const { return QStringLiteral("Document"); }

    // Runs the save panel (on the main thread), logs "CREATING_IMAGE" and
    // starts the build on the global thread pool. False with the cancel
    // error (code 3072) when the user does not confirm the panel.
    [[nodiscard]] bool readFromURL(const std::filesystem::path& url, const QString& typeName, Error* error = nullptr);

    // Appends text as it stands; from any thread.
    void appendLog(const QString& text);
    // Appends one message on a line of its own; from any thread.
    void appendLine(const QString& text);

    // Main thread only.
    const QString& logMessage() const { return logMessage_; }
    BuildStage stage() const { return stage_; }
    bool isFinished() const;
    const std::filesystem::path& sourceURL() const { return sourceURL_; }
    const std::filesystem::path& imageURL() const { return imageURL_; }
    const HFSBuildProgress& progress() const { return progress_; }
    const BuildSettings& buildSettings() const { return settings_; }

signals:
    void logMessageChanged(const QString& appended);
    void progressChanged();
    void stageChanged();

private:
    Document(Panels& panels, CheckerFinder findChecker, BuildSettings settings);
    BuildJobSink makeSink();
    void postProgress(const HFSBuildProgress& progress);
    void setStage(BuildStage stage);
    void appendOnMainThread(const QString& text, bool ownLine);
    void releaseImage();

    Panels& panels_;
    CheckerFinder findChecker_;
    BuildSettings settings_;
    QString logMessage_;
    std::filesystem::path sourceURL_;
    std::filesystem::path imageURL_;
    BuildStage stage_ = BuildStage::Building;
    std::filesystem::path imageKey_;  // how imageURL_ is marked in use until the check ends
    HFSBuildProgress progress_;

    // Progress reports from the build thread are coalesced: only the latest
    // waits for the main thread, so a fast build never floods its queue.
    std::mutex pendingMutex_;
    HFSBuildProgress pendingProgress_;
    bool progressPosted_ = false;
};

}  // namespace hfs
