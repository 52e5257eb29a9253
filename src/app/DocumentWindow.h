// The window of one document: the source and what it holds, where the image
// goes, the build's choices, a Build button; while the build runs a progress
// bar and Cancel; afterwards the verdict, Show in Folder, Build Again, the log
// and the contents of the image. The window is deleted when it is closed; a
// build still running is cancelled first, after asking (the build replaces
// nothing while the question is up).
//
// The states never contradict: the verdict band belongs to the last build and
// says so once the choices differ from that build's; a choice that cannot
// build is said beside it, with the size estimate, before Build. The choices
// scroll (the rarer ones fold away under "More choices"), so that the window
// holds at 800x600 and at its minimum size.
#pragma once

#include <QMainWindow>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/BuildJob.h"

class QAction;
class QCheckBox;
class QScrollArea;
class QTimer;
class QToolButton;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QUrl;

namespace hfs {

class ContentsView;
class Document;
class Panels;

// The application's actions every window shows in its menus; any may be null.
struct WindowActions {
    QAction* open = nullptr;
    QAction* openImage = nullptr;
    QAction* openImageReadOnly = nullptr;
    QAction* licenses = nullptr;
    QAction* about = nullptr;
    QAction* quit = nullptr;
};

// Adds the File and Help menus of the application's actions to `window`;
// `fileItems` come between the open actions and Close Window.
void addApplicationMenus(QMainWindow* window, const WindowActions& actions, const QList<QAction*>& fileItems);

// The local folders and files among the URLs of a drag; empty when any is not local.
std::vector<std::filesystem::path> localItemsOfDrag(const QMimeData* data);

class DocumentWindow : public QMainWindow {
    Q_OBJECT
public:
    DocumentWindow(std::shared_ptr<Document> document, Panels& panels, const WindowActions& actions,
                   const BuildSettings& settings);
    ~DocumentWindow() override;

    const std::shared_ptr<Document>& document() const { return document_; }

    // The choices as the widgets hold them, and the other way round.
    BuildSettings settings() const;
    void setSettings(const BuildSettings& settings);

    // Closing asks nothing and cancels a running build (the app is quitting).
    void setClosesWithoutAsking(bool on) { closesWithoutAsking_ = on; }

