#include "app/DocumentWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QTextDocument>
#include <QToolButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AppSettings.h"
#include "app/Document.h"
#include "app/ImageEditing.h"
#include "app/Panels.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// A path as the user knows it: the home folder as "~", so that a window (or a
// screenshot of it) shows no more of the machine than needed.
QString shownPath(const std::filesystem::path& path) {
    // With the home folder "/home/me", "/home/me/Disk" is shown as "~/Disk". "/home/meadow" stays
    // whole, because a separator must follow the home folder's name. A home of "/" is left out, or
    // the root itself would be shown as "~".
    QString text = QDir::toNativeSeparators(QString::fromStdString(path.string()));
    QString home = QDir::toNativeSeparators(QDir::homePath());
    if (!home.isEmpty() && home != QLatin1String("/") &&
        (text == home || text.startsWith(home + QDir::separator()))) {
        text = QLatin1Char('~') + text.mid(home.size());
    }
    return text;
}

// The verdict colours: green for a pass, red for a failure, amber for an
// image that was not checked, grey for a stop the user asked for.
const QColor kPassedColor(0x2e, 0x7d, 0x32);
const QColor kFailedColor(0xc6, 0x28, 0x28);
const QColor kUncheckedColor(0xb2, 0x6a, 0x00);
const QColor kCancelledColor(0x61, 0x61, 0x61);

// The narrowest the window gets: the source's path wraps on two lines at most, mostly.
constexpr int kMinimumWidth = 560;

// The log and the contents: they ask for no more than their minimum, so that
// the choices above get their height first and these take what is left.
class LogAndContentsTabs : public QTabWidget {
public:
    using QTabWidget::QTabWidget;
    QSize sizeHint() const override { return QSize(QTabWidget::sizeHint().width(), minimumHeight()); }
};

}  // namespace

void addApplicationMenus(QMainWindow* window, const WindowActions& actions, const QList<QAction*>& fileItems) {
    QMenu* fileMenu = window->menuBar()->addMenu(appText("APP_MENU_FILE"));
    if (actions.open != nullptr) fileMenu->addAction(actions.open);
    if (actions.openImage != nullptr) fileMenu->addAction(actions.openImage);
    if (actions.openImageReadOnly != nullptr) fileMenu->addAction(actions.openImageReadOnly);
    if (!fileItems.isEmpty()) {
        fileMenu->addSeparator();
        fileMenu->addActions(fileItems);
    }
    fileMenu->addSeparator();
    QAction* closeAction = fileMenu->addAction(appText("APP_MENU_CLOSE_WINDOW"), window, &QWidget::close);
    closeAction->setShortcut(QKeySequence::Close);
    if (actions.quit != nullptr) fileMenu->addAction(actions.quit);
    QMenu* helpMenu = window->menuBar()->addMenu(appText("APP_MENU_HELP"));
    if (actions.about != nullptr) helpMenu->addAction(actions.about);
    if (actions.licenses != nullptr) helpMenu->addAction(actions.licenses);
}

std::vector<std::filesystem::path> localItemsOfDrag(const QMimeData* data) {
    std::vector<std::filesystem::path> items;
    if (data == nullptr || !data->hasUrls()) return items;
    for (const QUrl& url : data->urls()) {
        // One item that is not a local file refuses the whole drag: two files and a web link give
        // an empty list, not two items.
        if (!url.isLocalFile()) return {};
        items.emplace_back(QFileInfo(url.toLocalFile()).absoluteFilePath().toStdString());
    }
    return items;
}

