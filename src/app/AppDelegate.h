// The application's delegate: loads the licenses text at launch, shows the
// open panel where other apps would make an empty document, opens every item
// picked as a document, and shows the licenses window on request.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

#include "app/DocumentController.h"

class QAction;
class QWidget;

namespace hfs {

class Panels;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kLicensesResource = ":/Licenses.txt";

    explicit AppDelegate(Panels& panels, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Loads the licenses text from `resource`. When it cannot be read the error
    // is presented, the terminate handler runs and the result is false.
    bool applicationDidFinishLaunching(const QString& resource = QString::fromLatin1(kLicensesResource));
    // Shows the open panel instead of making an empty document; always false.
    bool applicationShouldOpenUntitledFile();
    // Opens each item as a document (the folders given on the command line).
    void openItems(const std::vector<std::filesystem::path>& urls);

    // What ends the application; by default a queued QCoreApplication::quit().
    void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }

    QWidget* licensesWindow();
    const QString& licensesAttributedString() const { return licensesAttributedString_; }
    void setLicensesAttributedString(const QString& text) { licensesAttributedString_ = text; }
    DocumentController& documentController() { return controller_; }
    // The Options menu's checkable actions; toggling one changes the remembered setting.
    QAction* decodeMacFilesAction() const { return decodeMacFilesAction_; }
    QAction* convertTextAction() const { return convertTextAction_; }

public slots:
    void open();
    void showLicenses();

private:
    void openItem(const std::filesystem::path& url);
    void makeOptionActions();
    void quitWhenIdle();

    Panels& panels_;
    DocumentController controller_;
    QPointer<QWidget> licensesWindow_;
    QString licensesAttributedString_;
    QAction* openAction_ = nullptr;
    QAction* licensesAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QAction* decodeMacFilesAction_ = nullptr;
    QAction* convertTextAction_ = nullptr;
    std::function<void()> terminate_;
    bool panelRunning_ = false;
};

}  // namespace hfs
