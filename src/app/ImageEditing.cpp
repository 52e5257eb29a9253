// The editing's frame: the writer's place per image, the bar below the tree,
// the jobs on the pool and what they say, Check Now and its band.
#include "app/ImageEditing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QThreadPool>
#include <QTreeView>
#include <QVBoxLayout>

#include <map>

#include "app/EditPanels.h"
#include "app/ExtractJob.h"
#include "app/RepairDialog.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Not owned here. While it is null, editingOf uses its own QtEditPanels.
EditPanels* gDefaultPanels = nullptr;

// The image files edited now, and who edits each: by device and inode
// (another name of the file, a link, is the same image), and by the path
// with its links resolved (a build that renames a new image over the file
// makes a new inode under the same path; an editor of it opens that path).
std::map<std::string, ImageEditing*>& writers() {
    // Made on first use and shared by all views. The pool jobs started below never touch it, so it
    // has no lock.
    static std::map<std::string, ImageEditing*> map;
    return map;
}

// Gives one key or two. For a link /a/x.img to /b/y.img they are "path /b/y.img" and "file
// <device>:<inode>". The prefixes keep the two kinds apart, and a file that cannot be read by stat
// has the path key alone.
std::vector<std::string> fileKeys(const std::filesystem::path& image) {
    std::error_code error;
    // weakly_canonical also accepts a path whose last parts do not exist yet. On any other error
    // the absolute path is only tidied, with its links left unresolved.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(image), error);
    if (error) resolved = std::filesystem::absolute(image).lexically_normal();
    std::vector<std::string> keys{"path " + resolved.string()};
    struct stat info {};
    if (::stat(image.c_str(), &info) == 0) keys.push_back("file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
    return keys;
}

QString text(const std::string& line) { return QString::fromStdString(line); }

const QColor kPassedColor(0x2e, 0x7d, 0x32);
const QColor kFailedColor(0xc6, 0x28, 0x28);
const QColor kUncheckedColor(0xb2, 0x6a, 0x00);

}  // namespace

// Reaches only the editings made afterwards; an existing one keeps the panels it was built with.
void ImageEditing::setDefaultPanels(EditPanels* panels) { gDefaultPanels = panels; }

// One editing per view: the first call makes it as a child of the view, which then owns it, and
// later calls find that child. The static panels outlive the call, as the editing keeps a pointer
// to them.
ImageEditing* ImageEditing::editingOf(ContentsView* view) {
    if (auto* existing = view->findChild<ImageEditing*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    static QtEditPanels qtPanels;
    return new ImageEditing(view, gDefaultPanels != nullptr ? gDefaultPanels : &qtPanels);
}

// The bar and the actions come first, since the connected slots and updateActions use their
// widgets without testing for null.
ImageEditing::ImageEditing(ContentsView* view, EditPanels* panels) : QObject(view), view_(view), panels_(panels) {
    makeBar();
    makeActions();
    VolumeContentsModel* model = view_->model();
    connect(model, &VolumeContentsModel::renameRequested, this, &ImageEditing::renameItem);
    connect(model, &VolumeContentsModel::moveRequested, this, &ImageEditing::moveItems);
    connect(model, &VolumeContentsModel::addRequested, this, &ImageEditing::addItems);
    // The selection decides which actions apply and also which volume's free space is shown.
    connect(view_->treeView()->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateActions();
        showFreeSpace();
    });
    connect(view_, &ContentsView::cleared, this, &ImageEditing::closeImage);
    // The model keeps this function, so it holds a QPointer and hands out an empty result once the
    // editing is gone.
    model->setDragOutProvider([self = QPointer<ImageEditing>(this)](const QModelIndexList& items) {
        return self ? self->prepareDragOut(items) : std::shared_ptr<DragOutFiles>();
    });
    updateActions();
}

// Does not wait for a running job. The job shares ownership of its flag, so setting it is enough,
// and the job's queued callbacks find their QPointer null and do nothing.
ImageEditing::~ImageEditing() {
    if (cancelFlag_) cancelFlag_->store(true);
    if (dragOut_.cancel) dragOut_.cancel->store(true);
    releaseWriter();
}

