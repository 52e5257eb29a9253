/*
 * Takes one source through counting, building and checking, and keeps the state a window shows of
 * it. openSource sets the paths and starts a count; startBuild claims the image and hands a
 * request and a sink to a pool thread. The job answers through that sink, whose callbacks queue
 * their work to the main thread, where log, progress, findings and stage change and the signals go
 * out. A finished stage gives the image up, so that a later build can claim it.
 */
#include "app/Document.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "app/Panels.h"
#include "support/HostPaths.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

// Builds mostly wait for the disk; two documents must be able to build at
// once even on a machine with a single core, with a source count beside them.
void ensureBuildThreads() {
    QThreadPool* pool = QThreadPool::globalInstance();
    // The limit is only ever raised, so this can run before each start without undoing a larger
    // pool.
    if (pool->maxThreadCount() < 6) {
        pool->setMaxThreadCount(6);
    }
}

std::filesystem::path comparablePath(const std::filesystem::path& path) {
    std::error_code ec;
    // The weak form accepts an image that does not exist yet and still resolves links in the part
    // of the path that does, so two routes to one file give one key. If that fails, the key is the
    // absolute path tidied as text, with links left as they are.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::absolute(path).lexically_normal() : canonical;
}

// The images that documents are building or checking right now (main thread
// only): a second build into one of them would interleave two writers.
std::set<std::filesystem::path>& imagesInUse() {
    static std::set<std::filesystem::path> images;
    return images;
}

}  // namespace

std::shared_ptr<Document> Document::document(Panels& panels, CheckerFinder findChecker) {
    // The last owner may be a pool thread; the object itself belongs to the
    // main thread, so it is deleted there. While the application object goes
    // away no event is delivered any more: the main thread deletes at once.
    return std::shared_ptr<Document>(new Document(panels, std::move(findChecker)), [](Document* document) {
        if (QCoreApplication::instance() == nullptr ||
            (QCoreApplication::closingDown() && QThread::currentThread() == document->thread())) {
            delete document;
        } else {
            document->deleteLater();
        }
    });
}

Document::Document(Panels& panels, CheckerFinder findChecker)
    : panels_(panels), findChecker_(std::move(findChecker)) {}

Document::~Document() {
    // A count holds just a weak reference and does not keep the document alive; the flag is
    // shared, so the worker can still read it after this object is gone.
    if (stopCount_) stopCount_->store(true);
    releaseImage();
}

// Runs both when a stage finishes and on destruction. Clearing the key makes the second call do
// nothing; otherwise it could erase a mark that another document has set on the same image since.
void Document::releaseImage() {
    if (!imageKey_.empty()) {
        imagesInUse().erase(imageKey_);
        imageKey_.clear();
    }
}

bool Document::isFinished() const {
    return stage_ == BuildStage::Passed || stage_ == BuildStage::Failed || stage_ == BuildStage::Unchecked ||
           stage_ == BuildStage::Cancelled;
}

void Document::openSource(const std::filesystem::path& url) {
    sourceURL_ = url;
    std::filesystem::path normal = url.lexically_normal();
    // A trailing slash leaves an empty file name: "/a/b/" becomes "/a/b" here, so the image is
    // proposed in "/a" beside the source and not inside it.
    if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
    imageURL_ = normal.parent_path() / presetImageName(url).toStdString();
    imageConfirmed_ = false;
    emit imageURLChanged();
    countSource(countedSettings_);
}

void Document::recountSource(const BuildSettings& settings) {
    if (!changeTheCount(settings, countedSettings_)) return;
    countSource(settings);
}

void Document::countSource(const BuildSettings& settings) {
    countedSettings_ = settings;
    if (stopCount_) stopCount_->store(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Each count gets a flag of its own, which also serves as its identity when the result comes
    // back.
    stopCount_ = stop;
    sourceSummary_ = SourceSummary{};
    emit sourceSummaryChanged();
    ensureBuildThreads();
    std::weak_ptr<Document> weak = weak_from_this();
    std::filesystem::path source = sourceURL_;
    QThreadPool::globalInstance()->start([weak, source, settings, stop] {
        SourceSummary summary = countSourceForVolume(source, settings, *stop);
        if (stop->load()) return;
        // The application object is the receiver because the document may be gone by now; the weak
        // pointer is locked on the main thread, and a dead document drops the result.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, stop, summary] {
                std::shared_ptr<Document> document = weak.lock();
                // A result may already be queued when a newer count starts. stopCount_ then points
                // to the newer flag, so the late summary is dropped instead of overwriting the new
                // count's state.
                if (document && document->stopCount_ == stop && !stop->load()) {
                    document->sourceSummary_ = summary;
                    emit document->sourceSummaryChanged();
                }
            },
            Qt::QueuedConnection);
    });
}

