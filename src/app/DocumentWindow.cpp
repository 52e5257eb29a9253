#include "app/DocumentWindow.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/Document.h"

namespace hfs {
namespace {

QString nativePath(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(QString::fromStdString(path.string()));
}

QString sizeText(uint64_t bytes) {
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

}  // namespace

DocumentWindow::DocumentWindow(std::shared_ptr<Document> document, QAction* openAction, QAction* licensesAction,
                               QAction* quitAction, const QList<QAction*>& optionActions)
    : document_(std::move(document)) {
    setAttribute(Qt::WA_DeleteOnClose);
    QString name = QFileInfo(QString::fromStdString(document_->sourceURL().string())).fileName();
    setWindowTitle(name.isEmpty() ? nativePath(document_->sourceURL()) : name);
    setWindowFilePath(QString::fromStdString(document_->sourceURL().string()));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    pathsLabel_ = new QLabel(tr("From: %1\nTo: %2").arg(nativePath(document_->sourceURL()),
                                                         nativePath(document_->imageURL())),
                             central);
    pathsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pathsLabel_->setWordWrap(true);
    statusLabel_ = new QLabel(central);
    progressBar_ = new QProgressBar(central);
    progressBar_->setTextVisible(true);
    logView_ = new QPlainTextEdit(central);
    logView_->setReadOnly(true);
    logView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    logView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    logView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    logView_->setPlainText(document_->logMessage());
    layout->addWidget(pathsLabel_);
    layout->addWidget(statusLabel_);
    layout->addWidget(progressBar_);
    layout->addWidget(logView_, 1);
    setCentralWidget(central);
    buildMenus(openAction, licensesAction, quitAction, optionActions);
    resize(760, 520);

    connect(document_.get(), &Document::logMessageChanged, this, &DocumentWindow::appendToLogView);
    connect(document_.get(), &Document::progressChanged, this, &DocumentWindow::showProgress);
    connect(document_.get(), &Document::stageChanged, this, &DocumentWindow::showStage);
    showStage();
}

DocumentWindow::~DocumentWindow() = default;

void DocumentWindow::buildMenus(QAction* openAction, QAction* licensesAction, QAction* quitAction,
                                const QList<QAction*>& optionActions) {
    QMenu* fileMenu = menuBar()->addMenu(tr("&File"));
    if (openAction != nullptr) fileMenu->addAction(openAction);
    QAction* closeAction = fileMenu->addAction(tr("&Close Window"), this, &QWidget::close);
    closeAction->setShortcut(QKeySequence::Close);
    if (quitAction != nullptr) {
        fileMenu->addSeparator();
        fileMenu->addAction(quitAction);
    }
    if (!optionActions.isEmpty()) {
        // Settings for the next images made; this window's build has its own already.
        QMenu* optionsMenu = menuBar()->addMenu(tr("&Options"));
        optionsMenu->setToolTipsVisible(true);
        optionsMenu->addActions(optionActions);
    }
    QMenu* helpMenu = menuBar()->addMenu(tr("&Help"));
    if (licensesAction != nullptr) helpMenu->addAction(licensesAction);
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

void DocumentWindow::showProgress() {
    const HFSBuildProgress& progress = document_->progress();
    if (document_->stage() != BuildStage::Building) {
        return;
    }
    if (progress.itemsTotal == 0) {
        progressBar_->setRange(0, 0);  // still counting: a busy bar
        statusLabel_->setText(tr("Scanning the source: %n item(s) so far", nullptr,
                                 static_cast<int>(progress.itemsDone)));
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
                              .arg(sizeText(progress.bytesDone), sizeText(progress.bytesTotal)));
}

void DocumentWindow::showFinished(const QString& verdict, const QString& status) {
    progressBar_->setRange(0, 1);
    progressBar_->setValue(1);
    progressBar_->setFormat(verdict);
    statusLabel_->setText(status);
}

void DocumentWindow::showStage() {
    switch (document_->stage()) {
    case BuildStage::Building:
        progressBar_->setRange(0, 0);
        statusLabel_->setText(tr("Building the image..."));
        break;
    case BuildStage::Checking:
        progressBar_->setRange(0, 0);
        statusLabel_->setText(tr("Checking the image..."));
        break;
    case BuildStage::Passed:
        showFinished(tr("Passed"), tr("Finished: the image passed the check."));
        break;
    case BuildStage::Failed:
        showFinished(tr("Failed"), tr("Finished with a failure; the log says what went wrong."));
        break;
    case BuildStage::Unchecked:
        showFinished(tr("Not checked"), tr("Finished: the image was built but not checked."));
        break;
    }
}

}  // namespace hfs