// True means the window must stay open for now. It is remembered in closing_, and editFinished or
// checkFinished later posts a new close, which comes through here again.
bool ImageEditing::holdsClose(QWidget* window) {
    if (busy_) {
        closing_ = window;
        cancel();
        return true;
    }
    // checkedForClose_ allows one check per round of changes. After a failed check the window
    // stays open, and the next close passes here instead of starting the same check again. A later
    // edit resets the flag.
    if (!hasUncheckedChanges() || !checksOnClose() || checkedForClose_ || image_.empty()) return false;
    closing_ = window;
    checkedForClose_ = true;
    checkNow();
    return true;
}

// On until the user turns it off, because a missing setting reads as true. The value is read anew
// at each close.
bool ImageEditing::checksOnClose() { return QSettings().value(kCheckOnCloseKey, true).toBool(); }
void ImageEditing::setChecksOnClose(bool on) { QSettings().setValue(kCheckOnCloseKey, on); }

void ImageEditing::makeBar() {
    bar_ = new QWidget(view_);
    auto* layout = new QVBoxLayout(bar_);
    layout->setContentsMargins(0, 0, 0, 0);
    band_ = new QFrame(bar_);
    // Without this the band would not paint the background colour that checkFinished puts in its
    // palette.
    band_->setAutoFillBackground(true);
    auto* bandLayout = new QHBoxLayout(band_);
    verdict_ = new QLabel(band_);
    verdict_->setWordWrap(true);
    verdict_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The stretch gives the text all spare width; the same is done for the message in the row
    // below.
    bandLayout->addWidget(verdict_, 1);
    band_->hide();
    auto* row = new QHBoxLayout;
    message_ = new QLabel(bar_);
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    progress_ = new QProgressBar(bar_);
    progress_->hide();
    cancelButton_ = new QPushButton(tr("Cancel"), bar_);
    cancelButton_->hide();
    connect(cancelButton_, &QPushButton::clicked, this, &ImageEditing::cancel);
    freeSpace_ = new QLabel(bar_);
    row->addWidget(message_, 1);
    row->addWidget(progress_);
    row->addWidget(cancelButton_);
    row->addWidget(freeSpace_);
    layout->addWidget(band_);
    layout->addLayout(row);
    view_->addFooter(bar_);
}