    QPlainTextEdit* logView() const { return logView_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLabel* sourceLabel() const { return sourceLabel_; }
    QLabel* imageLabel() const { return imageLabel_; }
    QFrame* verdictFrame() const { return verdictFrame_; }
    QLabel* verdictLabel() const { return verdictText_; }
    QPushButton* buildButton() const { return buildButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* showInFolderButton() const { return showInFolderButton_; }
    QPushButton* changeImageButton() const { return changeButton_; }
    QLineEdit* volumeNameEdit() const { return volumeNameEdit_; }
    QComboBox* sizeBox() const { return sizeBox_; }
    QLineEdit* freeSpaceEdit() const { return freeSpaceEdit_; }
    QLineEdit* customSizeEdit() const { return customSizeEdit_; }
    QComboBox* imageKindBox() const { return kindBox_; }
    QLineEdit* driverTemplateEdit() const { return driverTemplateEdit_; }
    // Of a source image with several HFS volumes, the one copied; hidden otherwise.
    QComboBox* sourceVolumeBox() const { return sourceVolumeBox_; }
    QPlainTextEdit* excludesEdit() const { return excludesEdit_; }
    QComboBox* nameEncodingBox() const { return encodingBox_; }
    QCheckBox* includeAllBox() const { return includeAllBox_; }
    QCheckBox* followLinksBox() const { return followLinksBox_; }
    QCheckBox* skipUnreadableBox() const { return skipUnreadableBox_; }
    QCheckBox* decodeMacFilesBox() const { return decodeBox_; }
    QCheckBox* convertTextBox() const { return convertTextBox_; }
    QCheckBox* sniffTextBox() const { return sniffTextBox_; }
    QTabWidget* tabs() const { return tabs_; }
    ContentsView* contentsView() const { return contentsView_; }
    // The estimate, or why the choice cannot build, beside the size choice.
    QLabel* sizeNoteLabel() const { return sizeNoteLabel_; }
    QToolButton* moreChoicesButton() const { return moreButton_; }
    QWidget* moreChoicesPanel() const { return morePanel_; }
    QScrollArea* choicesArea() const { return choicesArea_; }
    QLabel* rememberedLabel() const { return rememberedLabel_; }
    QPushButton* useForNewWindowsButton() const { return useForNewButton_; }
    QPushButton* copyPathButton() const { return copyPathButton_; }

    // How Show in Folder opens a folder; by default the desktop's file manager
    // (QDesktopServices). False: none could be started.
    void setFolderOpener(std::function<bool(const QUrl&)> opener) { folderOpener_ = std::move(opener); }
    // Where "Use these choices for new windows" puts the choices (by default the app's settings).
    void setDefaultsSink(std::function<void(const BuildSettings&)> sink) { defaultsSink_ = std::move(sink); }

public slots:
    // Starts (or starts again) the build with the choices shown.
    void build();
    void cancelBuild();
    // Opens the image's folder in the desktop's file manager.
    void showInFolder();
    // Runs the save panel for the image's place.
    void changeImage();
    // Makes the choices shown those every new window starts from.
    void useChoicesForNewWindows();
    // Puts the image's path on the clipboard.
    void copyImagePath();

signals:
    // Folders or files dropped on the window, to open as documents of their own.
    void itemsDropped(const std::vector<std::filesystem::path>& items);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QWidget* makeChoices();
    QWidget* makeMoreChoices(QWidget* parent);
    void connectChoices();
    void setTabOrder();
    void appendToLogView(const QString& text);
    void showProgress();
    void showStage();
    void showSource();
    void showSourceVolumes(const SourceSummary& summary);
    void showImagePath();
    void showVerdict(const QString& verdict, const QString& detail, const QColor& color, int icon);
    void renderVerdict();
    void choicesChanged();
    void updateChoiceFields();
    void fillSizeChoices(HFSBuildOptions::ImageKind kind, SizeChoice wanted);
    void showSizeNote();
    void chooseDriverTemplate();
    void scrollLogToFailure();
    void updateMinimumSize();
    bool imageIsThere() const;

    std::shared_ptr<Document> document_;
    Panels& panels_;
    bool closesWithoutAsking_ = false;
    std::function<bool(const QUrl&)> folderOpener_;
    std::function<void(const BuildSettings&)> defaultsSink_;
    QScrollArea* choicesArea_ = nullptr;
    QToolButton* moreButton_ = nullptr;
    QWidget* morePanel_ = nullptr;
    QLabel* sizeNoteLabel_ = nullptr;
    QLabel* rememberedLabel_ = nullptr;
    QPushButton* useForNewButton_ = nullptr;
    QPushButton* copyPathButton_ = nullptr;
    QTimer* recountTimer_ = nullptr;
    bool fillingChoices_ = false;  // the widgets are being set, not changed by the user
    // The band's verdict as said for its build, drawn again with a note when the choices change.
    QString verdictTitle_;
    QString verdictDetail_;
    QLabel* sourceLabel_ = nullptr;
    QLabel* imageLabel_ = nullptr;
    QPushButton* changeButton_ = nullptr;
    QGroupBox* choicesBox_ = nullptr;
    QLineEdit* volumeNameEdit_ = nullptr;
    QComboBox* sizeBox_ = nullptr;
    QLineEdit* freeSpaceEdit_ = nullptr;
    QLineEdit* customSizeEdit_ = nullptr;
    QComboBox* kindBox_ = nullptr;
    QLineEdit* driverTemplateEdit_ = nullptr;
    QComboBox* sourceVolumeBox_ = nullptr;
    QLabel* sourceVolumeLabel_ = nullptr;
    QPushButton* driverTemplateButton_ = nullptr;
    QPlainTextEdit* excludesEdit_ = nullptr;
    QComboBox* encodingBox_ = nullptr;
    QCheckBox* includeAllBox_ = nullptr;
    QCheckBox* followLinksBox_ = nullptr;
    QCheckBox* skipUnreadableBox_ = nullptr;
    QCheckBox* decodeBox_ = nullptr;
    QCheckBox* convertTextBox_ = nullptr;
    QCheckBox* sniffTextBox_ = nullptr;
    QPushButton* buildButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* showInFolderButton_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QFrame* verdictFrame_ = nullptr;
    QLabel* verdictIcon_ = nullptr;
    QLabel* verdictText_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    ContentsView* contentsView_ = nullptr;
    QAction* buildAction_ = nullptr;
    QAction* cancelAction_ = nullptr;
    QAction* showInFolderAction_ = nullptr;
};

}  // namespace hfs