bool Document::setImageURL(const std::filesystem::path& url, Error* error) {
    if (imagePlacementForSource(url, sourceURL_) != ImagePlacement::Elsewhere) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_INSIDE_SOURCE");
        return false;
    }
    imageURL_ = url;
    // Agreement to replace a file holds for one place only, so a new place clears it.
    // chooseImageURL therefore sets it after this call, not before.
    imageConfirmed_ = false;
    emit imageURLChanged();
    return true;
}

bool Document::chooseImageURL(QWidget* parent, Error* error) {
    std::optional<std::filesystem::path> chosen =
        panels_.runSavePanel(parent, QString::fromStdString(imageURL_.filename().string()), imageURL_.parent_path());
    if (!chosen) {
        QWGenerateError(error, NSCocoaErrorDomain, NSUserCancelledError, "");
        return false;
    }
    if (!setImageURL(*chosen, error)) {
        return false;
    }
    imageConfirmed_ = true;  // the save panel asks before replacing a file
    return true;
}

bool Document::needsReplaceConfirmation() const {
    std::error_code ec;
    return !imageConfirmed_ && std::filesystem::exists(imageURL_, ec);
}

// The refusals come before any field changes, so a refused build leaves stage, log and marks as
// they were. When a job is already running it returns false without filling in the error.
bool Document::startBuild(const BuildSettings& settings, Error* error) {
    if (isRunning()) {
        return false;
    }
    // Checked again here because the place proposed by openSource is assigned directly and has not
    // passed through setImageURL.
    if (imagePlacementForSource(imageURL_, sourceURL_) != ImagePlacement::Elsewhere) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_INSIDE_SOURCE");
        return false;
    }
    std::filesystem::path key = comparablePath(imageURL_);
    if (imagesInUse().count(key) != 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_IN_USE");
        return false;
    }
    // The key is stored, not worked out again on release: links or the image's path may have
    // changed by then, and the erase must hit the very entry inserted here.
    imageKey_ = key;
    imagesInUse().insert(imageKey_);
    imageConfirmed_ = true;  // building again replaces the image this document made
    checkFindings_.clear();
    buildFailure_.clear();
    progress_ = HFSBuildProgress{};
    // The first build can use the count made on opening if its settings count alike; any later
    // build counts afresh.
    if (stage_ != BuildStage::Ready || changeTheCount(settings, countedSettings_)) {
        countSource(settings);  // the source may have changed since the last build
    }
    // A new cancel flag and gate for each run keep an earlier run's cancellation from stopping
    // this one.
    lastRequest_ = BuildJobRequest{imageURL_, sourceURL_, findChecker_, settings,
                                   std::make_shared<std::atomic<bool>>(false), std::make_shared<RenameGate>()};
    // The stage changes before the job is queued, so a second call already finds the document
    // running.
    setStage(BuildStage::Building);
    // Each run starts on a line of its own with its time, so that runs read apart.
    appendLine(appText("APP_LOG_RUN_STARTED %@",
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString()));
    appendLine(QString::fromStdString(QWLocalizedText("CREATING_IMAGE")));

    // The copy shares the cancel flag and the gate with lastRequest_, which is how cancel and
    // holdFinalRename reach the running job.
    BuildJobRequest request = lastRequest_;
    BuildJobSink sink = makeSink();
    ensureBuildThreads();
    // The sink holds the document, so the job keeps it alive until it ends.
    QThreadPool::globalInstance()->start([request = std::move(request), sink = std::move(sink)] {
        runBuildJob(request, sink);
    });
    return true;
}

void Document::cancel() {
    if (isRunning() && lastRequest_.cancelFlag) {
        // This only raises the flag; the stage stays as it is until the job reports a new one
        // through the sink.
        lastRequest_.cancelFlag->store(true);
    }
}

std::shared_ptr<void> Document::holdFinalRename() {
    if (!isRunning() || !lastRequest_.renameGate) return nullptr;
    std::shared_ptr<RenameGate> gate = lastRequest_.renameGate;
    gate->hold();
    // The returned pointer owns no memory of its own: dropping its last copy releases the gate.
    // The deleter keeps the gate alive even if another build has replaced lastRequest_ meanwhile.
    return std::shared_ptr<void>(gate.get(), [gate](void*) { gate->release(); });
}