DocumentWindow::DocumentWindow(std::shared_ptr<Document> document, Panels& panels, const WindowActions& actions,
                               const BuildSettings& settings)
    : document_(std::move(document)), panels_(panels) {
    setAttribute(Qt::WA_DeleteOnClose);
    setAcceptDrops(true);
    QString name = QFileInfo(QString::fromStdString(document_->sourceURL().string())).fileName();
    setWindowTitle(name.isEmpty() ? shownPath(document_->sourceURL()) : name);
    setWindowFilePath(QString::fromStdString(document_->sourceURL().string()));
    folderOpener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* places = new QFormLayout;
    places->setRowWrapPolicy(QFormLayout::DontWrapRows);
    sourceLabel_ = new QLabel(central);
    sourceLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sourceLabel_->setWordWrap(true);
    places->addRow(appText("APP_LABEL_SOURCE"), sourceLabel_);
    auto* imageRow = new QHBoxLayout;
    imageLabel_ = new QLabel(central);
    imageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    imageLabel_->setWordWrap(true);
    changeButton_ = new QPushButton(appText("APP_CHANGE_IMAGE"), central);
    connect(changeButton_, &QPushButton::clicked, this, &DocumentWindow::changeImage);
    imageRow->addWidget(imageLabel_, 1);
    imageRow->addWidget(changeButton_);
    places->addRow(appText("APP_LABEL_IMAGE"), imageRow);
    layout->addLayout(places);

    layout->addWidget(makeChoices(), 0);

    auto* actionsRow = new QHBoxLayout;
    buildButton_ = new QPushButton(appText("APP_BUILD"), central);
    buildButton_->setDefault(true);
    connect(buildButton_, &QPushButton::clicked, this, &DocumentWindow::build);
    cancelButton_ = new QPushButton(appText("APP_CANCEL"), central);
    cancelButton_->setToolTip(appText("APP_CANCEL_TIP"));
    connect(cancelButton_, &QPushButton::clicked, this, &DocumentWindow::cancelBuild);
    showInFolderButton_ = new QPushButton(appText("APP_SHOW_IN_FOLDER"), central);
    connect(showInFolderButton_, &QPushButton::clicked, this, &DocumentWindow::showInFolder);
    copyPathButton_ = new QPushButton(appText("APP_COPY_PATH"), central);
    copyPathButton_->hide();
    connect(copyPathButton_, &QPushButton::clicked, this, &DocumentWindow::copyImagePath);
    progressBar_ = new QProgressBar(central);
    progressBar_->setTextVisible(true);
    statusLabel_ = new QLabel(central);
    statusLabel_->setWordWrap(true);
    actionsRow->addWidget(buildButton_);
    actionsRow->addWidget(cancelButton_);
    actionsRow->addWidget(progressBar_, 1);
    actionsRow->addStretch(0);
    actionsRow->addWidget(showInFolderButton_);
    actionsRow->addWidget(copyPathButton_);
    layout->addLayout(actionsRow);

    // The verdict: a coloured band with an icon, so that a pass and a failure
    // differ at a glance and not only in a word.
    verdictFrame_ = new QFrame(central);
    verdictFrame_->setAutoFillBackground(true);
    auto* verdictLayout = new QHBoxLayout(verdictFrame_);
    verdictIcon_ = new QLabel(verdictFrame_);
    verdictText_ = new QLabel(verdictFrame_);
    verdictText_->setWordWrap(true);
    verdictText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    verdictLayout->addWidget(verdictIcon_);
    verdictLayout->addWidget(verdictText_, 1);
    layout->addWidget(verdictFrame_);
    layout->addWidget(statusLabel_);

    tabs_ = new LogAndContentsTabs(central);
    logView_ = new QPlainTextEdit(tabs_);
    logView_->setReadOnly(true);
    logView_->setAcceptDrops(false);
    logView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    logView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    logView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logView_->setPlainText(document_->logMessage());
    contentsView_ = new ContentsView(tabs_);
    tabs_->addTab(logView_, appText("APP_TAB_LOG"));
    tabs_->addTab(contentsView_, appText("APP_TAB_CONTENTS"));
    // The log and the contents keep a few lines at the window's smallest size.
    tabs_->setMinimumHeight(logView_->fontMetrics().lineSpacing() * 6 + 40);
    layout->addWidget(tabs_, 1);
    setCentralWidget(central);

    buildAction_ = new QAction(appText("APP_MENU_BUILD"), this);
    buildAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    connect(buildAction_, &QAction::triggered, this, &DocumentWindow::build);
    cancelAction_ = new QAction(appText("APP_MENU_CANCEL_BUILD"), this);
    // Escape stops a running build; Ctrl+. stays for those who know it.
    cancelAction_->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_Period)});
    cancelAction_->setShortcutContext(Qt::WindowShortcut);
    connect(cancelAction_, &QAction::triggered, this, &DocumentWindow::cancelBuild);
    showInFolderAction_ = new QAction(appText("APP_MENU_SHOW_IN_FOLDER"), this);
    connect(showInFolderAction_, &QAction::triggered, this, &DocumentWindow::showInFolder);
    addApplicationMenus(this, actions, {buildAction_, cancelAction_, showInFolderAction_});

    setSettings(settings);
    setTabOrder();
    if (AppSettings::moreChoicesShown()) moreButton_->setChecked(true);
    resize(820, 720);
    connect(document_.get(), &Document::logMessageChanged, this, &DocumentWindow::appendToLogView);
    connect(document_.get(), &Document::progressChanged, this, &DocumentWindow::showProgress);
    connect(document_.get(), &Document::stageChanged, this, &DocumentWindow::showStage);
    connect(document_.get(), &Document::sourceSummaryChanged, this, &DocumentWindow::showSource);
    connect(document_.get(), &Document::imageURLChanged, this, &DocumentWindow::showImagePath);
    document_->recountSource(this->settings());
    showSource();
    showImagePath();
    showStage();
    updateMinimumSize();
    // The first field has the focus when the window opens.
    volumeNameEdit_->setFocus(Qt::OtherFocusReason);
}