void ImageEditing::makeActions() {
    auto make = [this](const QString& label, const QKeySequence& key, void (ImageEditing::*slot)()) {
        auto* action = new QAction(label, this);
        if (!key.isEmpty()) action->setShortcut(key);
        // The shortcut fires only while the focus is in the widget the action was added to or in
        // one of its children, so several views in one window do not compete for the same key.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    newFolder_ = make(tr("&New Folder..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), &ImageEditing::newFolder);
    rename_ = make(tr("&Rename"), QKeySequence(Qt::Key_F2), &ImageEditing::renameSelection);
    delete_ = make(tr("&Delete..."), QKeySequence::Delete, &ImageEditing::deleteSelection);
    getInfo_ = make(tr("Get &Info"), QKeySequence(Qt::CTRL | Qt::Key_I), &ImageEditing::getInfo);
    bless_ = make(tr("&Bless System Folder"), {}, &ImageEditing::blessSelection);
    rebuildDesktop_ = make(tr("Rebuild &Desktop"), {}, &ImageEditing::rebuildDesktop);
    checkNow_ = make(tr("Check &Now"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K), &ImageEditing::checkNow);
    extractAll_ = make(tr("Extract &All..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), &ImageEditing::extractAll);
    cancel_ = make(tr("Cancel the Edit"), QKeySequence(Qt::Key_Escape), &ImageEditing::cancel);
    checkOnClose_ = new QAction(tr("Check When Closing After Changes"), this);
    checkOnClose_->setCheckable(true);
    // Set before the signal is connected, so that showing the stored value does not write it back.
    checkOnClose_->setChecked(checksOnClose());
    connect(checkOnClose_, &QAction::toggled, this, [](bool on) { setChecksOnClose(on); });
    QTreeView* tree = view_->treeView();
    // The tree's context menu is simply its list of actions, so the order of addActions below is
    // the order in the menu.
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    tree->addActions({separator, getInfo_, rename_, newFolder_, delete_, bless_});
    // The shortcuts work wherever the view has the focus.
    view_->addActions({newFolder_, rename_, delete_, getInfo_, checkNow_, extractAll_, cancel_});
    makeResizeAction();
}

// Derives every enabled state anew from image_, readOnly_, busy_ and the selection. Code that
// changes one of these has to call it afterwards.
void ImageEditing::updateActions() {
    const QModelIndexList items = view_->selectedItems();
    const ContentsEntry* first = items.isEmpty() ? nullptr : view_->model()->entryAt(items.front());
    const bool open = !image_.empty();
    const bool writes = open && !readOnly_ && !busy_;
    // Delete needs at least one item and no volume among them. An empty selection starts as false,
    // and a single volume or unknown index turns the whole selection down.
    bool onlyItems = !items.isEmpty();
    for (const QModelIndex& item : items) {
        const ContentsEntry* entry = view_->model()->entryAt(item);
        if (entry == nullptr || entry->isVolume) onlyItems = false;
    }
    newFolder_->setEnabled(writes);
    rename_->setEnabled(writes && items.size() == 1);
    delete_->setEnabled(writes && onlyItems);
    // Get Info only needs an open image and no running job, so it works on a read-only image too.
    getInfo_->setEnabled(open && !busy_ && items.size() == 1);
    bless_->setEnabled(writes && items.size() == 1 && first != nullptr && first->isFolder);
    rebuildDesktop_->setEnabled(writes);
    checkNow_->setEnabled(open && !busy_);
    // An MFS floppy's files come out too, through the library's HFS copy of
    // it (extract/MFSExtractor.h), as an HFS volume's do.
    extractAll_->setEnabled(open && !busy_);
    view_->extractAction()->setEnabled(true);
    extractAll_->setToolTip(tr("Extract everything on the image, in the format chosen beside the filter"));
    view_->extractAction()->setToolTip(QString());
    // On while the view is read-only too: the refusal says why in the bar.
    resize_->setEnabled(open && !busy_);
    // Off while nothing runs, so Escape is not taken from the rest of the window.
    cancel_->setEnabled(busy_);
}

// All keys are tested before any is entered, so a refusal leaves the map as it was. Keys already
// held by this editing do not stand in its way.
bool ImageEditing::claimWriter(const std::filesystem::path& image) {
    const std::vector<std::string> keys = fileKeys(image);
    auto& map = writers();
    for (const std::string& key : keys)
        if (auto it = map.find(key); it != map.end() && it->second != this) return false;
    for (const std::string& key : keys) map[key] = this;
    // Kept as claimed, since the file may have another inode by the time of release and fresh keys
    // would then miss the old entry.
    writerKeys_ = keys;
    return true;
}

// Builds the keys anew from image_, so it also notices a writer of a file that has since replaced
// the one opened here.
bool ImageEditing::anotherViewWrites() const {
    const auto& map = writers();
    for (const std::string& key : fileKeys(image_))
        if (auto it = map.find(key); it != map.end() && it->second != this) return true;
    return false;
}

// Removes only entries that still name this editing. A second call finds no keys and does nothing,
// so it can be called from any state.
void ImageEditing::releaseWriter() {
    auto& map = writers();
    for (const std::string& key : writerKeys_)
        if (auto it = map.find(key); it != map.end() && it->second == this) map.erase(it);
    writerKeys_.clear();
}

// Returns whether the view could show the image, not whether it can be edited. The first obstacle
// found below makes the view read-only and is the sentence the bar shows.
bool ImageEditing::openImage(const std::filesystem::path& image, bool readOnly) {
    closeImage();
    ++generation_;
    // Comes before isMFS, which asks the model about the image just read. image_ is set only
    // afterwards: if the view emits cleared while loading, closeImage runs and would empty it.
    const bool shown = view_->showImage(image);
    image_ = image;
    readOnlyReason_.clear();
    readOnlyByChoice_ = readOnly;
    if (view_->model()->isMFS()) {
        // MFS is read here, never written: an HFS copy of it is what a build makes.
        readOnlyReason_ = text(QWLocalizedText("APP_READ_ONLY_MFS %@", image.filename().string()));
    } else if (readOnly) {
        readOnlyReason_ = text(QWLocalizedText("APP_READ_ONLY_CHOSEN"));
    } else if (::access(image.c_str(), W_OK) != 0) {
        readOnlyReason_ = text(QWLocalizedText("APP_READ_ONLY_FILE %@", image.filename().string()));
    } else if (!claimWriter(image)) {
        readOnlyReason_ = text(QWLocalizedText("APP_READ_ONLY_OTHER_WINDOW %@", image.filename().string()));
    } else if (!shown) {
        // Reached with the writer's place already claimed, because the claim is tried in the
        // condition before. The release below gives it back.
        readOnlyReason_ = view_->summary();
    }
    // The reason doubles as the state: an empty one means the image can be written.
    readOnly_ = !readOnlyReason_.isEmpty();
    if (readOnly_) releaseWriter();
    view_->model()->setEditable(!readOnly_);
    // Items can still be dragged out of a read-only image, but nothing can be dropped on it.
    view_->treeView()->setDragDropMode(readOnly_ ? QAbstractItemView::DragOnly : QAbstractItemView::DragDrop);
    view_->treeView()->setDefaultDropAction(Qt::MoveAction);
    say(readOnly_ ? readOnlyReason_ : QString(), false);
    showFreeSpace();
    updateActions();
    return shown;
}

// Returns to the state without an image, where readOnly_ is true so that startEdit refuses. busy_
// is not touched: a job that was running clears it when its end is reported.
void ImageEditing::closeImage() {
    if (cancelFlag_) cancelFlag_->store(true);
    dropDragOut();
    releaseWriter();
    image_.clear();
    readOnly_ = true;
    uncheckedChanges_ = false;
    checkedForClose_ = false;
    closing_.clear();
    view_->model()->setEditable(false);
    band_->hide();
    say(QString(), false);
    freeSpace_->clear();
    updateActions();
}

// The colour is set each time, for plain lines too, as the label would otherwise keep the red of
// an earlier failure.
void ImageEditing::say(const QString& line, bool isFailure) {
    message_->setText(line);
    QPalette palette = message_->palette();
    palette.setColor(QPalette::WindowText, isFailure ? kFailedColor : view_->palette().color(QPalette::WindowText));
    message_->setPalette(palette);
}

// Uses the volume of the first selected item, or the first volume when nothing is selected.
// Without facts for it the label is blank.
void ImageEditing::showFreeSpace() {
    VolumeContentsModel* model = view_->model();
    const QModelIndexList items = view_->selectedItems();
    const QModelIndex volume = items.isEmpty() ? model->index(0, 0) : model->volumeIndex(items.front());
    const ContentsVolumeFacts* facts = model->volumeFacts(volume);
    freeSpace_->setText(facts == nullptr ? QString()
                                         : text(QWLocalizedText("APP_FREE_SPACE %@ %@", byteCountText(facts->freeBytes).toStdString(),
                                                                byteCountText(facts->size).toStdString())));
}

// The volume is given by its row, not its name, so two volumes of the same name stay distinct.
// With the folder "Games" on the first volume and the name "Saves" the result is "0", "Games",
// "Saves".
QStringList ImageEditing::placeOf(const QModelIndex& item, const QString& name) const {
    QStringList place = view_->model()->namesBelowVolume(item);
    place.prepend(QString::number(view_->model()->volumeIndex(item).row()));
    if (!name.isEmpty()) place << name;
    return place;
}

// Does nothing, without a message, while a job runs or the image is read-only. Otherwise it marks
// the view busy, runs the steps on the pool and has editFinished called on the main thread with
// the outcome. `select` is what the reload selects after success.
void ImageEditing::startEdit(const QString& what, const QModelIndex& item, EditSteps steps, std::vector<QStringList> select) {
    if (busy_ || readOnly_ || image_.empty()) return;
    const ContentsVolumeFacts* facts = view_->model()->volumeFacts(view_->model()->volumeIndex(item));
    EditJobRequest request;
    request.target.image = image_;
    request.target.volumeOffset = facts != nullptr ? facts->offset : 0;
    request.target.nameEncoding = view_->nameEncodingName();
    request.steps = std::move(steps);
    // A new flag for each job, so an earlier cancel cannot stop this one. The request shares it
    // and keeps it alive.
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    request.cancelFlag = cancelFlag_;
    QPointer<ImageEditing> self(this);
    auto hook = progressHook_;
    // Called by the job, so it must not touch a widget. The hook is called directly from there,
    // while the bar is updated by a call queued to the main thread.
    request.progress = [self, hook](const HFSEditProgress& progress) {
        if (hook) hook(progress);
        QMetaObject::invokeMethod(qApp, [self, progress] {
            // Tested when the queued call runs, since the editing may be gone by then or the edit
            // may already have ended.
            if (!self || !self->busy_) return;
            // Bytes when the edit knows their total, else items: 3 of 12 items without bytes set
            // the bar to 250 of 1000.
            const uint64_t done = progress.bytesTotal > 0 ? progress.bytesDone : progress.itemsDone;
            const uint64_t total = progress.bytesTotal > 0 ? progress.bytesTotal : progress.itemsTotal;
            // Byte counts may not fit the bar's int range, so it runs in thousandths:
            // 3,000,000,000 of 4,000,000,000 bytes give 750. A range of 0 to 0 shows a bar that
            // moves without a value.
            self->progress_->setRange(0, total > 0 ? 1000 : 0);
            if (total > 0) self->progress_->setValue(static_cast<int>(std::min<uint64_t>(1000, done * 1000 / total)));
            if (progress.itemsTotal > 0)
                self->say(text(QWLocalizedText("APP_EDIT_PROGRESS %@ %@ %@ %@ %@", self->runningWhat_.toStdString(),
                                               progress.itemsDone, progress.itemsTotal,
                                               byteCountText(progress.bytesDone).toStdString(),
                                               byteCountText(progress.bytesTotal).toStdString())), false);
        }, Qt::QueuedConnection);
    };
    // The edit changes the image under a drag out's extraction, whose files are then of the old image.
    dropDragOut();
    ++generation_;
    busy_ = true;
    runningWhat_ = what;
    // The last verdict was on the image as it stood before this edit.
    band_->hide();
    // The tree reads the image as folders open; not while the edit writes it.
    view_->treeView()->setEnabled(false);
    say(text(QWLocalizedText("APP_EDIT_RUNNING %@", what.toStdString())), false);
    progress_->setRange(0, 0);
    progress_->show();
    cancelButton_->show();
    updateActions();
    QThreadPool::globalInstance()->start([self, request, what, select = std::move(select)] {
        EditOutcome outcome = runEditJob(request);
        QMetaObject::invokeMethod(qApp, [self, what, outcome, select] {
            if (self) self->editFinished(what, outcome, select);
        }, Qt::QueuedConnection);
    });
}

// Runs on the main thread. Only a finished edit reloads the view and counts as an unchecked
// change; a cancelled or failed one just changes the line in the bar.
void ImageEditing::editFinished(const QString& what, const EditOutcome& outcome, const std::vector<QStringList>& select) {
    busy_ = false;
    view_->treeView()->setEnabled(true);
    // Disabling the tree took the focus from it, and the shortcuts work only with the focus inside
    // the view.
    if (view_->isVisible()) view_->treeView()->setFocus();
    cancelFlag_.reset();
    progress_->hide();
    cancelButton_->hide();
    if (outcome.result == EditResult::Done) {
        uncheckedChanges_ = true;
        // The image differs from the one last checked, so the next close may start a check again.
        checkedForClose_ = false;
        view_->reload(select);
        QString line = text(QWLocalizedText("APP_EDIT_DONE %@", what.toStdString()));
        for (const QString& note : outcome.notes) line += QLatin1Char(' ') + note;
        say(line, false);
        if (!outcome.unknownApplications.isEmpty() && !toldOfDesktop_) {
            // Set before the note is shown, so the note appears once per editing even if another
            // edit ends while it is open.
            toldOfDesktop_ = true;
            panels_->presentNote(view_->window(), text(QWLocalizedText("APP_DESKTOP_NOTE %@",
                                                                       outcome.unknownApplications.join(", ").toStdString())));
        }
    } else if (outcome.result == EditResult::Cancelled) {
        say(text(QWLocalizedText("APP_EDIT_CANCELLED %@", what.toStdString())), false);
    } else {
        say(text(QWLocalizedText("APP_EDIT_FAILED %@ %@", what.toStdString(), outcome.message.toStdString())), true);
    }
    showFreeSpace();
    updateActions();
    // Sent once busy_ is cleared and the actions are up to date, so a receiver can start the next
    // edit at once.
    emit editEnded(outcome.result);
    // Queued, so the window does not close inside this call. The close goes through holdsClose
    // again, which may now start the check.
    if (closing_) QMetaObject::invokeMethod(closing_.data(), &QWidget::close, Qt::QueuedConnection);
}

// Only raises the flag. The job stops when it next looks at it, and busy_ stays set until the end
// is reported. Without a job there is no flag and nothing happens.
void ImageEditing::cancel() {
    if (cancelFlag_) cancelFlag_->store(true);
}

// Works on a read-only image too. The tree stays enabled, unlike during an edit, and the bar moves
// without a value since the check reports no progress here.
void ImageEditing::checkNow() {
    if (busy_ || image_.empty()) return;
    busy_ = true;
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    HFSImageCheckOptions options;
    options.checker = checkerForJob(findChecker_);
    options.cancelFlag = cancelFlag_;
    say(text(QWLocalizedText("APP_CHECK_RUNNING %@", image_.filename().string())), false);
    progress_->setRange(0, 0);
    progress_->show();
    updateActions();
    QPointer<ImageEditing> self(this);
    // The job gets a copy, because image_ changes if another image is opened in the view
    // meanwhile.
    const std::filesystem::path image = image_;
    QThreadPool::globalInstance()->start([self, image, options] {
        HFSImageCheckReport report = HFSCheckImageFile(image, options);
        QMetaObject::invokeMethod(qApp, [self, report] {
            if (self) self->checkFinished(report);
        }, Qt::QueuedConnection);
    });
}

// Shares busy_ and the progress bar with edits and checks, so only one of the three starts at a
// time. The folder is asked for first, and dismissing that question leaves everything unchanged.
void ImageEditing::extractAll() {
    if (busy_ || image_.empty()) return;
    std::optional<std::filesystem::path> folder = panels_->askFolder(view_->window(), tr("Extract All Into"));
    if (!folder) return;
    VolumeContentsModel* model = view_->model();
    QStringList paths;
    // Takes the names directly below each volume, giving paths such as "Disk:Games". An image with
    // no items at all ends the call before the view is marked busy.
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString volume = model->index(row, 0).data().toString();
        for (const QString& name : model->childNames(model->index(row, 0))) paths << volume + QLatin1Char(':') + name;
    }
    if (paths.isEmpty()) return;
    busy_ = true;
    // Cancel the Edit (Escape) stops it at the next piece of a fork; the bar
    // counts the bytes written against those the volume's catalog (or the
    // floppy's directory) says the files hold.
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    say(text(QWLocalizedText("APP_EXTRACT_ALL_RUNNING %@", homeRelativePath(*folder).toStdString())), false);
    progress_->setRange(0, 0);
    progress_->show();
    updateActions();
    QPointer<ImageEditing> self(this);
    ExtractControl control;
    control.cancelFlag = cancelFlag_.get();
    control.progress = [self](const ExtractProgress& progress) {
        QMetaObject::invokeMethod(qApp, [self, progress] {
            // A total of zero is skipped, as the division below needs one. The bar then keeps
            // moving without a value.
            if (!self || !self->busy_ || progress.bytesTotal == 0) return;
            self->progress_->setRange(0, 1000);
            self->progress_->setValue(static_cast<int>(std::min<uint64_t>(1000, progress.bytesDone * 1000 / progress.bytesTotal)));
        }, Qt::QueuedConnection);
    };
    // The job holds the flag: a window closed under it does not take it away.
    QThreadPool::globalInstance()->start([self, image = image_, paths, folder = *folder, encoding = view_->nameEncodingName(),
                                          convention = view_->extractConvention(), control, flag = cancelFlag_] {
        ExtractOutcome outcome = extractPathsOfImage(image, paths, folder, encoding, convention, control);
        QMetaObject::invokeMethod(qApp, [self, outcome] {
            // With the view gone there is nobody to tell, but the extraction has already run to
            // its end or its cancel.
            if (!self) return;
            self->busy_ = false;
            self->cancelFlag_.reset();
            self->progress_->hide();
            self->say(outcome.message, !outcome.succeeded);
            self->updateActions();
            emit self->extractionEnded(outcome.succeeded);
        }, Qt::QueuedConnection);
    });
}

// Runs on the main thread. It turns the report into the coloured band, offers a repair if one is
// due, and then settles a close that was waiting for the check.
void ImageEditing::checkFinished(const HFSImageCheckReport& report) {
    busy_ = false;
    cancelFlag_.reset();
    progress_->hide();
    lastCheck_ = report.outcome;
    QString verdict, detail;
    QColor color;
    switch (report.outcome) {
    case HFSImageCheckOutcome::passed:
        // Only a pass clears this. After a failure or a check that did not take place, the changes
        // still count as unchecked.
        uncheckedChanges_ = false;
        verdict = tr("Passed");
        detail = text(QWLocalizedText("APP_CHECK_PASSED"));
        color = kPassedColor;
        break;
    case HFSImageCheckOutcome::failed: {
        verdict = tr("Failed");
        QStringList findings;
        for (const HFSVolumeCheck& volume : report.volumes)
            for (const std::string& finding : volume.findings) findings << QString::fromStdString(finding);
        detail = text(QWLocalizedText("APP_CHECK_FAILED %@", countText(findings.size(), "finding", "findings").toStdString()));
        // The count above covers all findings, but at most eight are listed: with 11 findings the
        // band says 11 and shows the first 8.
        if (!findings.isEmpty()) detail += QLatin1Char('\n') + findings.mid(0, 8).join(QLatin1Char('\n'));
        color = kFailedColor;
        break;
    }
    case HFSImageCheckOutcome::notChecked:
        verdict = tr("Not checked");
        // The reason is taken from the first volume alone; a report without volumes leaves the
        // detail blank.
        detail = report.volumes.empty() ? QString() : QString::fromStdString(HFSNotCheckedText(report.volumes.front()));
        color = kUncheckedColor;
        break;
    }
    QPalette palette = band_->palette();
    palette.setColor(QPalette::Window, color);
    palette.setColor(QPalette::WindowText, Qt::white);
    band_->setPalette(palette);
    verdict_->setPalette(palette);
    // Escaping comes before the line breaks go in, or the <br> tags would be shown as text. Both
    // texts are passed in one arg call, so a "%1" or "%2" inside a finding is not replaced.
    verdict_->setText(QStringLiteral("<b>%1</b><br>%2").arg(verdict.toHtmlEscaped(),
                                                           detail.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
    band_->show();
    // An empty path means there is nothing to repair, so a pass or an unchecked image passes one.
    RepairDialog::updateOffer(view_, report.outcome == HFSImageCheckOutcome::failed ? image_ : std::filesystem::path());
    say(QString(), false);
    updateActions();
    emit checkEnded(report.outcome);
    // Taken and cleared first, so this check answers for one close request only. A failure leaves
    // the window open with the findings in view, while a pass or an image that could not be
    // checked lets it close.
    QPointer<QWidget> closing = closing_;
    closing_.clear();
    if (closing && report.outcome != HFSImageCheckOutcome::failed)
        QMetaObject::invokeMethod(closing.data(), &QWidget::close, Qt::QueuedConnection);
}

}  // namespace hfs