QString Document::failureSummary() const {
    if (stage_ != BuildStage::Failed) {
        return {};
    }
    if (!buildFailure_.isEmpty()) {
        return buildFailure_;
    }
    if (checkFindings_.isEmpty()) {
        // No findings (the image could not be read, the checker said nothing): the log says why.
        QStringList lines = logMessage_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The line before the last is taken: a log of "A", "B", "C" gives "B".
        return lines.size() < 2 ? QString() : lines[lines.size() - 2];
    }
    return checkFindings_.mid(0, 3).join(QLatin1Char('\n'));
}

std::filesystem::path Document::failedImageURL() const {
    if (stage_ != BuildStage::Failed || !buildFailure_.isEmpty()) return {};
    std::filesystem::path kept = HFSDiskImage::failedCheckURLForURL(imageURL_);
    std::error_code ec;
    return std::filesystem::exists(kept, ec) ? kept : std::filesystem::path();
}

// Log text, findings and stages are queued to the same object, so what one thread sends arrives in
// the order sent. setStage depends on this: the line that explains a failure must be in the log
// before Failed arrives.
BuildJobSink Document::makeSink() {
    std::shared_ptr<Document> self = shared_from_this();
    BuildJobSink sink;
    sink.appendLog = [self](const QString& text) { self->appendLog(text); };
    sink.appendLine = [self](const QString& text) { self->appendLine(text); };
    sink.progress = [self](const HFSBuildProgress& progress) { self->postProgress(progress); };
    sink.stage = [self](BuildStage stage) {
        QMetaObject::invokeMethod(self.get(), [self, stage] { self->setStage(stage); }, Qt::QueuedConnection);
    };
    sink.findings = [self](const QStringList& findings) {
        QMetaObject::invokeMethod(
            self.get(), [self, findings] { self->checkFindings_ = findings; }, Qt::QueuedConnection);
    };
    return sink;
}

void Document::appendLog(const QString& text) {
    std::shared_ptr<Document> self = shared_from_this();
    // Queued even when called on the main thread, so the text is not yet in logMessage_ on return.
    // The captured owner keeps the document alive until the event has run.
    QMetaObject::invokeMethod(this, [self, text] { self->appendOnMainThread(text, false); }, Qt::QueuedConnection);
}

void Document::appendLine(const QString& text) {
    std::shared_ptr<Document> self = shared_from_this();
    QMetaObject::invokeMethod(this, [self, text] { self->appendOnMainThread(text, true); }, Qt::QueuedConnection);
}

// With a log ending in "abc", the message "done" is appended as a line break, "done" and another
// line break. The signal carries just that addition, so a view can insert it without reloading the
// log.
void Document::appendOnMainThread(const QString& text, bool ownLine) {
    QString appended;
    if (ownLine) {
        // A message starts a line even after checker output without a final line break.
        if (!logMessage_.isEmpty() && !logMessage_.endsWith(QLatin1Char('\n'))) {
            appended += QLatin1Char('\n');
        }
        // The app says sizes in its own units, never as bare byte counts.
        appended += inAppUnits(text);
        if (!appended.endsWith(QLatin1Char('\n'))) {
            appended += QLatin1Char('\n');
        }
    } else {
        appended = text;
    }
    if (appended.isEmpty()) {
        return;
    }
    logMessage_ += appended;
    emit logMessageChanged(appended);
}

void Document::postProgress(const HFSBuildProgress& progress) {
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pendingProgress_ = progress;
        // An event already on its way will pick up the newest value: reports of 10, 20 and 30
        // items before the main thread gets there give one signal, with 30.
        if (progressPosted_) {
            return;
        }
        progressPosted_ = true;
    }
    std::shared_ptr<Document> self = shared_from_this();
    QMetaObject::invokeMethod(
        this,
        [self] {
            {
                std::lock_guard<std::mutex> lock(self->pendingMutex_);
                self->progress_ = self->pendingProgress_;
                // Cleared under the same lock as the read, so a report that comes just afterwards
                // posts a new event and is not lost.
                self->progressPosted_ = false;
            }
            // Emitted after the lock is released, so slow slots do not hold up the build thread.
            emit self->progressChanged();
        },
        Qt::QueuedConnection);
}

void Document::setStage(BuildStage stage) {
    // Compared with the old stage, so this must precede the assignment. Failed straight from
    // Building is the build's own failure; from Checking, buildFailure_ stays empty, and
    // failureSummary, failedImageURL and buildFailed tell the two apart by that.
    if (stage == BuildStage::Failed && stage_ == BuildStage::Building) {
        QStringList lines = logMessage_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        buildFailure_ = lines.isEmpty() ? QString() : lines.last();
    }
    stage_ = stage;
    if (isFinished()) {
        // Released before the signal, so a slot that starts another build does not find its own
        // image still in use.
        releaseImage();
    }
    emit stageChanged();
}

}  // namespace hfs
