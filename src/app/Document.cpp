#include "app/Document.h"

#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "app/Panels.h"
#include "support/HostPaths.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Builds mostly wait for the disk; two documents must be able to build at
// once even on a machine with a single core.
void ensureBuildThreads() {
    QThreadPool* pool = QThreadPool::globalInstance();
    if (pool->maxThreadCount() < 4) {
        pool->setMaxThreadCount(4);
    }
}

std::filesystem::path comparablePath(const std::filesystem::path& path) {
    std::error_code ec;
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

std::shared_ptr<Document> Document::document(Panels& panels, CheckerFinder findChecker, BuildSettings settings) {
    // The last owner may be a pool thread; the object itself belongs to the
    // main thread, so it is deleted there.
    return std::shared_ptr<Document>(new Document(panels, std::move(findChecker), settings),
                                     [](Document* document) { document->deleteLater(); });
}

Document::Document(Panels& panels, CheckerFinder findChecker, BuildSettings settings)
    : panels_(panels), findChecker_(std::move(findChecker)), settings_(settings) {}

Document::~Document() { releaseImage(); }

void Document::releaseImage() {
    if (!imageKey_.empty()) {
        imagesInUse().erase(imageKey_);
        imageKey_.clear();
    }
}

bool Document::isFinished() const {
    return stage_ == BuildStage::Passed || stage_ == BuildStage::Failed || stage_ == BuildStage::Unchecked;
}

bool Document::readFromURL(const std::filesystem::path& url, const QString& /*typeName*/, Error* error) {
    std::optional<std::filesystem::path> chosen = panels_.runSavePanel(nullptr, presetImageName(url),
                                                                       url.lexically_normal().parent_path());
    if (!chosen) {
        QWGenerateError(error, NSCocoaErrorDomain, NSUserCancelledError, "");
        return false;
    }
    if (imagePlacementForSource(*chosen, url) != ImagePlacement::Elsewhere) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_INSIDE_SOURCE");
        return false;
    }
    if (imagesInUse().count(comparablePath(*chosen)) != 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_IN_USE");
        return false;
    }
    sourceURL_ = url;
    imageURL_ = *chosen;
    imageKey_ = comparablePath(imageURL_);
    imagesInUse().insert(imageKey_);
    appendLine(QString::fromStdString(QWLocalizedText("CREATING_IMAGE")));

    BuildJobRequest request{imageURL_, sourceURL_, findChecker_, settings_};
    BuildJobSink sink = makeSink();
    ensureBuildThreads();
    // The sink holds the document, so the job keeps it alive until it ends.
    QThreadPool::globalInstance()->start([request = std::move(request), sink = std::move(sink)] {
        runBuildJob(request, sink);
    });
    return true;
}

BuildJobSink Document::makeSink() {
    std::shared_ptr<Document> self = shared_from_this();
    BuildJobSink sink;
    sink.appendLog = [self](const QString& text) { self->appendLog(text); };
    sink.appendLine = [self](const QString& text) { self->appendLine(text); };
    sink.progress = [self](const HFSBuildProgress& progress) { self->postProgress(progress); };
    sink.stage = [self](BuildStage stage) {
        QMetaObject::invokeMethod(self.get(), [self, stage] { self->setStage(stage); }, Qt::QueuedConnection);
    };
    return sink;
}

void Document::appendLog(const QString& text) {
    std::shared_ptr<Document> self = shared_from_this();
    QMetaObject::invokeMethod(this, [self, text] { self->appendOnMainThread(text, false); }, Qt::QueuedConnection);
}

void Document::appendLine(const QString& text) {
    std::shared_ptr<Document> self = shared_from_this();
    QMetaObject::invokeMethod(this, [self, text] { self->appendOnMainThread(text, true); }, Qt::QueuedConnection);
}

void Document::appendOnMainThread(const QString& text, bool ownLine) {
    QString appended;
    if (ownLine) {
        // A message starts a line even after checker output without a final line break.
        if (!logMessage_.isEmpty() && !logMessage_.endsWith(QLatin1Char('\n'))) {
            appended += QLatin1Char('\n');
        }
        appended += text;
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
                self->progressPosted_ = false;
            }
            emit self->progressChanged();
        },
        Qt::QueuedConnection);
}

void Document::setStage(BuildStage stage) {
    stage_ = stage;
    if (isFinished()) {
        releaseImage();
    }
    emit stageChanged();
}

}  // namespace hfs
