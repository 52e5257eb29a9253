/*
 * Wires the menu actions, file panels and document controller together and decides when the
 * application ends. Items picked, dropped or named by a caller go through openItem to the
 * controller, while images opened for their contents get an image window straight from it. Each of
 * these routes finishes in quitWhenIdle, the one place that ends a running app, and it does
 * nothing while panelRunning_ is set. Extraction runs on the global thread pool and posts its
 * outcome back as a queued call.
 */
#include "app/AppDelegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include <system_error>

#include "app/AppSettings.h"
#include "app/ExtractJob.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/Panels.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

#ifndef FOLDER2HFS_VERSION
// Stands in when the build defines no version, so that the about box still has a string to show.
#define FOLDER2HFS_VERSION "0.0.0"
#endif

namespace hfs {

QIcon AppDelegate::applicationIcon() {
    QIcon icon;
    for (int side : {16, 32, 48, 64, 128, 256}) {
        // Giving each file its size lets QIcon pick the nearest drawing for a request, such as the
        // 64 by 64 pixmap of the about box.
        icon.addFile(QStringLiteral(":/folder2hfs-%1.png").arg(side), QSize(side, side));
    }
    if (QImageReader::supportedImageFormats().contains("svg")) {
        icon.addFile(QStringLiteral(":/folder2hfs.svg"));
    }
    return icon;
}

// The actions are children of the delegate, so Qt deletes them with it. They are made before the
// controller receives the set, because it is handed the pointers and not a way to ask for them
// later.
AppDelegate::AppDelegate(Panels& panels, QObject* parent)
    : QObject(parent), panels_(panels), controller_(panels, this) {
    actions_.open = new QAction(appText("APP_MENU_OPEN"), this);
    actions_.open->setShortcut(QKeySequence::Open);
    connect(actions_.open, &QAction::triggered, this, &AppDelegate::open);
    actions_.openImage = new QAction(appText("APP_MENU_OPEN_IMAGE"), this);
    actions_.openImage->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(actions_.openImage, &QAction::triggered, this, [this] { openImage(false); });
    actions_.openImageReadOnly = new QAction(tr("Open Image &Read-Only..."), this);
    connect(actions_.openImageReadOnly, &QAction::triggered, this, [this] { openImage(true); });
    actions_.licenses = new QAction(appText("APP_MENU_LICENSES"), this);
    connect(actions_.licenses, &QAction::triggered, this, &AppDelegate::showLicenses);
    actions_.about = new QAction(appText("APP_MENU_ABOUT"), this);
    connect(actions_.about, &QAction::triggered, this, &AppDelegate::showAbout);
    actions_.quit = new QAction(appText("APP_MENU_QUIT"), this);
    actions_.quit->setShortcut(QKeySequence::Quit);
    connect(actions_.quit, &QAction::triggered, this, [this] { quit(true); });
    controller_.setActions(actions_);
    controller_.setBuildSettingsSource(
        [](const std::filesystem::path& source) { return AppSettings::settingsForSource(source); });
    // Extract... of every contents view: a folder picked here, the work on the
    // pool, the outcome back on the main thread.
    controller_.setExtractor([this](QWidget* parent, const std::filesystem::path& image, const QStringList& paths,
                                    const std::string& nameEncoding) {
        // The panel runs before any work starts: without a folder nothing is queued and
        // extractionEnded is not emitted.
        auto folder = panels_.runFolderPanel(parent, appText("APP_EXTRACT_INTO"));
        if (!folder) return;
        // The window may be closed while the pool is still extracting; the guarded pointer then
        // turns null and the outcome is shown without a parent.
        QPointer<QWidget> window(parent);
        // Image, paths and encoding are captured as copies, because the references passed in need
        // not outlive this handler.
        QThreadPool::globalInstance()->start([this, window, image, paths, nameEncoding, folder = *folder] {
            ExtractOutcome outcome = extractPathsOfImage(image, paths, folder, nameEncoding);
            QMetaObject::invokeMethod(
                this,
                [this, window, outcome] {
                    if (outcome.succeeded) {
                        panels_.presentMessage(window, outcome.message);
                    } else {
                        // The outcome carries only a text, so it is wrapped in a generic error for
                        // the panel.
                        panels_.presentError(window, Error{std::string(QWErrorDomain), QWGenericErrorCode,
                                                           outcome.message.toStdString()});
                    }
                    emit extractionEnded(outcome.succeeded);
                },
                Qt::QueuedConnection);
        });
    });
    // Queued, so that the caller finishes first and a request made before the event loop starts
    // still takes effect once it runs. A direct quit() would be lost there.
    terminate_ = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    connect(&controller_, &DocumentController::lastDocumentEnded, this, &AppDelegate::quitWhenIdle);
    connect(&controller_, &DocumentController::itemsDropped, this,
            [this](const std::vector<std::filesystem::path>& items) { openItems(items); });
}

AppDelegate::~AppDelegate() {
    // The controller's windows go with it; their ends must not reach a half-destroyed delegate.
    disconnect(&controller_, nullptr, this, nullptr);
    // Both windows are made without a parent, so nothing else deletes them. Deleting is harmless
    // when one was never made, as the pointer is null.
    delete licensesWindow_.data();
    delete aboutBox_.data();
}

bool AppDelegate::applicationDidFinishLaunching(const QString& resource) {
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        Error error{std::string(NSCocoaErrorDomain), NSFileReadCorruptFileError,
                    QWLocalizedText("LICENSES_UNREADABLE %@", file.errorString().toStdString())};
        panels_.presentError(nullptr, error);
        // The default handler only posts the quit and returns, so the false result is what tells
        // the caller that launching failed.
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

// The flag covers the panel as well as the opening: a document that ends while the panel is up
// would otherwise find no window left and end the app. After a cancelled panel the list is empty,
// and the last call ends the app if nothing else is open.
void AppDelegate::open() {
    panelRunning_ = true;
    std::vector<std::filesystem::path> urls = panels_.runOpenPanel(nullptr);
    // This nested call finds the flag set and puts it back to true, so its own idle check passes
    // over; the one below decides.
    openItems(urls);
    panelRunning_ = false;
    quitWhenIdle();
}

void AppDelegate::openImage(bool readOnly) {
    panelRunning_ = true;
    std::optional<std::filesystem::path> image = panels_.runOpenImagePanel(nullptr);
    if (image) {
        // The image says nothing of its names' encoding: the window starts
        // with the one last picked, and remembers what the user picks there.
        ImageWindow* window = controller_.openImageWindow(*image, AppSettings::contentsNameEncoding(), readOnly);
        connect(window->contentsView(), &ContentsView::nameEncodingChosen, this,
                [](const QString& name) { AppSettings::setContentsNameEncoding(name.toStdString()); });
    }
    panelRunning_ = false;
    quitWhenIdle();
}

// The old flag is restored, not cleared, because open() calls this with it already set. For a
// missing file followed by a good folder, the flag keeps the app alive while the error for the
// first is shown, before the second has a window.
void AppDelegate::openItems(const std::vector<std::filesystem::path>& urls) {
    bool wasRunning = panelRunning_;
    panelRunning_ = true;
    for (const auto& url : urls) {
        openItem(url, false);
    }
    panelRunning_ = wasRunning;
    quitWhenIdle();
}

void AppDelegate::openAndBuildItems(const std::vector<std::filesystem::path>& urls) {
    bool wasRunning = panelRunning_;
    panelRunning_ = true;
    for (const auto& url : urls) {
        openItem(url, true);
    }
    panelRunning_ = wasRunning;
    quitWhenIdle();
}

void AppDelegate::openItem(const std::filesystem::path& url, bool build) {
    // A name from the command line may be mistyped; say so before anything else.
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined gives false
    // too and is reported as not found. The caller's loop then goes on with the next item.
    if (!std::filesystem::exists(url, ec)) {
        Error error;
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "FILE_NOT_FOUND", url.string());
        panels_.presentError(nullptr, error);
        return;
    }
    controller_.openDocumentWithContentsOfURL(url, true, [this, build, url](const std::shared_ptr<Document>& document,
                                                                           const Error& error) {
        if (document == nullptr) {
            // A cancel was the user's own choice and needs no message.
            if (!isUserCancelledError(error)) panels_.presentError(nullptr, error);
            return;
        }
        // A document that is already building is left to go on, so asking for the same item twice
        // does not start a second build.
        if (build && !document->isRunning()) {
            if (DocumentWindow* window = controller_.windowForURL(url)) window->build();
        }
    });
}

void AppDelegate::quit(bool ask) {
    std::vector<std::shared_ptr<Document>> running = controller_.runningDocuments();
    if (!running.empty() && ask) {
        // No build puts its image in place while the user is still being asked.
        std::vector<std::shared_ptr<void>> holds;
        // The holds live until the end of this block. After a "no" they are dropped by the return
        // and the builds go on; after a "yes" every document is cancelled before the first hold
        // goes.
        for (const std::shared_ptr<Document>& document : running) holds.push_back(document->holdFinalRename());
        if (!panels_.askQuestion(nullptr, appText("APP_STOP_ALL_BUILDS %@", running.size()),
                                 appText("APP_STOP_AND_QUIT"))) {
            return;
        }
        for (const std::shared_ptr<Document>& document : running) document->cancel();
    }
    running.clear();  // the jobs alone keep their documents now
    quitting_ = true;
    // Closing only hides these two, and neither counts as a window in the idle check, so they are
    // closed here by hand.
    if (licensesWindow_) licensesWindow_->close();
    if (aboutBox_) aboutBox_->close();
    controller_.cancelAllAndCloseWindows();
    // The app ends once the last job has let its document go: nothing may
    // still run on the thread pool when the application object goes away.
    quitWhenIdle();
}

// Both counts matter: with every window closed but one build still stopping, the app waits for
// lastDocumentEnded to call this again. The test can pass more than once, so a terminate handler
// must bear repeated calls.
void AppDelegate::quitWhenIdle() {
    // With no window left there is nothing to return to on a Linux desktop:
    // the app ends once no document is open and no build or check is running.
    if (!panelRunning_ && controller_.liveDocumentCount() == 0 && controller_.windowCount() == 0) {
        terminate_();
    }
}

// Made on first use and kept, since closing hides it without deleting it. Later calls return the
// same window.
QWidget* AppDelegate::licensesWindow() {
    if (licensesWindow_ == nullptr) {
        // A dialog, so that Esc closes it like every other window of its kind.
        auto* window = new QDialog(nullptr, Qt::Window);
        window->setWindowTitle(appText("APP_LICENSES_TITLE"));
        auto* layout = new QVBoxLayout(window);
        auto* text = new QPlainTextEdit(window);
        text->setReadOnly(true);
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        text->setPlainText(licensesAttributedString_);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
        // Qt gives the Close button the reject role, so a click arrives as rejected, not accepted.
        connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::reject);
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
        // Setting the text sends the cursor and scroll position back to the start, so it is done
        // only when the text differs.
        text->setPlainText(licensesAttributedString_);
    }
    window->show();
    // show() alone does nothing for a window that is already visible behind others.
    window->raise();
    window->activateWindow();
}

QMessageBox* AppDelegate::aboutBox() {
    if (aboutBox_ == nullptr) {
        auto* box = new QMessageBox(QMessageBox::Information, appText("APP_ABOUT_TITLE"),
                                    appText("APP_ABOUT_TEXT %@", std::string(FOLDER2HFS_VERSION)),
                                    QMessageBox::Close);
        // The text is read as HTML, the inserted version string included.
        box->setTextFormat(Qt::RichText);
        box->setIconPixmap(applicationIcon().pixmap(64, 64));
        box->setWindowIcon(applicationIcon());
        // The box is shown with show(), not exec(), so the other windows stay usable beside it.
        box->setModal(false);
        aboutBox_ = box;
    }
    return aboutBox_;
}

void AppDelegate::showAbout() {
    QMessageBox* box = aboutBox();
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace hfs
