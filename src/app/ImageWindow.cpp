#include "app/ImageWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/AppSettings.h"
#include "app/ImageEditing.h"
#include "app/VolumeContents.h"

namespace hfs {

ImageWindow::ImageWindow(const std::filesystem::path& image, const WindowActions& actions,
                         const std::string& nameEncoding, bool readOnly)
    : image_(image) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFilePath(QString::fromStdString(image.string()));
    setAcceptDrops(true);
    contentsView_ = new ContentsView(this);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(contentsView_);
    setCentralWidget(central);
    (void)contentsView_->setNameEncoding(nameEncoding);  // an unusable one leaves Roman
    editing_ = ImageEditing::editingOf(contentsView_);
    // Adds read host files as a build with the remembered choices would.
    editing_->setBuildSettings(AppSettings::buildSettings());
    readable_ = editing_->openImage(image, readOnly);
    makeMenus(actions);
    showTitle();
    // The keyboard starts in the tree, on the first volume: typing a name finds an item.
    QTreeView* tree = contentsView_->treeView();
    tree->setFocus();
    if (QModelIndex first = tree->model()->index(0, 0); first.isValid()) tree->setCurrentIndex(first);
    resize(820, 560);
}

void ImageWindow::showTitle() {
    QString title = QString::fromStdString(image_.filename().string());
    if (editing_->isReadOnly()) title = tr("%1 (read-only)").arg(title);
    setWindowTitle(title);
}

void ImageWindow::makeMenus(const WindowActions& actions) {
    addApplicationMenus(this, actions, {contentsView_->extractAction(), editing_->extractAllAction(),
                                        editing_->checkNowAction(), editing_->resizeAction()});
    QMenu* edit = new QMenu(tr("&Edit"), this);
    edit->addActions({editing_->newFolderAction(), editing_->renameAction(), editing_->deleteAction(),
                      editing_->getInfoAction()});
    edit->addSeparator();
    edit->addActions({editing_->blessAction(), editing_->rebuildDesktopAction()});
    edit->addSeparator();
    edit->addActions({editing_->cancelAction(), editing_->checkOnCloseAction()});
    QMenu* view = new QMenu(tr("&View"), this);
    QAction* hidden = view->addAction(tr("Show &Hidden Items"));
    hidden->setCheckable(true);
    QCheckBox* box = contentsView_->hiddenItemsBox();
    connect(hidden, &QAction::toggled, box, &QCheckBox::setChecked);
    connect(box, &QCheckBox::toggled, hidden, &QAction::setChecked);
    // Between File and Help.
    QAction* help = menuBar()->actions().value(1);
    menuBar()->insertMenu(help, edit);
    menuBar()->insertMenu(help, view);
    QToolBar* tools = addToolBar(tr("Image"));
    tools->setObjectName(QStringLiteral("imageTools"));
    tools->addActions({editing_->extractAllAction(), editing_->newFolderAction(), editing_->getInfoAction(),
                       editing_->checkNowAction()});
}

void ImageWindow::closeEvent(QCloseEvent* event) {
    // A running edit stops first (its transaction leaves the image as it
    // was); after changes the image is checked first.
    if (editing_->holdsClose(this)) {
        event->ignore();
        return;
    }
    editing_->closeImage();
    event->accept();
}

namespace {

// The window's own items dragged beside the tree: not host files to add (the
// tree moves them; their extracted copies must not come back in as new items).
bool isOwnDrag(const QMimeData* data) {
    return data != nullptr && data->hasFormat(QString::fromLatin1(VolumeContentsModel::kItemsMimeType));
}

}  // namespace

void ImageWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (editing_->isReadOnly() || isOwnDrag(event->mimeData())) return;
    if (!localItemsOfDrag(event->mimeData()).empty()) event->acceptProposedAction();
}

void ImageWindow::dropEvent(QDropEvent* event) {
    if (isOwnDrag(event->mimeData())) return;
    std::vector<std::filesystem::path> items = localItemsOfDrag(event->mimeData());
    if (items.empty() || editing_->isReadOnly()) return;
    event->acceptProposedAction();
    // Dropped beside the tree: into the root of the first volume.
    editing_->addItems(items, QModelIndex());
}

}  // namespace hfs
