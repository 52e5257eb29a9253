#include "app/DocumentWindow.h"

#include <QAction>
#include <QCheckBox>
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

struct SizeItem {
    const char* label;
    SizeChoice choice;
};
const SizeItem kSizeItems[] = {{"Fit the contents", SizeChoice::Fit},
                               {"Fit the contents, plus free space", SizeChoice::FitPlusFree},
                               {"800K floppy (819,200 bytes)", SizeChoice::Floppy800K},
                               {"1440K floppy (1,474,560 bytes)", SizeChoice::Floppy1440K},
                               {"Custom size", SizeChoice::Custom}};

struct KindItem {
    const char* label;
    HFSBuildOptions::ImageKind kind;
};
const KindItem kKindItems[] = {{"Bare HFS volume", HFSBuildOptions::ImageKind::BareVolume},
                               {"Partitioned hard disk", HFSBuildOptions::ImageKind::PartitionedDisk},
                               {"DiskCopy 4.2 floppy", HFSBuildOptions::ImageKind::DiskCopy}};

}  // namespace

void addApplicationMenus(QMainWindow* window, const WindowActions& actions, const QList<QAction*>& fileItems) {
    QMenu* fileMenu = window->menuBar()->addMenu(QObject::tr("&File"));
    if (actions.open != nullptr) fileMenu->addAction(actions.open);
    if (actions.openImage != nullptr) fileMenu->addAction(actions.openImage);
    if (actions.openImageReadOnly != nullptr) fileMenu->addAction(actions.openImageReadOnly);
    if (!fileItems.isEmpty()) {
        fileMenu->addSeparator();
        fileMenu->addActions(fileItems);
    }
    fileMenu->addSeparator();
    QAction* closeAction = fileMenu->addAction(QObject::tr("&Close Window"), window, &QWidget::close);
    closeAction->setShortcut(QKeySequence::Close);
    if (actions.quit != nullptr) fileMenu->addAction(actions.quit);
    QMenu* helpMenu = window->menuBar()->addMenu(QObject::tr("&Help"));
    if (actions.about != nullptr) helpMenu->addAction(actions.about);
    if (actions.licenses != nullptr) helpMenu->addAction(actions.licenses);
}

