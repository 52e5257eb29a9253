#include "app/AppDelegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <system_error>

#include "app/AppSettings.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/Panels.h"
#include "support/QWTextTable.h"

namespace hfs {

AppDelegate::AppDelegate(Panels& panels, QObject* parent)
    : QObject(parent), panels_(panels), controller_(panels, this) {
    openAction_ = new QAction(tr("&Open Folder or File..."), this);
    openAction_->setShortcut(QKeySequence::Open);
    connect(openAction_, &QAction::triggered, this, &AppDelegate::open);
    licensesAction_ = new QAction(tr("&Licenses"), this);
    connect(licensesAction_, &QAction::triggered, this, &AppDelegate::showLicenses);
    quitAction_ = new QAction(tr("&Quit"), this);
    quitAction_->setShortcut(QKeySequence::Quit);
    connect(quitAction_, &QAction::triggered, this, [this] { terminate_(); });
    controller_.setActions(openAction_, licensesAction_, quitAction_);
    makeOptionActions();
    terminate_ = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    connect(&controller_, &DocumentController::lastDocumentEnded, this, &AppDelegate::quitWhenIdle);
}

AppDelegate::~AppDelegate() { delete licensesWindow_.data(); }

void AppDelegate::makeOptionActions() {
    decodeMacFilesAction_ = new QAction(tr("&Decode MacBinary, BinHex and AppleSingle Files"), this);
    decodeMacFilesAction_->setToolTip(tr("Put the Mac files they carry on the volume, not the encoded files"));
    decodeMacFilesAction_->setCheckable(true);
    decodeMacFilesAction_->setChecked(AppSettings::decodeMacFiles());
    connect(decodeMacFilesAction_, &QAction::toggled, this, [](bool on) { AppSettings::setDecodeMacFiles(on); });
    convertTextAction_ = new QAction(tr("Convert &Text Files to Mac Text"), this);
    convertTextAction_->setToolTip(tr("TEXT files: UTF-8 to Mac OS Roman, LF and CR LF line ends to CR"));
    convertTextAction_->setCheckable(true);
    convertTextAction_->setChecked(AppSettings::convertText());
    connect(convertTextAction_, &QAction::toggled, this, [](bool on) { AppSettings::setConvertText(on); });
    controller_.setOptionActions({decodeMacFilesAction_, convertTextAction_});
    controller_.setBuildSettingsSource([] { return AppSettings::buildSettings(); });
}

bool AppDelegate::applicationDidFinishLaunching(const QString& resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        Error error{std::string(NSCocoaErrorDomain), NSFileReadCorruptFileError,
                    QWLocalizedText("LICENSES_UNREADABLE %@", file.errorString().toStdString())};
        panels_.presentError(nullptr, error);
        terminate_();
        return false;
    }
    setLicensesAttributedString(QString::fromUtf8(file.readAll()));
    return true;
}

bool AppDelegate::applicationShouldOpenUntitledFile() {
    open();
    return false;
}

void AppDelegate::open() {
    panelRunning_ = true;
    std::vector<std::filesystem::path> urls = panels_.runOpenPanel(nullptr);
    openItems(urls);
    panelRunning_ = false;
    quitWhenIdle();
}

void AppDelegate::openItems(const std::vector<std::filesystem::path>& urls) {
    bool wasRunning = panelRunning_;
    panelRunning_ = true;
    for (const auto& url : urls) {
        openItem(url);
    }
    panelRunning_ = wasRunning;
}

void AppDelegate::openItem(const std::filesystem::path& url) {
    // A name from the command line may be mistyped; say so before asking where to save.
    std::error_code ec;
    if (!std::filesystem::exists(url, ec)) {
        Error error;
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "FILE_NOT_FOUND", url.string());
        panels_.presentError(nullptr, error);
        return;
    }
    controller_.openDocumentWithContentsOfURL(url, true, [this](const std::shared_ptr<Document>& document,
                                                                const Error& error) {
        // The cancel error reaches here too; like the platform's own
        // presentation, it shows nothing for it.
        if (document == nullptr && !isUserCancelledError(error)) {
            panels_.presentError(nullptr, error);
        }
    });
}

void AppDelegate::quitWhenIdle() {
    // With no window left there is nothing to return to on a Linux desktop:
    // the app ends once no document is open and no build or check is running.
    if (!panelRunning_ && controller_.liveDocumentCount() == 0 && controller_.windowCount() == 0) {
        terminate_();
    }
}

QWidget* AppDelegate::licensesWindow() {
    if (licensesWindow_ == nullptr) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setWindowTitle(tr("Licenses"));
        auto* layout = new QVBoxLayout(window);
        auto* text = new QPlainTextEdit(window);
        text->setReadOnly(true);
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        text->setPlainText(licensesAttributedString_);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
        connect(buttons, &QDialogButtonBox::rejected, window, &QWidget::close);
        layout->addWidget(text);
        layout->addWidget(buttons);
        window->resize(640, 560);
        licensesWindow_ = window;
    }
    return licensesWindow_;
}

void AppDelegate::showLicenses() {
    QWidget* window = licensesWindow();
    // The text may have been replaced since the window was made.
    if (auto* text = window->findChild<QPlainTextEdit*>(); text->toPlainText() != licensesAttributedString_) {
        text->setPlainText(licensesAttributedString_);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace hfs
