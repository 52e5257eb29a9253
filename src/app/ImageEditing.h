// Editing the image a contents view shows, through the library's in-place
// editor: add (a drop of host files on a folder row), New Folder, Rename,
// Delete, Move (a drag within the tree), Get Info, Bless, Rebuild Desktop, and
// Check Now. Each edit is one transaction of the editor run on the global
// pool (EditJob.h) with progress and Cancel; a failed or cancelled edit leaves
// the image as it was and says why in the edit bar. After each edit the view
// reads the volume again, keeping what was open and selected.
//
// One writer per image in the app: the first view to open an image edits
// it, every other view of the same file (by device and inode) is read-only
// until the writer goes away. Between programs the editor's lock
// (HFSEditLock.h) keeps a second writer out; its refusal is said like any failure.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/BuildJob.h"
#include "app/EditJob.h"
#include "app/ExtractJob.h"
#include "check/HFSImageChecking.h"

class QAction;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace hfs {

class ContentsView;
class EditPanels;
struct DragOutFiles;
struct ResizeChoice;

class ImageEditing : public QObject {
    Q_OBJECT
public:
    // The settings key of "Check when closing after changes" (on unless turned off).
    static constexpr const char* kCheckOnCloseKey = "edit/checkOnClose";

    // The panels every new editing asks through (null: Qt's own).
    static void setDefaultPanels(EditPanels* panels);
    // The editing of `view`, made (with its bar below the tree) when it has none.
    static ImageEditing* editingOf(ContentsView* view);

    ~ImageEditing() override;

    // Shows `image` in the view and edits it, unless `readOnly`, the file
    // cannot be written, or another view of this app edits it.
    bool openImage(const std::filesystem::path& image, bool readOnly = false);
    // Gives up the image (its writer's place included) and clears the bar.
    void closeImage();
    bool isReadOnly() const { return readOnly_; }
    // Why the view is read-only, in a sentence; empty when it edits.
    const QString& readOnlyReason() const { return readOnlyReason_; }
    // Read-only because the user opened it so, not for want of the right to write.
    bool isReadOnlyByChoice() const { return readOnlyByChoice_; }

    // The reading options of adds: the build's choices.
    void setBuildSettings(const BuildSettings& settings) { settings_ = settings; }
    void setCheckerFinder(CheckerFinder finder) { findChecker_ = std::move(finder); }
    void setPanels(EditPanels* panels) { panels_ = panels; }
    // Called on the job's thread with each step of progress (tests cancel from it).
    void setProgressHook(std::function<void(const HFSEditProgress&)> hook) { progressHook_ = std::move(hook); }
    // Called on the extracting thread with each item a drag out's extraction writes.
    void setDragOutProgressHook(std::function<void(const ExtractProgress&)> hook) { dragOutHook_ = std::move(hook); }

    bool isBusy() const { return busy_; }
    // Changes were made since the last check.
    bool hasUncheckedChanges() const { return uncheckedChanges_; }
    // For a window closing: true when the close must wait, for the running
    // edit to stop (it is cancelled) or for the check after changes; `window`
    // is closed again once that has ended (a check that finds problems keeps
    // it open, the band saying why, and the next close closes).
    bool holdsClose(QWidget* window);
    static bool checksOnClose();
    static void setChecksOnClose(bool on);

    QAction* newFolderAction() const { return newFolder_; }
    QAction* renameAction() const { return rename_; }
    QAction* deleteAction() const { return delete_; }
    QAction* getInfoAction() const { return getInfo_; }
    QAction* blessAction() const { return bless_; }
    QAction* rebuildDesktopAction() const { return rebuildDesktop_; }
    QAction* checkNowAction() const { return checkNow_; }
    QAction* checkOnCloseAction() const { return checkOnClose_; }
    QAction* cancelAction() const { return cancel_; }
    QAction* extractAllAction() const { return extractAll_; }
    QAction* resizeAction() const { return resize_; }