std::vector<std::filesystem::path> localItemsOfDrag(const QMimeData* data) {
    std::vector<std::filesystem::path> items;
    if (data == nullptr || !data->hasUrls()) return items;
    for (const QUrl& url : data->urls()) {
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

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* places = new QFormLayout;
    sourceLabel_ = new QLabel(central);
    sourceLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sourceLabel_->setWordWrap(true);
    places->addRow(tr("Source:"), sourceLabel_);
    auto* imageRow = new QHBoxLayout;
    imageLabel_ = new QLabel(central);
    imageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    imageLabel_->setWordWrap(true);
    changeButton_ = new QPushButton(tr("C&hange..."), central);
    connect(changeButton_, &QPushButton::clicked, this, &DocumentWindow::changeImage);
    imageRow->addWidget(imageLabel_, 1);
    imageRow->addWidget(changeButton_);
    places->addRow(tr("Image:"), imageRow);
    layout->addLayout(places);

    layout->addWidget(makeChoices());

    auto* actionsRow = new QHBoxLayout;
    buildButton_ = new QPushButton(tr("&Build"), central);
    buildButton_->setDefault(true);
    connect(buildButton_, &QPushButton::clicked, this, &DocumentWindow::build);
    cancelButton_ = new QPushButton(tr("Cancel"), central);
    connect(cancelButton_, &QPushButton::clicked, this, &DocumentWindow::cancelBuild);
    showInFolderButton_ = new QPushButton(tr("Show in &Folder"), central);
    connect(showInFolderButton_, &QPushButton::clicked, this, &DocumentWindow::showInFolder);
    progressBar_ = new QProgressBar(central);
    progressBar_->setTextVisible(true);
    statusLabel_ = new QLabel(central);
    statusLabel_->setWordWrap(true);
    actionsRow->addWidget(buildButton_);
    actionsRow->addWidget(cancelButton_);
    actionsRow->addWidget(progressBar_, 1);
    actionsRow->addWidget(showInFolderButton_);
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

    tabs_ = new QTabWidget(central);
    logView_ = new QPlainTextEdit(tabs_);
    logView_->setReadOnly(true);
    logView_->setAcceptDrops(false);
    logView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    logView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    logView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logView_->setPlainText(document_->logMessage());
    contentsView_ = new ContentsView(tabs_);
    tabs_->addTab(logView_, tr("&Log"));
    tabs_->addTab(contentsView_, tr("Con&tents"));
    layout->addWidget(tabs_, 1);
    setCentralWidget(central);

    buildAction_ = new QAction(tr("&Build"), this);
    buildAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    connect(buildAction_, &QAction::triggered, this, &DocumentWindow::build);
    cancelAction_ = new QAction(tr("Ca&ncel Build"), this);
    cancelAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(cancelAction_, &QAction::triggered, this, &DocumentWindow::cancelBuild);
    showInFolderAction_ = new QAction(tr("Show Image in &Folder"), this);
    connect(showInFolderAction_, &QAction::triggered, this, &DocumentWindow::showInFolder);
    addApplicationMenus(this, actions, {buildAction_, cancelAction_, showInFolderAction_});

    setSettings(settings);
    resize(820, 800);
    connect(document_.get(), &Document::logMessageChanged, this, &DocumentWindow::appendToLogView);
    connect(document_.get(), &Document::progressChanged, this, &DocumentWindow::showProgress);
    connect(document_.get(), &Document::stageChanged, this, &DocumentWindow::showStage);
    connect(document_.get(), &Document::sourceSummaryChanged, this, &DocumentWindow::showSource);
    connect(document_.get(), &Document::imageURLChanged, this, &DocumentWindow::showImagePath);
    showSource();
    showImagePath();
    showStage();
}

DocumentWindow::~DocumentWindow() = default;

QWidget* DocumentWindow::makeChoices() {
    choicesBox_ = new QGroupBox(tr("Choices"), this);
    auto* form = new QFormLayout(choicesBox_);

    volumeNameEdit_ = new QLineEdit(choicesBox_);
    volumeNameEdit_->setAcceptDrops(false);
    volumeNameEdit_->setMaxLength(27);  // an HFS volume name holds at most 27 bytes
    QString sourceName = QFileInfo(QString::fromStdString(document_->sourceURL().string())).fileName();
    volumeNameEdit_->setPlaceholderText(sourceName.left(27));
    form->addRow(tr("Volume &name:"), volumeNameEdit_);

    auto* sizeRow = new QHBoxLayout;
    sizeBox_ = new QComboBox(choicesBox_);
    for (const SizeItem& item : kSizeItems) sizeBox_->addItem(tr(item.label), static_cast<int>(item.choice));
    freeSpaceEdit_ = new QLineEdit(choicesBox_);
    freeSpaceEdit_->setAcceptDrops(false);
    freeSpaceEdit_->setPlaceholderText(tr("25% or 10M"));
    freeSpaceEdit_->setToolTip(tr("Free space kept after the contents: a percentage of them, or a byte count with K, M or G"));
    customSizeEdit_ = new QLineEdit(choicesBox_);
    customSizeEdit_->setAcceptDrops(false);
    customSizeEdit_->setPlaceholderText(tr("20M"));
    customSizeEdit_->setToolTip(tr("The image's length: digits with K, M or G (powers of 1024)"));
    sizeRow->addWidget(sizeBox_, 1);
    sizeRow->addWidget(freeSpaceEdit_);
    sizeRow->addWidget(customSizeEdit_);
    auto* sizeLabel = new QLabel(tr("&Size:"), choicesBox_);
    sizeLabel->setBuddy(sizeBox_);
    form->addRow(sizeLabel, sizeRow);

    auto* kindRow = new QHBoxLayout;
    kindBox_ = new QComboBox(choicesBox_);
    for (const KindItem& item : kKindItems) kindBox_->addItem(tr(item.label), static_cast<int>(item.kind));
    driverTemplateEdit_ = new QLineEdit(choicesBox_);
    driverTemplateEdit_->setAcceptDrops(false);
    driverTemplateEdit_->setPlaceholderText(tr("Driver template (optional)"));
    driverTemplateEdit_->setToolTip(tr("A hard-disk image whose driver partitions the new disk takes"));
    driverTemplateButton_ = new QPushButton(tr("Choose..."), choicesBox_);
    connect(driverTemplateButton_, &QPushButton::clicked, this, &DocumentWindow::chooseDriverTemplate);
    kindRow->addWidget(kindBox_, 1);
    kindRow->addWidget(driverTemplateEdit_, 1);
    kindRow->addWidget(driverTemplateButton_);
    auto* kindLabel = new QLabel(tr("Image &kind:"), choicesBox_);
    kindLabel->setBuddy(kindBox_);
    form->addRow(kindLabel, kindRow);

    encodingBox_ = new QComboBox(choicesBox_);
    for (const NameEncodingChoice& choice : nameEncodingChoices()) {
        encodingBox_->addItem(tr(choice.label), QString::fromLatin1(choice.value));
    }
    form->addRow(tr("Name &encoding:"), encodingBox_);

    excludesEdit_ = new QPlainTextEdit(choicesBox_);
    excludesEdit_->setAcceptDrops(false);
    excludesEdit_->setPlaceholderText(tr("One pattern per line, such as *.bak or Build/*"));
    excludesEdit_->setTabChangesFocus(true);
    excludesEdit_->setFixedHeight(excludesEdit_->fontMetrics().lineSpacing() * 3 + 12);
    form->addRow(tr("&Leave out:"), excludesEdit_);

    auto* flagRows = new QVBoxLayout;
    auto* firstRow = new QHBoxLayout;
    auto* secondRow = new QHBoxLayout;
    decodeBox_ = new QCheckBox(tr("&Decode MacBinary, BinHex, AppleSingle"), choicesBox_);
    decodeBox_->setToolTip(tr("Put the Mac files they carry on the volume, not the encoded files"));
    convertTextBox_ = new QCheckBox(tr("Convert &text files to Mac text"), choicesBox_);
    convertTextBox_->setToolTip(tr("TEXT files: UTF-8 to the Mac encoding, LF and CR LF line ends to CR"));
    sniffTextBox_ = new QCheckBox(tr("Plain text without an e&xtension is TEXT"), choicesBox_);
    sniffTextBox_->setToolTip(tr("A file of no extension that holds only text gets type TEXT and creator ttxt, as a .txt does"));
    includeAllBox_ = new QCheckBox(tr("Keep &litter (.DS_Store, Thumbs.db, ...)"), choicesBox_);
    followLinksBox_ = new QCheckBox(tr("F&ollow symbolic links"), choicesBox_);
    skipUnreadableBox_ = new QCheckBox(tr("Skip &unreadable items"), choicesBox_);
    skipUnreadableBox_->setToolTip(tr("Leave out what cannot be read, each named in the log, instead of failing"));
    firstRow->addWidget(decodeBox_);
    firstRow->addWidget(convertTextBox_);
    firstRow->addWidget(sniffTextBox_);
    firstRow->addStretch(1);
    secondRow->addWidget(includeAllBox_);
    secondRow->addWidget(followLinksBox_);
    secondRow->addWidget(skipUnreadableBox_);
    secondRow->addStretch(1);
    flagRows->addLayout(firstRow);
    flagRows->addLayout(secondRow);
    form->addRow(tr("Files:"), flagRows);

    // Return in a field builds, as the default button of a dialog would.
    for (QLineEdit* field : {volumeNameEdit_, freeSpaceEdit_, customSizeEdit_, driverTemplateEdit_}) {
        connect(field, &QLineEdit::returnPressed, this, &DocumentWindow::build);
    }
    connect(sizeBox_, &QComboBox::currentIndexChanged, this, &DocumentWindow::updateChoiceFields);
    connect(kindBox_, &QComboBox::currentIndexChanged, this, &DocumentWindow::updateChoiceFields);
    return choicesBox_;
}

void DocumentWindow::updateChoiceFields() {
    auto size = static_cast<SizeChoice>(sizeBox_->currentData().toInt());
    freeSpaceEdit_->setVisible(size == SizeChoice::FitPlusFree);
    customSizeEdit_->setVisible(size == SizeChoice::Custom);
    bool partitioned = static_cast<HFSBuildOptions::ImageKind>(kindBox_->currentData().toInt()) ==
                       HFSBuildOptions::ImageKind::PartitionedDisk;
    driverTemplateEdit_->setVisible(partitioned);
    driverTemplateButton_->setVisible(partitioned);
}

BuildSettings DocumentWindow::settings() const {
    BuildSettings settings;
    settings.volumeName = volumeNameEdit_->text().trimmed().toStdString();
    settings.size = static_cast<SizeChoice>(sizeBox_->currentData().toInt());
    settings.freeSpace = freeSpaceEdit_->text().trimmed().toStdString();
    settings.customSize = customSizeEdit_->text().trimmed().toStdString();
    settings.imageKind = static_cast<HFSBuildOptions::ImageKind>(kindBox_->currentData().toInt());
    settings.driverTemplate = driverTemplateEdit_->text().trimmed().toStdString();
    for (const QString& line : excludesEdit_->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) settings.excludePatterns.push_back(line.trimmed().toStdString());
    }
    settings.nameEncoding = encodingBox_->currentData().toString().toStdString();
    settings.includeAll = includeAllBox_->isChecked();
    settings.followLinks = followLinksBox_->isChecked();
    settings.skipUnreadable = skipUnreadableBox_->isChecked();
    settings.decodeMacFiles = decodeBox_->isChecked();
    settings.convertText = convertTextBox_->isChecked();
    settings.sniffText = sniffTextBox_->isChecked();
    return settings;
}

