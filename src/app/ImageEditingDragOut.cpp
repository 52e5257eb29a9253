// Dragging items out of the image window into a file manager. Qt asks the
// drag's data for its text/uri-list when the drop happens (on X11 and Wayland
// the target asks for the selection then, and copies the files it names at
// once), and wants the answer synchronously; Qt has no promise of files to
// come (no XDS). So the files must be complete before a target can see them:
// the extraction of the dragged items starts with the drag, on the pool as
// Extract All's does (ExtractJob.h), with its progress in the bar, and the
// drag's data names the files only once every one is written. A target that
// asks sooner is given none, and the bar says to drag again; the next drag of
// the same items hands over the files at once. A move within the tree never
// asks for the files, and an edit gives the extraction up.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QThreadPool>

#include "app/BuildJob.h"
#include "app/ImageEditing.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

QString text(const std::string& line) { return QString::fromStdString(line); }

// What a finished extraction made, as a file manager takes it: every item
// written into the folders made (one per volume), sidecars included.
QList<QUrl> urlsOfOutcome(const ExtractOutcome& outcome) {
    QList<QUrl> urls;
    for (const std::filesystem::path& destination : outcome.destinations) {
        const QDir made(QString::fromStdString(destination.string()));
        for (const QFileInfo& entry : made.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
            urls << QUrl::fromLocalFile(entry.absoluteFilePath());
    }
    return urls;
}

}  // namespace

std::shared_ptr<DragOutFiles> ImageEditing::prepareDragOut(const QModelIndexList& items) {
    if (image_.empty() || items.isEmpty()) return nullptr;
    QStringList paths;
    for (const QModelIndex& item : items) paths << view_->model()->hfsPath(item);
    const std::string encoding = view_->nameEncodingName(), convention = view_->extractConvention();
    // The same items of the image as it is now: their files, made or being made.
    if (dragOut_.files && !dragOut_.failed && dragOut_.generation == generation_ && dragOut_.paths == paths &&
        dragOut_.encoding == encoding && dragOut_.convention == convention)
        return dragOut_.files;
    dropDragOut();
    auto folder = std::make_shared<QTemporaryDir>();
    if (!folder->isValid()) {
        say(text(QWLocalizedText("APP_DRAG_FAILED %@", folder->errorString().toStdString())), true);
        return nullptr;
    }
    dragOut_.serial = ++dragSerial_;
    dragOut_.generation = generation_;
    dragOut_.paths = paths;
    dragOut_.encoding = encoding;
    dragOut_.convention = convention;
    dragOut_.folder = folder;
    dragOut_.cancel = std::make_shared<std::atomic<bool>>(false);
    dragOut_.files = std::make_shared<DragOutFiles>();
    dragOut_.running = true;
    const uint64_t serial = dragOut_.serial;
    QPointer<ImageEditing> self(this);
    dragOut_.files->askedEarly = [self, serial] {
        if (!self || self->dragOut_.serial != serial || self->dragOut_.toldNotReady) return;
        self->dragOut_.toldNotReady = true;
        self->say(text(QWLocalizedText("APP_DRAG_NOT_READY %@", countText(self->dragOut_.paths.size(), "item", "items").toStdString())),
                  false);
    };
    if (!busy_) {
        progress_->setRange(0, 0);
        progress_->show();
    }
    ExtractControl control;
    control.cancelFlag = dragOut_.cancel.get();
    auto hook = dragOutHook_;
    control.progress = [self, serial, hook](const ExtractProgress& progress) {
        QMetaObject::invokeMethod(qApp, [self, serial, progress] {
            if (self) self->dragOutProgressed(serial, progress);
        }, Qt::QueuedConnection);
        if (hook) hook(progress);
    };
    // The job holds the folder and the flag: a window closed under it takes neither away.
    QThreadPool::globalInstance()->start([self, serial, image = image_, paths, folder, cancel = dragOut_.cancel, encoding,
                                          convention, control] {
        const ExtractOutcome outcome =
            extractPathsOfImage(image, paths, std::filesystem::path(folder->path().toStdString()), encoding, convention, control);
        QMetaObject::invokeMethod(qApp, [self, serial, outcome] {
            if (self) self->dragOutFinished(serial, outcome);
        }, Qt::QueuedConnection);
    });
    return dragOut_.files;
}

void ImageEditing::dragOutProgressed(uint64_t serial, const ExtractProgress& progress) {
    if (dragOut_.serial != serial || !dragOut_.running || busy_) return;
    progress_->setRange(0, progress.bytesTotal > 0 ? 1000 : 0);
    if (progress.bytesTotal > 0)
        progress_->setValue(static_cast<int>(std::min<uint64_t>(1000, progress.bytesDone * 1000 / progress.bytesTotal)));
    if (dragOut_.toldNotReady) return;  // that sentence stays until the end
    say(text(QWLocalizedText("APP_DRAG_PREPARING %@ %@ %@", countText(dragOut_.paths.size(), "item", "items").toStdString(),
                             byteCountText(progress.bytesDone).toStdString(),
                             byteCountText(progress.bytesTotal).toStdString())),
        false);
}

void ImageEditing::dragOutFinished(uint64_t serial, const ExtractOutcome& outcome) {
    // A drag given up (a newer drag, an edit, the window closing) says nothing.
    if (dragOut_.serial != serial || !dragOut_.running) return;
    dragOut_.running = false;
    if (!busy_) progress_->hide();
    if (!outcome.succeeded) {
        dragOut_.failed = true;
        say(text(QWLocalizedText("APP_DRAG_FAILED %@", outcome.message.toStdString())), true);
        emit dragOutEnded(false);
        return;
    }
    dragOut_.files->urls = urlsOfOutcome(outcome);
    dragOut_.files->ready = true;
    if (!busy_) {
        // A target that asked too early: the next drag hands these over at once.
        say(dragOut_.toldNotReady
                ? text(QWLocalizedText("APP_DRAG_READY %@", countText(dragOut_.paths.size(), "item", "items").toStdString()))
                : readOnly_ ? readOnlyReason_ : QString(),
            false);
    }
    emit dragOutEnded(true);
}

void ImageEditing::dropDragOut() {
    if (dragOut_.cancel) dragOut_.cancel->store(true);
    if (dragOut_.running && !busy_) progress_->hide();
    // A drag still under way hands over nothing from here on: its folder goes.
    if (dragOut_.files) {
        dragOut_.files->askedEarly = nullptr;
        dragOut_.files->ready = false;
        dragOut_.files->urls.clear();
    }
    dragOut_ = DragOut{};
}

}  // namespace hfs