    QWidget* bar() const { return bar_; }
    QLabel* messageLabel() const { return message_; }
    QLabel* freeSpaceLabel() const { return freeSpace_; }
    QProgressBar* progressBar() const { return progress_; }
    QFrame* verdictBand() const { return band_; }
    QLabel* verdictLabel() const { return verdict_; }
    // The last check's outcome; nothing before the first.
    std::optional<HFSImageCheckOutcome> lastCheck() const { return lastCheck_; }

public slots:
    void newFolder();
    void renameSelection();
    void deleteSelection();
    void getInfo();
    void blessSelection();
    void rebuildDesktop();
    void checkNow();
    void cancel();
    // Every volume's items into a folder the user picks, in the view's format.
    void extractAll();
    // Asks the image's new size or free space, gives its volume that size
    // (every item keeping its catalog ID), checked before it replaces the
    // image, and shows the contents again (ImageEditingResize.cpp).
    void resizeImage();
    // Adds host items into the folder row `folder` of the model (invalid: the first volume's root).
    void addItems(const std::vector<std::filesystem::path>& items, const QModelIndex& folder);
    void moveItems(const QList<QPersistentModelIndex>& items, const QModelIndex& folder);
    void renameItem(const QModelIndex& item, const QString& newName);

signals:
    void editEnded(hfs::EditResult result);
    void checkEnded(hfs::HFSImageCheckOutcome outcome);
    void extractionEnded(bool succeeded);
    // The extraction of a drag out ended (not for one given up for a newer drag or an edit).
    void dragOutEnded(bool succeeded);
    void resizeEnded(bool succeeded);

private:
    ImageEditing(ContentsView* view, EditPanels* panels);
    void makeBar();
    void makeActions();
    void updateActions();
    void showFreeSpace();
    void say(const QString& text, bool isFailure);
    // Runs `steps` as one edit of the volume of `item`; `select` is selected after it.
    void startEdit(const QString& what, const QModelIndex& item, EditSteps steps, std::vector<QStringList> select);
    void editFinished(const QString& what, const EditOutcome& outcome, const std::vector<QStringList>& select);
    void checkFinished(const HFSImageCheckReport& report);
    QStringList placeOf(const QModelIndex& item, const QString& name = {}) const;
    // The folder a new item goes in: the selected folder, the selected item's, or the first volume's root.
    QModelIndex currentFolder() const;
    // False (and said) when `folder` holds another item named `name`, case aside.
    bool nameIsFree(const QModelIndex& folder, const QString& name, const QModelIndex& except);
    bool claimWriter(const std::filesystem::path& image);
    // Another view of this app is the image's writer.
    bool anotherViewWrites() const;
    void makeResizeAction();
    void startResize(const ResizeChoice& choice);
    void resizeFinished(bool succeeded, bool cancelled, const QString& message);
    void releaseWriter();
    // A drag of `items` started: their extraction into a temporary folder
    // starts on the pool, unless the same items of the image as it is now
    // were extracted already (ImageEditingDragOut.cpp).
    std::shared_ptr<DragOutFiles> prepareDragOut(const QModelIndexList& items);
    void dragOutFinished(uint64_t serial, const ExtractOutcome& outcome);
    void dragOutProgressed(uint64_t serial, const ExtractProgress& progress);
    // Gives up the drag out's extraction (an edit changes the image under it).
    void dropDragOut();

    ContentsView* view_ = nullptr;
    EditPanels* panels_ = nullptr;
    std::filesystem::path image_;
    bool readOnly_ = true;
    QString readOnlyReason_;
    bool readOnlyByChoice_ = false;
    std::vector<std::string> writerKeys_;
    BuildSettings settings_;
    CheckerFinder findChecker_;
    std::function<void(const HFSEditProgress&)> progressHook_;
    std::shared_ptr<std::atomic<bool>> cancelFlag_;
    bool busy_ = false;
    QString runningWhat_;  // the running edit, as its messages name it
    bool uncheckedChanges_ = false;
    bool toldOfDesktop_ = false;
    std::optional<HFSImageCheckOutcome> lastCheck_;
    QPointer<QWidget> closing_;
    bool checkedForClose_ = false;

    // The extraction of the last drag out; its folder stays until the next
    // drag or the window goes, for the file manager copies after the drop.
    struct DragOut {
        uint64_t serial = 0;      // which drag, for the job's answers
        uint64_t generation = 0;  // the image's generation it was extracted from
        QStringList paths;
        std::string encoding, convention;
        std::shared_ptr<QTemporaryDir> folder;  // shared with the job writing into it
        std::shared_ptr<std::atomic<bool>> cancel;
        std::shared_ptr<DragOutFiles> files;
        bool running = false;
        bool failed = false;
        bool toldNotReady = false;
    };
    DragOut dragOut_;
    uint64_t dragSerial_ = 0;
    uint64_t generation_ = 0;  // a new one each time the image is opened or changed
    std::function<void(const ExtractProgress&)> dragOutHook_;
    QWidget* bar_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* freeSpace_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QFrame* band_ = nullptr;
    QLabel* verdict_ = nullptr;
    QAction* newFolder_ = nullptr;
    QAction* rename_ = nullptr;
    QAction* delete_ = nullptr;
    QAction* getInfo_ = nullptr;
    QAction* bless_ = nullptr;
    QAction* rebuildDesktop_ = nullptr;
    QAction* checkNow_ = nullptr;
    QAction* checkOnClose_ = nullptr;
    QAction* cancel_ = nullptr;
    QAction* extractAll_ = nullptr;
    QAction* resize_ = nullptr;
};

}  // namespace hfs