void DocumentWindow::setSettings(const BuildSettings& settings) {
    volumeNameEdit_->setText(QString::fromStdString(settings.volumeName));
    sizeBox_->setCurrentIndex(std::max(0, sizeBox_->findData(static_cast<int>(settings.size))));
    freeSpaceEdit_->setText(QString::fromStdString(settings.freeSpace));
    customSizeEdit_->setText(QString::fromStdString(settings.customSize));
    kindBox_->setCurrentIndex(std::max(0, kindBox_->findData(static_cast<int>(settings.imageKind))));
    driverTemplateEdit_->setText(QString::fromStdString(settings.driverTemplate.string()));
    QStringList patterns;
    for (const std::string& pattern : settings.excludePatterns) patterns << QString::fromStdString(pattern);
    excludesEdit_->setPlainText(patterns.join(QLatin1Char('\n')));
    encodingBox_->setCurrentIndex(std::max(0, encodingBox_->findData(QString::fromStdString(settings.nameEncoding))));
    includeAllBox_->setChecked(settings.includeAll);
    followLinksBox_->setChecked(settings.followLinks);
    skipUnreadableBox_->setChecked(settings.skipUnreadable);
    decodeBox_->setChecked(settings.decodeMacFiles);
    convertTextBox_->setChecked(settings.convertText);
    sniffTextBox_->setChecked(settings.sniffText);
    updateChoiceFields();
}

