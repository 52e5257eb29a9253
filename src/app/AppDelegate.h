// The application's delegate: loads the licenses text at launch, shows the
// open panel where other apps would make an empty document, opens every item
// picked or dropped as a document, shows the licenses window and the about
// box, and quits only once every build has stopped.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

#include "app/DocumentController.h"

class QAction;
class QDialog;
class QIcon;
class QMessageBox;
class QWidget;

namespace hfs {

class Panels;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kLicensesResource = ":/Licenses.txt";

    explicit AppDelegate(Panels& panels, QObject* parent = nullptr);
    // The app's icon: the SVG where Qt's SVG plugin is installed, and the
    // same drawn at six sizes, so that windows and the About box show it either way.
    static QIcon applicationIcon();
    ~AppDelegate() override;

    // Loads the licenses text from `resource`. When it cannot be read the error
    // is presented, the terminate handler runs and the result is false.
    bool applicationDidFinishLaunching(const QString& resource = QString::fromLatin1(kLicensesResource));
    // Shows the open panel instead of making an empty document; always false.
    bool applicationShouldOpenUntitledFile();
    // Opens each item as a document (the folders given on the command line,
    // or dropped on a window). With nothing left open afterwards, the app ends.
    void openItems(const std::vector<std::filesystem::path>& urls);
    // Opens each item and starts its build at once with the remembered choices.
    void openAndBuildItems(const std::vector<std::filesystem::path>& urls);

    // What ends the application; by default a queued QCoreApplication::quit().
    void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }

    QWidget* licensesWindow();
    QMessageBox* aboutBox();
    const QString& licensesAttributedString() const { return licensesAttributedString_; }
    void setLicensesAttributedString(const QString& text) { licensesAttributedString_ = text; }
    DocumentController& documentController() { return controller_; }
    const WindowActions& actions() const { return actions_; }

signals:
    // An Extract... has ended, its outcome shown (the tests wait for it).
    void extractionEnded(bool succeeded);

public slots:
    void open();
    // Opens an image to change it, or (`readOnly`) only to look into it.
    void openImage(bool readOnly = false);
    void showLicenses();
    void showAbout();
    // Quits; with builds running, asks first (unless `ask` is false), stops
    // them, and ends once every job has ended.
    void quit(bool ask = true);

private:
    void openItem(const std::filesystem::path& url, bool build);
    void quitWhenIdle();

    Panels& panels_;
    DocumentController controller_;
    QPointer<QDialog> licensesWindow_;
    QPointer<QMessageBox> aboutBox_;
    QString licensesAttributedString_;
    WindowActions actions_;
    std::function<void()> terminate_;
    bool panelRunning_ = false;
    bool quitting_ = false;
};

}  // namespace hfs