DocumentWindow::~DocumentWindow() = default;

void DocumentWindow::updateMinimumSize() {
    // Labels that wrap (the source's path, the band) grow taller as the window
    // narrows, which a layout's minimum does not foresee: the minimum height is
    // the one the layout needs at the minimum width.
    QLayout* layout = centralWidget()->layout();
    layout->activate();
    const int width = std::max(kMinimumWidth, layout->totalMinimumSize().width());
    int height = layout->totalMinimumSize().height();
    if (layout->hasHeightForWidth()) {
        // The height for width of the minimum sizes, not of the preferred ones.
        height = std::max(height, layout->totalMinimumHeightForWidth(width));
    }
    setMinimumSize(width, height + (menuWidget() != nullptr ? menuWidget()->sizeHint().height() : 0));
}

void DocumentWindow::setTabOrder() {
    // Top to bottom as the window reads: Change... right after the image's place.
    QWidget* chain[] = {changeButton_,  volumeNameEdit_,  sourceVolumeBox_, sizeBox_,           freeSpaceEdit_,     customSizeEdit_,
                        kindBox_,       driverTemplateEdit_, driverTemplateButton_, moreButton_,    encodingBox_,
                        excludesEdit_,  decodeBox_,       includeAllBox_,     convertTextBox_,    followLinksBox_,
                        sniffTextBox_,  skipUnreadableBox_, useForNewButton_, buildButton_,       cancelButton_,
                        showInFolderButton_, copyPathButton_, tabs_};
    for (size_t i = 1; i < std::size(chain); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void DocumentWindow::build() {
    if (document_->isRunning()) return;
    BuildSettings chosen = settings();
    // A band belongs to one build: pressing Build leaves the last one's verdict to the log.
    verdictFrame_->hide();
    verdictTitle_.clear();
    if (HFSBuildOptions probe; !applyBuildSettings(chosen, probe)) {
        // Said once, where the choice is (the note beside the size); its field takes the focus.
        showSizeNote();
        statusLabel_->clear();
        QWidget* field = chosen.size == SizeChoice::Custom ? static_cast<QWidget*>(customSizeEdit_)
                                                           : static_cast<QWidget*>(freeSpaceEdit_);
        field->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (document_->needsReplaceConfirmation() &&
        !panels_.askQuestion(this, appText("APP_REPLACE_IMAGE %@", shownPath(document_->imageURL()).toStdString()),
                             appText("APP_REPLACE"))) {
        return;
    }
    // The choices belong to this source; the defaults of new windows change only when asked.
    AppSettings::setSourceSettings(document_->sourceURL(), chosen);
    contentsView_->clear();
    // The image's names are listed in the encoding they are built in.
    (void)contentsView_->setNameEncoding(chosen.nameEncoding);
    Error error;
    if (!document_->startBuild(chosen, &error)) {
        document_->appendLine(QString::fromStdString(QWErrorText(error)));
        panels_.presentError(this, error);
    }
}

void DocumentWindow::cancelBuild() { document_->cancel(); }

bool DocumentWindow::imageIsThere() const {
    std::error_code ec;
    const std::filesystem::path image =
        document_->stage() == BuildStage::Failed ? document_->failedImageURL() : document_->imageURL();
    return !image.empty() && std::filesystem::is_regular_file(image, ec);
}

void DocumentWindow::showInFolder() {
    if (!imageIsThere()) return;
    // Desktops differ in how a file manager selects a file; every one opens a folder.
    QString folder = QString::fromStdString(document_->imageURL().parent_path().string());
    if (folderOpener_ && folderOpener_(QUrl::fromLocalFile(folder))) {
        copyPathButton_->hide();
        return;
    }
    statusLabel_->setText(appText("APP_NO_FILE_MANAGER %@", shownPath(document_->imageURL().parent_path()).toStdString()));
    copyPathButton_->show();
    updateMinimumSize();
}

void DocumentWindow::copyImagePath() {
    const std::filesystem::path image =
        document_->stage() == BuildStage::Failed && !document_->failedImageURL().empty() ? document_->failedImageURL()
                                                                                         : document_->imageURL();
    QGuiApplication::clipboard()->setText(QDir::toNativeSeparators(QString::fromStdString(image.string())));
    statusLabel_->setText(appText("APP_PATH_COPIED"));
}

void DocumentWindow::changeImage() {
    Error error;
    // A cancelled save panel also comes back as an error, but it was the user's wish and needs no
    // message. On success the label is updated through imageURLChanged.
    if (!document_->chooseImageURL(this, &error) && !isUserCancelledError(error)) {
        panels_.presentError(this, error);
    }
}

void DocumentWindow::closeEvent(QCloseEvent* event) {
    // The contents' edits: a running one stops, and changes are checked, before the window goes.
    if (!closesWithoutAsking_ && ImageEditing::editingOf(contentsView_)->holdsClose(this)) {
        event->ignore();
        return;
    }
    if (document_->isRunning() && !closesWithoutAsking_) {
        // The build runs on while the user is asked, but it replaces nothing before the answer.
        std::shared_ptr<void> hold = document_->holdFinalRename();
        const std::string title = windowTitle().toStdString();
        const QString question = document_->stage() == BuildStage::Checking ? appText("APP_STOP_CHECK %@", title)
                                                                            : appText("APP_STOP_BUILD %@", title);
        if (!panels_.askQuestion(this, question, appText("APP_STOP_AND_CLOSE"))) {
            event->ignore();
            return;
        }
        document_->cancel();  // before the hold goes, so that the image is never put in place
    }
    document_->cancel();
    event->accept();
}

void DocumentWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers the drop itself only after the drag was accepted here.
    if (!localItemsOfDrag(event->mimeData()).empty()) {
        event->acceptProposedAction();
    }
}

void DocumentWindow::dropEvent(QDropEvent* event) {
    std::vector<std::filesystem::path> items = localItemsOfDrag(event->mimeData());
    if (items.empty()) return;
    event->acceptProposedAction();
    // The window opens nothing itself; the controller passes the items on with a signal of its
    // own.
    emit itemsDropped(items);
}

void DocumentWindow::appendToLogView(const QString& text) {
    QScrollBar* bar = logView_->verticalScrollBar();
    // Has to be read before the text goes in, since new lines raise the maximum and the view would
    // then seem to be scrolled back.
    bool atEnd = bar->value() >= bar->maximum();
    // A cursor of its own, so the user's selection is not touched. insertText adds no line break,
    // unlike appendPlainText: the pieces "12" and "34" stay one line, "1234".
    QTextCursor cursor(logView_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    // Follow the log as it grows, unless the user has scrolled back to read.
    if (atEnd) {
        bar->setValue(bar->maximum());
    }
}

void DocumentWindow::scrollLogToFailure() {
    // The failure's first line is what to read: the build's own failure, or the check's first finding.
    QString failure = document_->failureSummary().section(QLatin1Char('\n'), 0, 0);
    if (failure.isEmpty()) return;
    QTextCursor found = logView_->document()->find(failure, QTextCursor(logView_->document()),
                                                   QTextDocument::FindFlags());
    // The last run's failure, not an earlier run's same words.
    for (QTextCursor next = found; !next.isNull(); next = logView_->document()->find(failure, next)) found = next;
    if (found.isNull()) return;
    logView_->setTextCursor(found);
    logView_->centerCursor();
}

void DocumentWindow::showSource() {
    const SourceSummary& summary = document_->sourceSummary();
    const std::string path = shownPath(document_->sourceURL()).toStdString();
    if (!summary.counted) {
        sourceLabel_->setText(appText("APP_SOURCE_COUNTING %@", path));
    } else if (!summary.problem.empty()) {
        sourceLabel_->setText(appText("APP_SOURCE_IMAGE_PROBLEM %@ %@", path, summary.problem));
    } else {
        // An image source says what it is: its volume is copied, not the file.
        const char* key = summary.kind == SourceKind::HFSImage   ? "APP_SOURCE_IMAGE_SUMMARY %@ %@ %@"
                          : summary.kind == SourceKind::MFSImage ? "APP_SOURCE_MFS_SUMMARY %@ %@ %@"
                                                                 : "APP_SOURCE_SUMMARY %@ %@ %@";
        sourceLabel_->setText(appText(key, path, itemCountText(summary.items).toStdString(),
                                      appByteCountText(summary.bytes).toStdString()));
    }
    if (summary.counted) showSourceVolumes(summary);
    showSizeNote();
    updateMinimumSize();
}

void DocumentWindow::showSourceVolumes(const SourceSummary& summary) {
    // The copy keeps the name of the volume it copies, unless one is typed.
    if (!summary.volumeName.empty()) volumeNameEdit_->setPlaceholderText(QString::fromStdString(summary.volumeName));
    QStringList entries;
    for (const auto& [entry, name] : summary.volumes) entries << QString::fromStdString(entry);
    QStringList shown;
    for (int i = 0; i < sourceVolumeBox_->count(); ++i) shown << sourceVolumeBox_->itemData(i).toString();
    if (entries.size() < 2 || entries == shown) return;
    const QVariant chosen = sourceVolumeBox_->currentData();
    const bool wasFilling = fillingChoices_;
    fillingChoices_ = true;
    sourceVolumeBox_->clear();
    for (const auto& [entry, name] : summary.volumes) {
        sourceVolumeBox_->addItem(appText("APP_SOURCE_VOLUME_ITEM %@ %@", name, entry), QString::fromStdString(entry));
    }
    sourceVolumeBox_->setCurrentIndex(std::max(0, sourceVolumeBox_->findData(chosen)));
    fillingChoices_ = wasFilling;
    sourceVolumeBox_->setVisible(true);
    sourceVolumeLabel_->setVisible(true);
}

void DocumentWindow::showImagePath() {
    imageLabel_->setText(shownPath(document_->imageURL()));
    updateMinimumSize();
}

void DocumentWindow::showProgress() {
    const HFSBuildProgress& progress = document_->progress();
    if (document_->stage() != BuildStage::Building) {
        return;
    }
    if (progress.itemsTotal == 0) {
        progressBar_->setRange(0, 0);  // still counting: a busy bar
        statusLabel_->setText(appText("APP_STATUS_SCANNING %@", itemCountText(progress.itemsDone).toStdString()));
        return;
    }
    // Bytes are what take the time; items tell the rest.
    uint64_t done = progress.bytesTotal > 0 ? progress.bytesDone : progress.itemsDone;
    uint64_t total = progress.bytesTotal > 0 ? progress.bytesTotal : progress.itemsTotal;
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(static_cast<int>(std::min<uint64_t>(1000, done * 1000 / total)));
    statusLabel_->setText(appText("APP_STATUS_BUILDING_PROGRESS %@ %@ %@ %@", progress.itemsDone, progress.itemsTotal,
                                  appByteCountText(progress.bytesDone).toStdString(),
                                  appByteCountText(progress.bytesTotal).toStdString()));
}

void DocumentWindow::showVerdict(const QString& verdict, const QString& detail, const QColor& color, int icon) {
    QPalette palette = verdictFrame_->palette();
    palette.setColor(QPalette::Window, color);
    palette.setColor(QPalette::WindowText, Qt::white);
    verdictFrame_->setPalette(palette);
    verdictText_->setPalette(palette);
    int side = style()->pixelMetric(QStyle::PM_SmallIconSize);
    verdictIcon_->setPixmap(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)).pixmap(side, side));
    verdictTitle_ = verdict;
    verdictDetail_ = detail;
    renderVerdict();
    verdictFrame_->show();
}

void DocumentWindow::renderVerdict() {
    if (verdictTitle_.isEmpty()) return;
    QString html = QStringLiteral("<b>%1</b>").arg(verdictTitle_.toHtmlEscaped());
    if (!verdictDetail_.isEmpty()) {
        html += QStringLiteral("<br>") + verdictDetail_.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    }
    // The band speaks of the last build; once the choices differ from its, it says so.
    if (document_->isFinished() && !buildAlike(settings(), document_->lastRequest().settings)) {
        html += QStringLiteral("<br><i>%1</i>").arg(appText("APP_VERDICT_OTHER_CHOICES").toHtmlEscaped());
    }
    verdictText_->setText(html);
}

void DocumentWindow::showStage() {
    BuildStage stage = document_->stage();
    bool running = document_->isRunning();
    // Cancel goes when the build ends; the focus it had goes to Build, not to whatever comes next.
    const bool cancelHadFocus = focusWidget() == cancelButton_ || focusWidget() == nullptr;
    choicesBox_->setEnabled(!running);
    changeButton_->setEnabled(!running);
    buildButton_->setVisible(!running);
    buildButton_->setText(stage == BuildStage::Ready ? appText("APP_BUILD") : appText("APP_BUILD_AGAIN"));
    buildAction_->setText(stage == BuildStage::Ready ? appText("APP_MENU_BUILD") : appText("APP_MENU_BUILD_AGAIN"));
    buildAction_->setEnabled(!running);
    cancelButton_->setVisible(running);
    cancelAction_->setEnabled(running);
    progressBar_->setVisible(running);
    // Offered only when the build left an image to show.
    showInFolderButton_->setVisible(!running && stage != BuildStage::Ready && stage != BuildStage::Cancelled &&
                                    imageIsThere());
    showInFolderAction_->setEnabled(showInFolderButton_->isVisible());
    copyPathButton_->hide();
    if (running) {
        verdictFrame_->hide();
        verdictTitle_.clear();
    }
    switch (stage) {
    case BuildStage::Ready:
        verdictFrame_->hide();
        statusLabel_->setText(appText("APP_STATUS_READY"));
        break;
    case BuildStage::Building:
        progressBar_->setRange(0, 0);
        statusLabel_->setText(appText("APP_STATUS_BUILDING"));
        tabs_->setCurrentWidget(logView_);
        cancelButton_->setFocus(Qt::OtherFocusReason);
        break;
    case BuildStage::Checking:
        progressBar_->setRange(0, 0);
        statusLabel_->setText(appText("APP_STATUS_CHECKING"));
        break;
    case BuildStage::Passed:
        showVerdict(appText("APP_VERDICT_PASSED"), appText("APP_VERDICT_PASSED_DETAIL"), kPassedColor,
                    QStyle::SP_DialogApplyButton);
        statusLabel_->clear();
        break;
    case BuildStage::Failed:
        showVerdict(appText("APP_VERDICT_FAILED"), document_->failureSummary(), kFailedColor,
                    QStyle::SP_MessageBoxCritical);
        statusLabel_->setText(appText("APP_STATUS_FAILED"));
        tabs_->setCurrentWidget(logView_);
        scrollLogToFailure();
        break;
    case BuildStage::Unchecked:
        showVerdict(appText("APP_VERDICT_UNCHECKED"), appText("APP_VERDICT_UNCHECKED_DETAIL"), kUncheckedColor,
                    QStyle::SP_MessageBoxWarning);
        statusLabel_->clear();
        break;
    case BuildStage::Cancelled:
        showVerdict(appText("APP_VERDICT_CANCELLED"), appText("APP_VERDICT_CANCELLED_DETAIL"), kCancelledColor,
                    QStyle::SP_BrowserStop);
        statusLabel_->clear();
        break;
    }
    if (!running && cancelHadFocus) buildButton_->setFocus(Qt::OtherFocusReason);
    updateMinimumSize();
    // An image that failed the check is kept beside the earlier one to look into, but the log comes first.
    const std::filesystem::path shown =
        stage == BuildStage::Failed ? document_->failedImageURL() : document_->imageURL();
    if (stage == BuildStage::Passed || stage == BuildStage::Unchecked ||
        (stage == BuildStage::Failed && !shown.empty())) {
        // The built image opens for editing (a failed one only to look into), adds read as the build read.
        ImageEditing::editingOf(contentsView_)->setBuildSettings(settings());
        if (!ImageEditing::editingOf(contentsView_)->openImage(shown, stage == BuildStage::Failed)) {
            document_->appendLine(contentsView_->summary());
        } else if (stage != BuildStage::Failed) {
            tabs_->setCurrentWidget(contentsView_);
        }
    }
}

}  // namespace hfs