void DocumentWindow::chooseDriverTemplate() {
    QString file = QFileDialog::getOpenFileName(this, tr("Choose a Driver Template"), QDir::homePath(),
                                                tr("Disk images (*.img *.hda *.dsk *.image);;All files (*)"));
    if (!file.isEmpty()) driverTemplateEdit_->setText(file);
}

void DocumentWindow::build() {
    if (document_->isRunning()) return;
    BuildSettings chosen = settings();
    HFSBuildOptions probe;
    if (std::string problem; !applyBuildSettings(chosen, probe, &problem)) {
        document_->appendLine(QString::fromStdString(problem));
        statusLabel_->setText(QString::fromStdString(problem));
        tabs_->setCurrentWidget(logView_);
        return;
    }
    if (document_->needsReplaceConfirmation() &&
        !panels_.askQuestion(this,
                             QString::fromStdString(QWLocalizedText("APP_REPLACE_IMAGE %@",
                                                                    shownPath(document_->imageURL()).toStdString())),
                             tr("&Replace"))) {
        return;
    }
    AppSettings::setBuildSettings(chosen);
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

void DocumentWindow::showInFolder() {
    // Desktops differ in how a file manager selects a file; every one opens a folder.
    QString folder = QString::fromStdString(document_->imageURL().parent_path().string());
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void DocumentWindow::changeImage() {
    Error error;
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
    if (document_->isRunning()) {
        if (!closesWithoutAsking_ &&
            !panels_.askQuestion(this,
                                 QString::fromStdString(QWLocalizedText("APP_STOP_BUILD %@", windowTitle().toStdString())),
                                 tr("&Stop and Close"))) {
            event->ignore();
            return;
        }
        document_->cancel();
    }
    event->accept();
}

void DocumentWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!localItemsOfDrag(event->mimeData()).empty()) {
        event->acceptProposedAction();
    }
}

void DocumentWindow::dropEvent(QDropEvent* event) {
    std::vector<std::filesystem::path> items = localItemsOfDrag(event->mimeData());
    if (items.empty()) return;
    event->acceptProposedAction();
    emit itemsDropped(items);
}

