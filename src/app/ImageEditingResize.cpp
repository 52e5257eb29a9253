// File > Resize... of an image window: the image's volume copied into one of
// the size asked (generator/HFSVolumeResize.h), every item keeping its
// catalog ID, checked, and renamed over the image, on the global pool.
//
// Only the window that is the image's writer resizes it: it keeps its writer
// place (no other window of the app starts an edit meanwhile), and the
// resize takes the editor's exclusive lock (edit/HFSEditLock.h) for its
// length, as the command line does, so that no other program edits it
// either. The window's own edits take that lock per edit only, so none is
// held here. The rename makes a new file under the image's path: the
// window's writer place follows it, and the contents are read again.
#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QTreeView>

#include <cstring>

#include "app/EditPanels.h"
#include "app/ImageEditing.h"
#include "app/ResizeDialog.h"
#include "app/VolumeContents.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditLock.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSVolumeResize.h"

namespace hfs {
namespace {

struct ResizeOutcome {
    bool succeeded = false;
    bool cancelled = false;
    QString message;  // why it failed, in the app's units
};

// The whole resize, run on a pool thread: the editor's lock, then the copy,
// its check and the rename. Never throws.
ResizeOutcome runResizeJob(HFSResizeRequest request, const std::optional<HFSCheckerChoice>& checker) {
    ResizeOutcome outcome;
    Error error;
    auto failed = [&] {
        outcome.cancelled = request.cancelFlag && request.cancelFlag->load();
        outcome.message = inAppUnits(QString::fromStdString(QWErrorText(error)));
        return outcome;
    };
    bool rolledBack = false;
    if (!HFSEditJournal::recoverImage(request.image, &rolledBack, &error)) return failed();
    const int fd = ::open(request.image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QWGenerateError(&error, NSPOSIXErrorDomain, errno, "%@: %@", request.image.string(), std::strerror(errno));
        return failed();
    }
    if (!HFSEditLock::lockImage(fd, request.image, HFSEditLockKind::Exclusive, &error) ||
        !HFSEditLock::refuseAttachedImage(request.image, &error)) {
        ::close(fd);
        return failed();
    }
    request.checkBeforeReplacing = [&](const std::filesystem::path& volume) {
        HFSImageCheckOptions options;
        options.checker = checker;
        options.cancelFlag = request.cancelFlag;
        return HFSCheckImageFile(volume, options).outcome;
    };
    bool resized = false;
    try {
        resized = HFSResizeImage(request, &error);
    } catch (const std::exception& exception) {
        error = Error{std::string(QWErrorDomain), QWGenericErrorCode, exception.what()};
    }
    ::close(fd);
    if (!resized) return failed();
    outcome.succeeded = true;
    return outcome;
}

}  // namespace

void ImageEditing::makeResizeAction() {
    resize_ = new QAction(QString::fromStdString(QWLocalizedText("APP_MENU_RESIZE")), this);
    resize_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(resize_, &QAction::triggered, this, &ImageEditing::resizeImage);
}

void ImageEditing::resizeImage() {
    if (busy_ || image_.empty()) return;
    const std::string name = image_.filename().string();
    if (readOnly_) {
        // The writer's place belongs to another window: it must give the image up first.
        say(QString::fromStdString(anotherViewWrites()
                                       ? QWLocalizedText("APP_RESIZE_OTHER_WINDOW %@", name)
                                       : QWLocalizedText("APP_RESIZE_READ_ONLY %@ %@", name, readOnlyReason_.toStdString())),
            true);
        return;
    }
    const HFSImageLayout layout = HFSImageLayoutOfFile(image_);
    const bool isDiskCopy = !layout.volumes.empty() && layout.volumes.front().isDiskCopy;
    std::error_code ec;
    const uint64_t length = std::filesystem::file_size(image_, ec);
    // Of several volumes, the one of the selection (the first when nothing is selected).
    const QModelIndexList items = view_->selectedItems();
    VolumeContentsModel* model = view_->model();
    const QModelIndex volume = items.isEmpty() ? model->index(0, 0) : model->volumeIndex(items.front());
    const ContentsVolumeFacts* facts = model->volumeFacts(volume);
    ResizeDialog dialog(QString::fromStdString(name), ec ? 0 : length, facts != nullptr ? facts->freeBytes : 0,
                        isDiskCopy, view_->window());
    if (!panels_->runResize(dialog)) return;
    std::optional<ResizeChoice> choice = dialog.choice();
    if (!choice) return;
    if (layout.volumes.size() > 1 && facts != nullptr) {
        choice->partition = std::to_string(HFSPartitionMapEntryOfVolume(image_, facts->offset));
    }
    startResize(*choice);
}

void ImageEditing::startResize(const ResizeChoice& choice) {
    HFSResizeRequest request;
    request.image = image_;
    request.size = choice.size;
    request.freeSpaceBytes = choice.freeBytes;
    request.partition = choice.partition;
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    request.cancelFlag = cancelFlag_;
    QPointer<ImageEditing> self(this);
    request.progress = [self](const HFSBuildProgress& progress) {
        QMetaObject::invokeMethod(qApp, [self, progress] {
            if (!self || !self->busy_ || progress.bytesTotal == 0) return;
            self->progress_->setRange(0, 1000);
            self->progress_->setValue(static_cast<int>(std::min<uint64_t>(1000, progress.bytesDone * 1000 / progress.bytesTotal)));
            self->say(QString::fromStdString(QWLocalizedText("APP_EDIT_PROGRESS %@ %@ %@ %@ %@", self->runningWhat_.toStdString(),
                                                             progress.itemsDone, progress.itemsTotal,
                                                             byteCountText(progress.bytesDone).toStdString(),
                                                             byteCountText(progress.bytesTotal).toStdString())),
                      false);
        }, Qt::QueuedConnection);
    };
    busy_ = true;
    runningWhat_ = QString::fromStdString(QWLocalizedText("APP_RESIZE_WHAT %@", image_.filename().string()));
    band_->hide();
    view_->treeView()->setEnabled(false);
    say(QString::fromStdString(QWLocalizedText("APP_EDIT_RUNNING %@", runningWhat_.toStdString())), false);
    progress_->setRange(0, 0);
    progress_->show();
    cancelButton_->show();
    updateActions();
    const std::optional<HFSCheckerChoice> checker = checkerForJob(findChecker_);
    QThreadPool::globalInstance()->start([self, request, checker] {
        const ResizeOutcome outcome = runResizeJob(request, checker);
        QMetaObject::invokeMethod(qApp, [self, outcome] {
            if (self) self->resizeFinished(outcome.succeeded, outcome.cancelled, outcome.message);
        }, Qt::QueuedConnection);
    });
}

void ImageEditing::resizeFinished(bool succeeded, bool cancelled, const QString& message) {
    busy_ = false;
    cancelFlag_.reset();
    progress_->hide();
    cancelButton_->hide();
    view_->treeView()->setEnabled(true);
    const std::string name = image_.filename().string();
    if (succeeded) {
        // The rename made a new file under the path: the writer's place follows it.
        releaseWriter();
        (void)claimWriter(image_);
        view_->reload();
        std::error_code ec;
        const uint64_t length = std::filesystem::file_size(image_, ec);
        const ContentsVolumeFacts* facts = view_->model()->volumeFacts(view_->model()->index(0, 0));
        say(QString::fromStdString(QWLocalizedText("APP_RESIZE_DONE %@ %@ %@", name, appByteCountText(length).toStdString(),
                                                   appByteCountText(facts != nullptr ? facts->freeBytes : 0).toStdString())),
            false);
    } else if (cancelled) {
        say(QString::fromStdString(QWLocalizedText("APP_EDIT_CANCELLED %@", runningWhat_.toStdString())), false);
    } else {
        say(QString::fromStdString(QWLocalizedText("APP_RESIZE_FAILED %@ %@", name, message.toStdString())), true);
    }
    if (view_->isVisible()) view_->treeView()->setFocus();
    showFreeSpace();
    updateActions();
    emit resizeEnded(succeeded);
    if (closing_) QMetaObject::invokeMethod(closing_.data(), &QWidget::close, Qt::QueuedConnection);
}

}  // namespace hfs