void DocumentWindow::appendToLogView(const QString& text) {
    QScrollBar* bar = logView_->verticalScrollBar();
    bool atEnd = bar->value() >= bar->maximum();
    QTextCursor cursor(logView_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    // Follow the log as it grows, unless the user has scrolled back to read.
    if (atEnd) {
        bar->setValue(bar->maximum());
    }
}

void DocumentWindow::showSource() {
    const SourceSummary& summary = document_->sourceSummary();
    QString path = shownPath(document_->sourceURL());
    if (!summary.counted) {
        sourceLabel_->setText(tr("%1 (counting...)").arg(path));
    } else {
        sourceLabel_->setText(tr("%1: %2, %3").arg(path, countText(summary.items, "item", "items"),
                                                   byteCountText(summary.bytes)));
    }
}

void DocumentWindow::showImagePath() { imageLabel_->setText(shownPath(document_->imageURL())); }

void DocumentWindow::showProgress() {
    const HFSBuildProgress& progress = document_->progress();
    if (document_->stage() != BuildStage::Building) {
        return;
    }
    if (progress.itemsTotal == 0) {
        progressBar_->setRange(0, 0);  // still counting: a busy bar
        statusLabel_->setText(tr("Scanning the source: %1 so far").arg(countText(progress.itemsDone, "item", "items")));
        return;
    }
    // Bytes are what take the time; items tell the rest.
    uint64_t done = progress.bytesTotal > 0 ? progress.bytesDone : progress.itemsDone;
    uint64_t total = progress.bytesTotal > 0 ? progress.bytesTotal : progress.itemsTotal;
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(static_cast<int>(std::min<uint64_t>(1000, done * 1000 / total)));
    statusLabel_->setText(tr("Building: %1 of %2 items, %3 of %4")
                              .arg(progress.itemsDone)
                              .arg(progress.itemsTotal)
                              .arg(byteCountText(progress.bytesDone), byteCountText(progress.bytesTotal)));
}

void DocumentWindow::showVerdict(const QString& verdict, const QString& detail, const QColor& color, int icon) {
    QPalette palette = verdictFrame_->palette();
    palette.setColor(QPalette::Window, color);
    palette.setColor(QPalette::WindowText, Qt::white);
    verdictFrame_->setPalette(palette);
    verdictText_->setPalette(palette);
    int side = style()->pixelMetric(QStyle::PM_SmallIconSize);
    verdictIcon_->setPixmap(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)).pixmap(side, side));
    verdictText_->setText(detail.isEmpty() ? QStringLiteral("<b>%1</b>").arg(verdict.toHtmlEscaped())
                                           : QStringLiteral("<b>%1</b><br>%2")
                                                 .arg(verdict.toHtmlEscaped(),
                                                      detail.toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                                     QStringLiteral("<br>"))));
    verdictFrame_->show();
}

void DocumentWindow::showStage() {
    BuildStage stage = document_->stage();
    bool running = document_->isRunning();
    choicesBox_->setEnabled(!running);
    changeButton_->setEnabled(!running);
    buildButton_->setVisible(!running);
    buildButton_->setText(stage == BuildStage::Ready ? tr("&Build") : tr("&Build Again"));
    buildAction_->setText(stage == BuildStage::Ready ? tr("&Build") : tr("&Build Again"));
    buildAction_->setEnabled(!running);
    cancelButton_->setVisible(running);
    cancelAction_->setEnabled(running);
    progressBar_->setVisible(running);
    showInFolderButton_->setVisible(!running && stage != BuildStage::Ready && stage != BuildStage::Cancelled);
    showInFolderAction_->setEnabled(showInFolderButton_->isVisible());
    if (running) verdictFrame_->hide();
    switch (stage) {
    case BuildStage::Ready:
        verdictFrame_->hide();
        statusLabel_->setText(tr("Make your choices, then Build."));
        break;
    case BuildStage::Building:
        progressBar_->setRange(0, 0);
        statusLabel_->setText(tr("Building the image..."));
        tabs_->setCurrentWidget(logView_);
        break;
    case BuildStage::Checking:
        progressBar_->setRange(0, 0);
        statusLabel_->setText(tr("Checking the image..."));
        break;
    case BuildStage::Passed:
        showVerdict(tr("Passed"), tr("The image passed the check."), kPassedColor, QStyle::SP_DialogApplyButton);
        statusLabel_->clear();
        break;
    case BuildStage::Failed:
        showVerdict(tr("Failed"), document_->failureSummary(), kFailedColor, QStyle::SP_MessageBoxCritical);
        statusLabel_->setText(tr("The log says what went wrong."));
        tabs_->setCurrentWidget(logView_);
        break;
    case BuildStage::Unchecked:
        showVerdict(tr("Not checked"),
                    tr("The image was built and put in place, but no checker could verify it; that says nothing "
                       "against the image. The log says why."),
                    kUncheckedColor, QStyle::SP_MessageBoxWarning);
        statusLabel_->clear();
        break;
    case BuildStage::Cancelled:
        showVerdict(tr("Cancelled"), tr("The build was stopped before the image was finished."), kCancelledColor, QStyle::SP_BrowserStop);
        statusLabel_->clear();
        break;
    }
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
