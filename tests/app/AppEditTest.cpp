// The image window's edits, headless: each action through the window's own
// actions with the questions answered here, then the image checked by our
// checker and read back by hfsutils (names, codes, and files byte for byte).
// A cancelled add and an add that does not fit leave the image unchanged byte
// for byte; a second window on an image is read-only; point 8's view: sorting,
// hidden items, the filter (searching the whole image), codes as the volume
// has them, the volume row; a drag out extracted off the main thread, whose
// files are handed over only once complete.
#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QPointer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QProgressBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/Document.h"
#include "app/BuildJob.h"
#include "app/EditPanels.h"
#include "app/GetInfoDialog.h"
#include "app/ImageEditing.h"
#include "app/ImageWindow.h"
#include "support/HFSImageDifference.h"
#include "app/VolumeContents.h"
#include "check/HFSImageChecking.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {

// Edit questions answered from a script; none left: cancel.
class ScriptedEditPanels : public EditPanels {
public:
    // The three queues are used up from the front, one entry per question, so a test pushes its
    // answers before it triggers the action. An answer nobody asked for stays and would go to a
    // later question.
    std::deque<QString> names;
    std::deque<ClashAnswer> clashes;
    std::deque<bool> answers;
    // Both lists only grow, so a test that counts entries clears them first. Questions come from
    // clashes and yes/no questions; a name asked for is not recorded.
    QStringList questions, notes;
    // Plays the user in the Get Info dialog: fills in its fields and returns true to apply, false
    // to cancel. It stays set until a test takes it away.
    std::function<bool(GetInfoDialog&)> info;

    std::optional<QString> askName(QWidget*, const QString&, const QString&, const QString&) override {
        if (names.empty()) return std::nullopt;
        QString name = names.front();
        names.pop_front();
        return name;
    }
    ClashAnswer askClash(QWidget*, const QString& question, int) override {
        // Recorded before the queue is looked at, so a question without a prepared answer is still
        // counted.
        questions << question;
        if (clashes.empty()) return {};
        ClashAnswer answer = clashes.front();
        clashes.pop_front();
        return answer;
    }
    bool askQuestion(QWidget*, const QString& question, const QString&) override {
        questions << question;
        if (answers.empty()) return false;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool runGetInfo(GetInfoDialog& dialog) override { return info && info(dialog); }
    void presentNote(QWidget*, const QString& note) override { notes << note; }
    // Unlike the queued answers this one is not used up: it is given to each request until the
    // test resets it.
    std::optional<fs::path> folder;
    std::optional<fs::path> askFolder(QWidget*, const QString&) override { return folder; }
};

// QVERIFY returns from this function only. A failed open marks the test as failed, but the caller
// goes on with the file missing. The file is closed, and so flushed, when the function ends.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A sentence of the text table with its one value.
QString sentence(const char* key, const QString& value) {
    // Expected messages come from the same table as the window's, so a reworded sentence does not
    // break the tests that use this.
    return QString::fromStdString(QWLocalizedText(key, value.toStdString()));
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    // The marker text keeps a file that can't be opened from looking like an empty one when
    // contents are compared.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// An AppleDouble sidecar holding only Finder information (entry 9, 32 bytes at 38).
QByteArray finderInfoSidecar(const char* type, const char* creator) {
    // Magic and version take 8 bytes, the filler 16, the entry count 2 and the one entry 12 (id,
    // offset, length): 38 in all, which is the 0x26 given as the entry's offset.
    QByteArray bytes = QByteArray::fromHex("0005160700020000") + QByteArray(16, '\0') +
                       QByteArray::fromHex("0001" "00000009" "00000026" "00000020");
    // 4 + 4 + 24 bytes make the 32 (0x20) the entry announces. Four bytes are read from each
    // argument whatever its length, so a shorter code must not be passed.
    bytes += QByteArray(type, 4) + QByteArray(creator, 4) + QByteArray(24, '\0');
    return bytes;
}

// "Edited": Read Me, Inner/data.bin, System Folder/, an empty Old Folder.
QString makeImage(const QTemporaryDir& dir, SizeChoice size = SizeChoice::Floppy800K, const QString& customSize = {},
                  HFSBuildOptions::ImageKind kind = HFSBuildOptions::ImageKind::BareVolume) {
    // The source folder stays in `dir` after the build, and its name becomes the volume's, which
    // is why messages and selected paths in the tests say "Edited".
    const QString source = dir.filePath("Edited");
    fs::create_directories(toPath(source) / "Inner");
    fs::create_directories(toPath(source) / "System Folder");
    fs::create_directories(toPath(source) / "Old Folder");
    writeFile(source + "/Read Me", "hello from the host\n");
    writeFile(source + "/Inner/data.bin", QByteArray(3000, '\x5a'));
    BuildSettings settings;
    settings.size = size;
    settings.customSize = customSize.toStdString();
    settings.imageKind = kind;
    HFSBuildOptions options;
    // An empty path means that the settings were refused or the image could not be made; tests
    // check for it, or fail at their first look at the window.
    if (!applyBuildSettings(settings, options)) return {};
    const QString image = dir.filePath("Edited.img");
    Error error;
    if (!createImage(toPath(image), toPath(source), options, &error)) return {};
    return image;
}

// hfsutils' answer to `script` on the image ($1), with its HOME in `home`.
QByteArray hfsutils(const QTemporaryDir& home, const QString& image, const QString& script) {
    // The script is pasted in as shell code, so it can hold several commands, while the image's
    // path goes in as an argument. The braces tie the whole script to a successful mount. An empty
    // answer can mean a failed mount or a timeout, so a test needs to ask for something present,
    // not just for something absent.
    QProcess hfs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    hfs.setProcessEnvironment(environment);
    hfs.start("sh", {"-c", "hmount \"$1\" >/dev/null && { " + script + "; }; humount >/dev/null", "sh", image});
    if (!hfs.waitForFinished(kBuildTimeout)) return QByteArray();
    return hfs.readAllStandardOutput();
}

bool passesOurChecker(const QString& image) {
    HFSImageCheckOptions options;
    // Leaves the host's checker out of it, so the outcome is the same on each machine.
    options.checker = HFSCheckerChoice{{}, true};
    // Only a real pass counts: an image that could not be checked gives false, just like a damaged
    // one.
    return HFSCheckImageFile(toPath(image), options).outcome == HFSImageCheckOutcome::passed;
}

// Looks the names up one level at a time below the first volume. The index belongs to the contents
// model, so it has to go through the filter model's mapFromSource before the tree view can use it.
// It is invalid when there is no such item.
QModelIndex row(ImageWindow& window, const QStringList& names) {
    return window.contentsView()->model()->indexOfNames(0, names);
}

// To be called straight after the action that starts an edit: the spy sees only signals sent after
// it is made, so nothing in between may run the event loop. True says that the edit ended, not
// that it succeeded.
bool waitForEdit(ImageWindow& window) {
    QSignalSpy ended(window.editing(), &ImageEditing::editEnded);
    return ended.wait(kBuildTimeout);
}

// File URLs, as a file manager's drag carries them. The caller owns the result, since no drag
// object takes it over here.
QMimeData* hostDrag(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    return data;
}

}  // namespace

// QTest runs the slots in the order declared, and they share the scripted panels and the
// application-wide settings, so each test has to leave both as it found them.
class AppEditTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void actionsChangeTheVolume_data();
    void actionsChangeTheVolume();
    void keepBothAndReplaceAnswerAClash();
    void cancelledAddChangesNothing();
    void fullVolumeSaysSoAndChangesNothing();
    void imageLockedByAnotherProgramSaysSo();
    void renameWithF2InTheTree();
    void secondWindowIsReadOnly();
    void checkNowAndCheckOnClose();
    void openImageReadOnlyFromTheMenu();
    void builtImageIsEditedInItsWindow();
    void applicationAddedSaysOnceWhyToRebuildTheDesktop();
    void getInfoValidatesCodes();
    void viewSortsFiltersAndShowsCodesAsTheyAre();
    void filterSearchesTheWholeVolume();
    void extractAllTakesTheFormatChosen();
    void dragOutHandsOverOnlyCompleteFiles();
    void dragOutThatCannotExtractSaysSo();
    void ownItemsDraggedBesideTheTreeAreNotAdded();
    void partitionedDiskShowsAsSuchAndEdits();

private:
    // Installed once as the panels for the image windows' edits. What a test leaves in its queues
    // or in `info` is still there for the next one.
    ScriptedEditPanels panels_;
    QTemporaryDir configDir_;  // the settings written by the windows, removed with the test
};

void AppEditTest::initTestCase() {
    // The organisation name and the configuration folder are set before the first window exists,
    // so no settings are read from or written to the user's own.
    QCoreApplication::setOrganizationName("folder2hfs-test-edit");
    QVERIFY(configDir_.isValid());
    qputenv("XDG_CONFIG_HOME", configDir_.path().toUtf8());
    ImageEditing::setDefaultPanels(&panels_);
    // Most tests change an image and then drop the window; with this on, closing would start a
    // check first. The tests about that check switch it on and off again.
    ImageEditing::setChecksOnClose(false);
}

// Each case: what the test does through the window, and what hfsutils must list after it.
struct ActionCase {
    // Starts one edit and may return before it is done; actionsChangeTheVolume does the waiting.
    std::function<void(ImageWindow&, ScriptedEditPanels&, const QTemporaryDir&)> act;
    QString hfsScript;        // run by hfsutils afterwards
    QStringList mustHold;     // lines its answer holds
    QStringList mustNotHold;  // and those it does not
};
// Lets QTest keep an ActionCase in a data column and fetch it back. It has to stand at global
// scope, after the struct and before the first use as a column type.
Q_DECLARE_METATYPE(ActionCase)

void AppEditTest::actionsChangeTheVolume_data() {
    QTest::addColumn<ActionCase>("action");
    // Drops a file and a folder with something in it onto the closed-over row "Inner". The large
    // file is compared by its MD5 sum, computed here by Qt and there by md5sum, so 70000 bytes
    // need not pass through the expected text.
    QTest::newRow("add by drop") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels&, const QTemporaryDir& dir) {
            fs::create_directories(toPath(dir.filePath("Drop/Dropped Folder")));
            writeFile(dir.filePath("Drop/Dropped Folder/inside.txt"), "inside\n");
            writeFile(dir.filePath("Drop/dropped.bin"), QByteArray(70000, '\x42'));
            std::unique_ptr<QMimeData> data(hostDrag({dir.filePath("Drop/dropped.bin"), dir.filePath("Drop/Dropped Folder")}));
            // Row and column -1 mean dropped on the parent item itself, not between two of its
            // children.
            QVERIFY(w.contentsView()->model()->dropMimeData(data.get(), Qt::CopyAction, -1, -1, row(w, {"Inner"})));
        },
        "hls -1 -a Inner; hcopy -r ':Inner:dropped.bin' - | md5sum; hcopy -r ':Inner:Dropped Folder:inside.txt' -",
        {"dropped.bin", "Dropped Folder", QString(QCryptographicHash::hash(QByteArray(70000, '\x42'), QCryptographicHash::Md5).toHex()), "inside"},
        {}};
    QTest::newRow("new folder") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels& p, const QTemporaryDir&) {
            p.names.push_back("Made Here");
            // The selected folder is the one the new folder goes into, so the listing is taken of
            // Inner and not of the root.
            w.contentsView()->selectItems({row(w, {"Inner"})});
            w.editing()->newFolderAction()->trigger();
        },
        "hls -1 -a -F Inner", {"Made Here:", "data.bin"}, {}};
    QTest::newRow("rename in place") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels&, const QTemporaryDir&) {
            // setData answers false although the rename is under way: the model does not take the
            // new name on the spot, the tree gets it once the image has been changed.
            QVERIFY(!w.contentsView()->model()->setData(row(w, {"Read Me"}), "Renamed File"));
        },
        "hls -1 -a; hcopy -r ':Renamed File' -", {"Renamed File", "hello from the host"}, {"Read Me"}};
    QTest::newRow("delete two") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels& p, const QTemporaryDir&) {
            p.answers.push_back(true);
            w.contentsView()->selectItems({row(w, {"Read Me"}), row(w, {"Inner"})});
            w.editing()->deleteAction()->trigger();
            // Can be looked at right after the trigger because the question is asked inside it.
            // Two selected items make one question that speaks of "2 items".
            QCOMPARE(p.questions.back(), sentence("APP_DELETE_QUESTION %@", "2 items"));
        },
        "hls -1 -a", {"System Folder"}, {"Read Me", "Inner"}};
    // The drag's data is made by the model itself, as in a real drag from the tree, so the drop is
    // recognised as a move inside the volume and not as files coming from the host.
    QTest::newRow("move by drag") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels&, const QTemporaryDir&) {
            VolumeContentsModel* model = w.contentsView()->model();
            std::unique_ptr<QMimeData> data(model->mimeData({row(w, {"Read Me"})}));
            QVERIFY(data != nullptr);
            model->dropMimeData(data.get(), Qt::MoveAction, -1, -1, row(w, {"Old Folder"}));
        },
        "hls -1 -a; hcopy -r ':Old Folder:Read Me' -", {"hello from the host"}, {"Read Me"}};
    // Changes several things in a single edit: codes, invisible flag, lock, label and date. The
    // codes are checked through hfsutils, while label, lock and date are read back from the model
    // after the edit.
    QTest::newRow("get info type and flags") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels& p, const QTemporaryDir&) {
            p.info = [](GetInfoDialog& d) {
                d.typeEdit()->setText(QString::fromUtf8("ABC\xc6\x92"));  // 'ƒ' is Mac OS Roman 0xC4
                d.creatorEdit()->setText("wxyz");
                d.flagBox(kHFSFinderIsInvisible)->setChecked(true);
                d.lockedBox()->setChecked(true);
                d.labelBox()->setCurrentIndex(3);
                d.modifiedEdit()->setDateTime(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 0)));
                // A field the dialog refuses disables the Apply button, and this then answers as a
                // cancel would: no edit starts and the test fails on its wait.
                return d.applyButton()->isEnabled();
            };
            w.contentsView()->selectItems({row(w, {"Read Me"})});
            w.editing()->getInfoAction()->trigger();
            // The dialog has run and returned inside trigger(), so the script can go at once and
            // does not answer a later test's dialog.
            p.info = nullptr;
        },
        "hls -1; echo ---; hls -l -a", {"---", QString::fromLatin1("Fi ABC\xc4/wxyz")}, {"Read Me\n---"}};
    QTest::newRow("get info renames the volume") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels& p, const QTemporaryDir&) {
            p.info = [](GetInfoDialog& d) {
                d.nameEdit()->setText("Renamed Disk");
                return d.applyButton()->isEnabled();
            };
            // The item at row 0 without a parent is the volume itself, so the name edited is the
            // volume's.
            w.contentsView()->selectItems({w.contentsView()->model()->index(0, 0)});
            w.editing()->getInfoAction()->trigger();
            p.info = nullptr;
        },
        "hvol", {"Volume name is \"Renamed Disk\""}, {"Volume name is \"Edited\""}};
    // The listing only shows that the folder is still there; what blessing changes is looked up in
    // the master directory block by the test itself.
    QTest::newRow("bless") << ActionCase{
        [](ImageWindow& w, ScriptedEditPanels&, const QTemporaryDir&) {
            w.contentsView()->selectItems({row(w, {"System Folder"})});
            w.editing()->blessAction()->trigger();
        },
        "hls -1 -a", {"System Folder"}, {}};
}

// Each row gets a fresh image. The edit is judged four ways: by the result the window signals, by
// our checker, by what hfsutils reads, and by what the tree shows afterwards.
void AppEditTest::actionsChangeTheVolume() {
    QFETCH(ActionCase, action);
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    QVERIFY(!image.isEmpty());
    ImageWindow window(toPath(image), WindowActions{});
    QVERIFY(!window.editing()->isReadOnly());
    // Made before the action, so an edit that ends while the action is still running is caught
    // too; the wait below accepts a count that is already 1.
    QSignalSpy ended(window.editing(), &ImageEditing::editEnded);
    QTreeView* tree = window.contentsView()->treeView();
    ContentsFilterModel* shown = window.contentsView()->filterModel();
    // One row makes Read Me invisible, and the filter would otherwise take it out of the tree.
    window.contentsView()->hiddenItemsBox()->setChecked(true);
    // Inner is opened before the edit so that the checks at the end can tell whether the refreshed
    // tree kept it open.
    tree->expand(shown->mapFromSource(row(window, {"Inner"})));
    // Kept as text, to compare with the label after a file has been added.
    const QString freeBefore = window.editing()->freeSpaceLabel()->text();
    action.act(window, panels_, dir);
    QVERIFY(ended.count() == 1 || ended.wait(kBuildTimeout));
    QVERIFY2(ended.front().front().value<EditResult>() == EditResult::Done,
             qPrintable(window.editing()->messageLabel()->text()));
    // "did not" is the wording of an edit that failed, so this catches a message at odds with the
    // result signalled.
    QVERIFY2(!window.editing()->messageLabel()->text().contains("did not"), qPrintable(window.editing()->messageLabel()->text()));
    QVERIFY(passesOurChecker(image));
    const QByteArray out = hfsutils(dir, image, action.hfsScript);
    // toLatin1 turns each character up to 0xFF into one byte of the same value. The 0xC4 expected
    // in the type code is therefore compared as the raw Mac OS Roman byte hfsutils prints, not as
    // UTF-8.
    for (const QString& line : action.mustHold) QVERIFY2(out.contains(line.toLatin1()), out.constData());
    for (const QString& line : action.mustNotHold) QVERIFY2(!out.contains(line.toLatin1()), out.constData());
    if (QString(QTest::currentDataTag()) == "bless") {
        auto disk = HFSDiskImage::diskImageWithURL(toPath(image));
        QVERIFY(disk != nullptr);
        // The first long word of the volume's Finder information holds the catalog ID of the
        // blessed System Folder, so it must equal the ID of the folder that was selected.
        QCOMPARE(disk->partitions().front()->masterDirectoryBlock().drFndrInfo[0],
                 window.contentsView()->model()->entryAt(row(window, {"System Folder"}))->cnid);
    }
    // The tree shows the change at once, keeping what was open, with the new item selected.
    const QString tag = QTest::currentDataTag();
    if (tag == "rename in place") QVERIFY(row(window, {"Renamed File"}).isValid());
    if (tag == "get info type and flags") {
        const ContentsEntry* entry = window.contentsView()->model()->entryAt(row(window, {"Read Me"}));
        QVERIFY(entry != nullptr);
        // The label sits in bits 1 to 3 of the Finder flags. Index 3 is stored as 6, and shifting
        // right by one gives 3 again.
        QCOMPARE((entry->finderFlags & kHFSFinderLabelMask) >> 1, 3);
        QVERIFY(entry->isLocked);
        // The stored date counts from the Mac's epoch, and the offset brings it to Unix seconds.
        // Both sides are local times, so the comparison holds in any time zone of the host.
        QCOMPARE(QDateTime::fromSecsSinceEpoch(static_cast<qint64>(*entry->modificationDate + kHostDateUnixOffset)),
                 QDateTime(QDate(1999, 12, 31), QTime(23, 59, 0)));
    }
    if (tag == "new folder") {
        QVERIFY(tree->isExpanded(shown->mapFromSource(row(window, {"Inner"}))));
        // A selected path starts with the volume's name and is joined by colons, as on the Mac.
        QCOMPARE(window.contentsView()->selectedPaths(), QStringList{"Edited:Inner:Made Here"});
    }
    if (tag == "add by drop") {
        QVERIFY(tree->isExpanded(shown->mapFromSource(row(window, {"Inner"}))));
        QCOMPARE(window.contentsView()->selectedPaths(), (QStringList{"Edited:Inner:dropped.bin", "Edited:Inner:Dropped Folder"}));
        QVERIFY(window.editing()->freeSpaceLabel()->text() != freeBefore);
    }
}

// Adds the same file name three times with different answers: keep both, replace, then skip. Each
// phase builds on the image the one before left.
void AppEditTest::keepBothAndReplaceAnswerAClash() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    fs::create_directories(toPath(dir.filePath("Host")));
    writeFile(dir.filePath("Host/Read Me"), "the new one\n");
    ImageWindow window(toPath(image), WindowActions{});
    panels_.questions.clear();
    // The second value says whether the answer holds for the clashes still to come; here it is for
    // this one only.
    panels_.clashes.push_back({ClashChoice::KeepBoth, false});
    // Dropped below the rows of the tree: into the root.
    std::unique_ptr<QMimeData> drag(hostDrag({dir.filePath("Host/Read Me")}));
    QVERIFY(window.contentsView()->model()->dropMimeData(drag.get(), Qt::CopyAction, -1, -1, QModelIndex()));
    QVERIFY(waitForEdit(window));
    QCOMPARE(panels_.questions.size(), 1);
    QVERIFY(passesOurChecker(image));
    QByteArray out = hfsutils(dir, image, "hcopy -r ':Read Me' -; hcopy -r ':Read Me 2' -; hls -1 -a");
    // The file already there keeps its name and its text, and the newcomer gets " 2" added to its
    // name.
    QVERIFY2(out.startsWith("hello from the host\nthe new one\n"), out.constData());
    // Nor may an item with "folder2hfs adding" in its name be left at the root once the edit is
    // done.
    QVERIFY2(!out.contains("folder2hfs adding"), out.constData());
    panels_.clashes.push_back({ClashChoice::Replace, true});
    // An invalid index stands for the root here too, as it does for a drop below the rows.
    window.editing()->addItems({toPath(dir.filePath("Host/Read Me"))}, QModelIndex());
    QVERIFY(waitForEdit(window));
    out = hfsutils(dir, image, "hcopy -r ':Read Me' -");
    QCOMPARE(out, QByteArray("the new one\n"));
    // Skip, for all: one question for both clashes, nothing added, no edit run.
    fs::create_directories(toPath(dir.filePath("Host/Old Folder")));
    // Cleared so that the count below covers this phase alone and leaves out the replace question
    // before it.
    panels_.questions.clear();
    panels_.clashes.push_back({ClashChoice::Skip, true});
    const QByteArray before = fileBytes(image);
    window.editing()->addItems({toPath(dir.filePath("Host/Read Me")), toPath(dir.filePath("Host/Old Folder"))}, QModelIndex());
    // Asked at once and not waited for: with everything skipped no edit starts, so editEnded would
    // not come and a wait would just run into its timeout.
    QVERIFY(!window.editing()->isBusy());
    QCOMPARE(panels_.questions.size(), 1);
    QCOMPARE(fileBytes(image), before);
}

// The file of 8 MiB fits into the 12 MB volume, so the only thing that can stop the add is the
// cancel, and it is large enough to be caught in the middle.
void AppEditTest::cancelledAddChangesNothing() {
    QTemporaryDir dir;
    const QString image = makeImage(dir, SizeChoice::Custom, "12M");
    QVERIFY(!image.isEmpty());
    const QString large = dir.filePath("large.bin");
    QByteArray bytes(8 * 1024 * 1024, '\0');
    // Gives a pattern that repeats after 251 bytes: byte 0 is 0, byte 1 is 7, byte 36 is 252 % 251
    // = 1. As 512 is no multiple of 251, neighbouring sectors differ, and data written to a free
    // block stands out from zeros.
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    writeFile(large, bytes);
    const QByteArray before = fileBytes(image);
    ImageWindow window(toPath(image), WindowActions{});
    ImageEditing* editing = window.editing();
    // Cancelled from the job's thread once some of the fork is written.
    editing->setProgressHook([editing](const HFSEditProgress& progress) {
        // Waits for the first bytes to be written, because a cancel before that would test nothing
        // more than an edit that did not begin.
        if (progress.bytesDone > 0) editing->cancel();
    });
    editing->addItems({toPath(large)}, QModelIndex());
    QSignalSpy ended(editing, &ImageEditing::editEnded);
    QVERIFY(ended.wait(kBuildTimeout));
    // Taken off before the results are looked at, so no later progress can cancel anything.
    editing->setProgressHook({});
    QCOMPARE(ended.front().front().value<EditResult>(), EditResult::Cancelled);
    QCOMPARE(editing->messageLabel()->text(), sentence("APP_EDIT_CANCELLED %@", "Adding 1 item to 'Edited'"));
    // The fork may have been written ahead into blocks the bitmap keeps free; nothing else moved.
    const QByteArray after = fileBytes(image);
    // The comparison sorts the differing bytes by where they lie. Only those outside the free
    // blocks are required to be none, since bytes in free blocks do not belong to any file.
    QCOMPARE(test::imageDifference(std::vector<uint8_t>(before.begin(), before.end()),
                                   std::vector<uint8_t>(after.begin(), after.end()))
                 .otherBytes,
             uint64_t{0});
    // The tree must agree with the volume: no row for a file that was not added.
    QVERIFY(!row(window, {"large.bin"}).isValid());
}

// 900 KB are 921600 bytes, more than the 819200 of the whole 800K image, so the add can't fit
// whatever else is on it.
void AppEditTest::fullVolumeSaysSoAndChangesNothing() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    const QString large = dir.filePath("too large.bin");
    writeFile(large, QByteArray(900 * 1024, '\x11'));
    const QByteArray before = fileBytes(image);
    ImageWindow window(toPath(image), WindowActions{});
    window.editing()->addItems({toPath(large)}, QModelIndex());
    QSignalSpy ended(window.editing(), &ImageEditing::editEnded);
    QVERIFY(ended.wait(kBuildTimeout));
    QCOMPARE(ended.front().front().value<EditResult>(), EditResult::Failed);
    const QString message = window.editing()->messageLabel()->text();
    // Spelled out in full instead of taken from the table, so the test covers how the action's
    // name, the failure and its reason are put together into one sentence.
    QVERIFY2(message.startsWith("Adding 1 item to 'Edited' did not happen: The volume has no room for"), qPrintable(message));
    QVERIFY2(message.endsWith("The image is as it was."), qPrintable(message));
    // Stricter than after a cancel: the room is missing from the start, so not even a free block
    // may have been written.
    QVERIFY(fileBytes(image) == before);
}

// The window is opened first and the lock taken afterwards, so the refusal has to come when the
// edit begins and not when the image is opened.
void AppEditTest::imageLockedByAnotherProgramSaysSo() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    const QByteArray before = fileBytes(image);
    ImageWindow window(toPath(image), WindowActions{});
    // Another editor (as `folder2hfs add` would be) holds the image's lock.
    Error error;
    // Holds the lock for as long as the object lives, which is until the reset further down.
    auto other = HFSVolumeEditor::editorForImage(toPath(image), {}, &error);
    QVERIFY2(other != nullptr, error.description.c_str());
    panels_.names.push_back("Blocked");
    window.editing()->newFolderAction()->trigger();
    QSignalSpy ended(window.editing(), &ImageEditing::editEnded);
    QVERIFY(ended.wait(kBuildTimeout));
    QCOMPARE(ended.front().front().value<EditResult>(), EditResult::Failed);
    const QString message = window.editing()->messageLabel()->text();
    // The message has to say which folder was not made and name the image that is in use.
    QVERIFY2(message.startsWith("Making the folder 'Blocked' did not happen: ") && message.contains("Edited.img"),
             qPrintable(message));
    // Released before the bytes are compared, so the comparison also covers anything the other
    // editor might do to the file as it lets go.
    other.reset();
    QVERIFY(fileBytes(image) == before);
    QVERIFY(!row(window, {"Blocked"}).isValid());
}

// Goes the whole way a user does, key by key, where the "rename in place" row above calls the
// model directly.
void AppEditTest::renameWithF2InTheTree() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    ImageWindow window(toPath(image), WindowActions{});
    window.show();
    // Keys go to the widget with the focus, and a window that is not yet on the screen may not
    // have it.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.contentsView()->selectItems({row(window, {"Read Me"})});
    window.contentsView()->treeView()->setFocus();
    QTest::keyClick(window.contentsView()->treeView(), Qt::Key_F2);
    // F2 opens the view's in-place editor and gives it the focus, so the focused widget has to be
    // a line edit holding the current name.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor != nullptr);
    QCOMPARE(editor->text(), QString("Read Me"));
    editor->setText("Read Me Twice");
    // Return commits the text to the model, and that starts the edit; until then nothing has been
    // written.
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(waitForEdit(window));
    QVERIFY(passesOurChecker(image));
    QCOMPARE(hfsutils(dir, image, "hcopy -r ':Read Me Twice' -"), QByteArray("hello from the host\n"));
    // The selection follows the item to its new name instead of being lost when the tree is read
    // again.
    QCOMPARE(window.contentsView()->selectedPaths(), QStringList{"Edited:Read Me Twice"});
}

// One window at a time may change an image. The test tries three ways round this rule: another
// path to the file, a file put in its place, and a window that only looks.
void AppEditTest::secondWindowIsReadOnly() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    // Held by a pointer so that the writing window can be destroyed halfway through the test,
    // which gives the image free.
    auto first = std::make_unique<ImageWindow>(toPath(image), WindowActions{});
    // Another path to the same file is the same image.
    QVERIFY(QFile::link(image, dir.filePath("link.img")));
    ImageWindow second(toPath(dir.filePath("link.img")), WindowActions{});
    QVERIFY(!first->editing()->isReadOnly());
    QVERIFY(second.editing()->isReadOnly());
    // The reason names the file as the second window was given it, the link and not the image
    // behind it.
    QCOMPARE(second.editing()->readOnlyReason(), sentence("APP_READ_ONLY_OTHER_WINDOW %@", "link.img"));
    QVERIFY(second.windowTitle().endsWith("(read-only)"));
    second.contentsView()->selectItems({row(second, {"Read Me"})});
    QVERIFY(!second.editing()->deleteAction()->isEnabled());
    // Without this flag the tree does not open its in-place editor, so F2 can't start a rename in
    // a read-only window.
    QVERIFY(!second.contentsView()->model()->flags(row(second, {"Read Me"})).testFlag(Qt::ItemIsEditable));
    QVERIFY(second.editing()->getInfoAction()->isEnabled());  // to look, not to change
    // A new file renamed over the image (as a build does) is still the image the first window edits.
    QVERIFY(QFile::copy(image, dir.filePath("rebuilt.img")));
    // The C function replaces the existing file in one step, which QFile::rename refuses to do.
    // The path now leads to a different file, while the first window is still open.
    QVERIFY(::rename(dir.filePath("rebuilt.img").toUtf8().constData(), image.toUtf8().constData()) == 0);
    ImageWindow afterRebuild(toPath(image), WindowActions{});
    QVERIFY(afterRebuild.editing()->isReadOnly());
    // Open Read-Only, with the writer gone.
    first.reset();
    // The last argument asks for read-only, so this window has no claim on the image although no
    // other window is changing it.
    ImageWindow chosen(toPath(image), WindowActions{}, "Roman", true);
    QVERIFY(chosen.editing()->isReadOnly());
    // The window opened read-only is still there, and the new one may edit all the same: looking
    // at an image does not keep others from changing it.
    ImageWindow third(toPath(image), WindowActions{});
    QVERIFY(!third.editing()->isReadOnly());
}

// Opens the same image twice through the menu, first to look and then to change; each action takes
// one of the two prepared answers.
void AppEditTest::openImageReadOnlyFromTheMenu() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    ScriptedPanels panels;
    panels.imageAnswers.push_back(toPath(image));
    panels.imageAnswers.push_back(toPath(image));
    AppDelegate delegate(panels);
    // Replaces the application's way of quitting, so that nothing the delegate does can end the
    // test process.
    delegate.setTerminateHandler([] {});
    // Finds the window opened since the last call: each one found is marked as seen and passed
    // over next time. This works as long as one window is opened between two calls, since the
    // order of the top-level widgets is not relied on.
    auto openedWindow = [] {
        ImageWindow* found = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<ImageWindow*>(top); window && !window->property("seen").toBool()) found = window;
        if (found) found->setProperty("seen", true);
        return found;
    };
    delegate.actions().openImageReadOnly->trigger();
    ImageWindow* looking = openedWindow();
    QVERIFY(looking != nullptr && looking->editing()->isReadOnly());
    QCOMPARE(looking->editing()->readOnlyReason(), text("APP_READ_ONLY_CHOSEN"));
    delegate.actions().openImage->trigger();
    ImageWindow* changing = openedWindow();
    QVERIFY(changing != nullptr && !changing->editing()->isReadOnly());
}

// Follows one document window through its life: build, edit the image it has just made, then close
// with a check.
void AppEditTest::builtImageIsEditedInItsWindow() {
    QTemporaryDir dir;
    const QString source = dir.filePath("Built");
    fs::create_directories(toPath(source));
    writeFile(source + "/Read Me", "hello\n");
    const QString image = dir.filePath("Built.img");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    // With no checker the build ends unchecked, so the image stays at the path asked for and
    // nothing depends on what the host has installed.
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    delegate.openItems({toPath(source)});
    // The pointer turns null when the window is deleted, which is how the end of the test learns
    // that the delayed close took place.
    QPointer<DocumentWindow> window = delegate.documentController().windowForURL(toPath(source));
    QVERIFY(window != nullptr && window->document()->setImageURL(toPath(image)));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    // The editing object belongs to the contents view shown in the document window, so the built
    // image is edited there without opening an image window.
    ImageEditing* editing = ImageEditing::editingOf(window->contentsView());
    QVERIFY(!editing->isReadOnly());
    panels_.names.push_back("Added in the Window");
    editing->newFolderAction()->trigger();
    QSignalSpy ended(editing, &ImageEditing::editEnded);
    QVERIFY(ended.wait(kBuildTimeout));
    QVERIFY(hfsutils(dir, image, "hls -1 -a").contains("Added in the Window\n"));
    // Closing after the change checks the image first (ours or the host's checker), then closes.
    ImageEditing::setChecksOnClose(true);
    // Made before the close, which starts the check, so the result can't be missed.
    QSignalSpy checked(editing, &ImageEditing::checkEnded);
    // The close is refused for now: the window stays until the check has ended and then closes by
    // itself.
    QVERIFY(!window->close());
    QVERIFY(checked.wait(kBuildTimeout));
    // Switched back as soon as the check is over, so the setting does not reach the tests that
    // follow.
    ImageEditing::setChecksOnClose(false);
    QCOMPARE(checked.front().front().value<HFSImageCheckOutcome>(), HFSImageCheckOutcome::passed);
    QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), kBuildTimeout);
}

// A desktop database on the volume does not know of an application added later, so the window has
// to say so, but once only, however many applications follow.
void AppEditTest::applicationAddedSaysOnceWhyToRebuildTheDesktop() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    fs::create_directories(toPath(dir.filePath("Host")));
    for (const char* name : {"Desktop DB", "Desktop DF"}) {
        writeFile(dir.filePath(QString("Host/") + name), "db");
        // A sidecar named "._" plus the file's name gives that file its type and creator when it
        // is added; only the plain file is passed to addItems.
        writeFile(dir.filePath(QString("Host/._") + name), finderInfoSidecar("BTFL", "DMGR"));
    }
    for (const char* name : {"First App", "Second App"}) {
        writeFile(dir.filePath(QString("Host/") + name), "app");
        writeFile(dir.filePath(QString("Host/._") + name), finderInfoSidecar("APPL", "TEST"));
    }
    ImageWindow window(toPath(image), WindowActions{});
    ImageEditing* editing = window.editing();
    editing->setBuildSettings(BuildSettings{});
    panels_.notes.clear();
    // A desktop database at the root, then two applications one after the other.
    editing->addItems({toPath(dir.filePath("Host/Desktop DB")), toPath(dir.filePath("Host/Desktop DF"))}, QModelIndex());
    QVERIFY(waitForEdit(window));
    // Adding the database itself is no reason for the note.
    QCOMPARE(panels_.notes.size(), 0);
    for (const char* name : {"First App", "Second App"}) {
        // One edit per application, since two in a single add could not show that the second edit
        // keeps quiet.
        editing->addItems({toPath(dir.filePath(QString("Host/") + name))}, QModelIndex());
        QVERIFY(waitForEdit(window));
    }
    QCOMPARE(panels_.notes.size(), 1);
    // The one note belongs to the first application, so it was given when the problem arose and
    // not at the end.
    QVERIFY2(panels_.notes.front().contains("First App"), qPrintable(panels_.notes.front()));
    // Rebuild Desktop removes the database, so that the Finder makes it anew.
    editing->rebuildDesktopAction()->trigger();
    QVERIFY(waitForEdit(window));
    QVERIFY(passesOurChecker(image));
    const QByteArray out = hfsutils(dir, image, "hls -1 -a");
    // Both database files are gone and an application is still there: rebuilding removes the
    // database and leaves the files it described.
    QVERIFY2(out.contains("First App\n") && !out.contains("Desktop DB") && !out.contains("Desktop DF"), out.constData());
}

// Takes one window through three checks: without a checker, with the default one, and as part of
// closing.
void AppEditTest::checkNowAndCheckOnClose() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    // On the heap because the window deletes itself when it closes; an object on the stack would
    // then be destroyed twice.
    auto* window = new ImageWindow(toPath(image), WindowActions{});
    window->editing()->setCheckerFinder([] { return std::optional<fs::path>(); });
    // One spy serves the three checks. Its list grows, so the latest result is taken from the
    // back.
    QSignalSpy checked(window->editing(), &ImageEditing::checkEnded);
    window->editing()->checkNowAction()->trigger();
    QVERIFY(checked.wait(kBuildTimeout));
    // No checker found: the band says not checked, never failed.
    QCOMPARE(checked.back().front().value<HFSImageCheckOutcome>(), HFSImageCheckOutcome::notChecked);
    QVERIFY(window->editing()->verdictLabel()->text().contains("Not checked"));
    window->editing()->setCheckerFinder({});  // the default: the host's checker or ours
    window->editing()->checkNowAction()->trigger();
    QVERIFY(checked.wait(kBuildTimeout));
    QCOMPARE(checked.back().front().value<HFSImageCheckOutcome>(), HFSImageCheckOutcome::passed);
    QVERIFY(window->editing()->verdictLabel()->text().contains("Passed"));
    // Closing after a change checks first, then closes.
    ImageEditing::setChecksOnClose(true);
    QVERIFY(window->editing()->checkOnCloseAction()->isCheckable());
    panels_.names.push_back("After");
    window->editing()->newFolderAction()->trigger();
    QVERIFY(waitForEdit(*window));
    // Making the folder outdates the earlier pass, and it is this state that makes the close below
    // wait for a new check.
    QVERIFY(window->editing()->hasUncheckedChanges());
    // Needed because the plain pointer can't tell that the window is gone; from here on it is used
    // only up to the refused close.
    QPointer<ImageWindow> alive(window);
    window->show();
    QVERIFY(!window->close());  // waits for the check
    QVERIFY(checked.wait(kBuildTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), kBuildTimeout);
    ImageEditing::setChecksOnClose(false);
}

// Drives the dialog by itself, without image or window: the entry is made by hand and nothing is
// written anywhere.
void AppEditTest::getInfoValidatesCodes() {
    ContentsEntry entry;
    entry.name = "Doc";
    entry.typeCode = 0x54455854;  // TEXT
    GetInfoDialog dialog(entry, false);
    QVERIFY(dialog.applyButton()->isEnabled());
    // An untouched dialog reports no changes, so applying it gives no reason to write to the
    // image.
    QVERIFY(!dialog.hasChanges());
    // Three ways to be wrong: too short; four characters, three of which Mac OS Roman does not
    // have; and four characters with a control character among them.
    for (const char* bad : {"AB", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\x78", "ab\x01z"}) {
        dialog.typeEdit()->setText(QString::fromUtf8(bad));
        QVERIFY2(!dialog.applyButton()->isEnabled(), bad);
        // The disabled button alone would leave the user guessing, so the dialog also has to give
        // a reason.
        QVERIFY(!dialog.problemLabel()->text().isEmpty());
    }
    dialog.typeEdit()->setText("APPL");
    QVERIFY(dialog.applyButton()->isEnabled());
    // The code is the four Mac OS Roman bytes, first character highest: A 0x41, P 0x50, P 0x50, L
    // 0x4C.
    QCOMPARE(dialog.changedInfo()->typeCode, std::optional<uint32_t>(0x4150504C));
    dialog.nameEdit()->clear();
    // The type is valid again by now, so it is the empty name alone that blocks the button.
    QVERIFY(!dialog.applyButton()->isEnabled());
    // The two characters beyond ASCII take two bytes each in UTF-8 but one in Mac OS Roman, 0xC4
    // and 0xA9; with two question marks of 0x3F that makes exactly four.
    QCOMPARE(macRomanCode(QString::fromUtf8("\xc6\x92\xc2\xa9??")), std::optional<uint32_t>(0xC4A93F3F));
}

// Prepares Read Me as an invisible file with odd codes, then looks at it through the columns, the
// hidden items box, the sorting and the filter, each step starting from the view the last one
// left.
void AppEditTest::viewSortsFiltersAndShowsCodesAsTheyAre() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    ImageWindow window(toPath(image), WindowActions{});
    panels_.info = [](GetInfoDialog& d) {
        d.typeEdit()->setText("????");
        d.creatorEdit()->clear();
        d.flagBox(kHFSFinderIsInvisible)->setChecked(true);
        return true;
    };
    window.contentsView()->selectItems({row(window, {"Read Me"})});
    window.editing()->getInfoAction()->trigger();
    panels_.info = nullptr;
    QVERIFY(waitForEdit(window));
    ContentsView* view = window.contentsView();
    VolumeContentsModel* model = view->model();
    const QModelIndex readMe = row(window, {"Read Me"});
    // Four question marks are a real code and are shown as such, while a cleared creator shows as
    // nothing; neither is replaced by a word of our own.
    QCOMPARE(readMe.siblingAtColumn(VolumeContentsModel::Type).data().toString(), QString("????"));
    QCOMPARE(readMe.siblingAtColumn(VolumeContentsModel::Creator).data().toString(), QString());
    // The volume row: its size and free space, and the status line's figure.
    const ContentsVolumeFacts* facts = model->volumeFacts(model->index(0, 0));
    // Reads the image afresh from the disk, so the figures in the window are compared with the
    // volume and not with the window's own copy.
    auto disk = HFSDiskImage::diskImageWithURL(toPath(image));
    QVERIFY(disk != nullptr);
    const HFSMasterDirectoryBlock mdb = disk->partitions().front()->masterDirectoryBlock();
    // Widened to 64 bits before the multiplication, because a 32-bit product of block count and
    // block size could wrap.
    QCOMPARE(facts->size, uint64_t{mdb.drNmAlBlks} * mdb.drAlBlkSiz);
    QCOMPARE(facts->freeBytes, uint64_t{mdb.drFreeBks} * mdb.drAlBlkSiz);
    QVERIFY(facts->freeBytes > 0 && facts->freeBytes < facts->size);
    QCOMPARE(model->index(0, VolumeContentsModel::DataSize).data().toString(),
             byteCountText(facts->size) + ", " + byteCountText(facts->freeBytes) + " free");
    QVERIFY(window.editing()->freeSpaceLabel()->text().startsWith(byteCountText(facts->freeBytes) + " free of"));
    ContentsFilterModel* shown = view->filterModel();
    const QModelIndex volume = shown->index(0, 0);
    // The names directly under the volume, in the order and choice of the filter model, so it
    // shows what the user sees and not what was read.
    auto shownNames = [&] {
        QStringList names;
        for (int r = 0; r < shown->rowCount(volume); ++r) names << shown->index(r, 0, volume).data().toString();
        return names;
    };
    // Hidden items only when asked for.
    QVERIFY(!shownNames().contains("Read Me"));
    view->hiddenItemsBox()->setChecked(true);
    QVERIFY(shownNames().contains("Read Me"));
    // Sorted by a column, names without case.
    view->treeView()->sortByColumn(VolumeContentsModel::Name, Qt::DescendingOrder);
    // The order is the reverse of Inner, Old Folder, Read Me, System Folder. Read Me is in the
    // list only because the hidden items box was ticked above.
    QCOMPARE(shownNames(), (QStringList{"System Folder", "Read Me", "Old Folder", "Inner"}));
    // At once, the filter keeps the matches among the folders read so far,
    // with the folders above them (the search of the whole image: below).
    model->childNames(row(window, {"Inner"}));
    // Inner's children were read just before, so the filter already knows data.bin. It matches
    // whatever the case, and Inner is kept because it leads there, although its own name does not
    // match.
    view->filterEdit()->setText("DATA");
    QCOMPARE(shownNames(), QStringList{"Inner"});
    view->filterEdit()->clear();
    // Clearing the filter brings back the four items, the hidden one included, as the box is still
    // ticked.
    QCOMPARE(shownNames().size(), 4);
}

// The folders here have not been opened when the filter is typed, so a match deep down can only
// come from a search of the image and not from rows already loaded.
void AppEditTest::filterSearchesTheWholeVolume() {
    QTemporaryDir dir;
    const fs::path source = toPath(dir.filePath("Nested"));
    fs::create_directories(source / "Deep" / "Er");
    fs::create_directories(source / "Shallow");
    writeFile(dir.filePath("Nested/Deep/Er/Nested Target"), "deep down\n");
    writeFile(dir.filePath("Nested/Deep/Other"), "other\n");
    writeFile(dir.filePath("Nested/Shallow/target list"), "list\n");
    writeFile(dir.filePath("Nested/Plain"), "plain\n");
    HFSBuildOptions options;
    BuildSettings settings;
    QVERIFY(applyBuildSettings(settings, options));
    const QString image = dir.filePath("Nested.img");
    Error error;
    QVERIFY(createImage(toPath(image), source, options, &error));
    ImageWindow window(toPath(image), WindowActions{}, "Roman", true);
    ContentsView* view = window.contentsView();
    VolumeContentsModel* model = view->model();
    const QModelIndex volume = model->index(0, 0);
    // Looks the row up anew at each call, so it does not hold on to an index from before the model
    // changed.
    auto deep = [&] { return model->index(model->childNames(volume).indexOf("Deep"), 0, volume); };
    // Nothing below the top level read yet.
    QVERIFY(model->canFetchMore(deep()));
    // Made before the text is set, because setting it is what starts the search.
    QSignalSpy ended(view, &ContentsView::searchEnded);
    view->filterEdit()->setText("TARGET");
    QVERIFY(ended.wait(kBuildTimeout));
    // The two are "Nested Target" and "target list"; the folders shown above them are not counted.
    QCOMPARE(view->filterStatusLabel()->text(), sentence("APP_FILTER_MATCHES %@", "2 matches"));
    // The matches with the folders above them, and those folders opened.
    ContentsFilterModel* shown = view->filterModel();
    // A std::function because the lambda calls itself. The children of an opened folder follow its
    // name in brackets, so the result shows both the rows and which folders are open.
    std::function<QStringList(const QModelIndex&)> names = [&](const QModelIndex& parent) {
        QStringList list;
        for (int r = 0; r < shown->rowCount(parent); ++r) {
            const QModelIndex at = shown->index(r, 0, parent);
            list << at.data().toString();
            if (view->treeView()->isExpanded(at)) list << "(" + names(at).join(",") + ")";
        }
        return list;
    };
    // Shallow is kept for the file inside it, while Other and Plain are gone: neither matches nor
    // leads to a match.
    QCOMPARE(names(shown->index(0, 0)), (QStringList{"Deep", "(Er,(Nested Target))", "Shallow", "(target list)"}));
    view->filterEdit()->clear();
    QCOMPARE(view->filterStatusLabel()->text(), QString());
    // The whole tree is back, without the search's own choice of rows left in it.
    QCOMPARE(shown->rowCount(shown->index(0, 0)), 3);  // Deep, Shallow, Plain
    // Every match counted; only `limit` of them go into the tree.
    const ContentsSearchResult some =
        VolumeContentsModel::searchImage(toPath(image), HFSNameEncoding::roman(), "e", false, 2, nullptr);
    QVERIFY(some.problem.isEmpty());
    // Shallow and Plain have no "e" in their names, which leaves five of the seven items.
    QCOMPARE(some.matches, uint64_t{5});  // Deep, Er, Nested Target, Other, target list
    QCOMPARE(some.shown, uint64_t{2});
    QCOMPARE(some.volumes.size(), size_t{1});
    // Each chain leads to one match to be shown, so the limit of 2 gives two chains although five
    // items matched.
    QCOMPARE(some.volumes.front().chains.size(), size_t{2});
}

// The window's own extraction, with the folder question answered by the script and the format
// taken from the box.
void AppEditTest::extractAllTakesTheFormatChosen() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toUtf8());  // the message names the folder from "~"
    ImageWindow window(toPath(image), WindowActions{});
    ContentsView* view = window.contentsView();
    // Picked by the key stored with the entry and not by its position or label, so the list can be
    // reordered or reworded.
    view->extractFormatBox()->setCurrentIndex(view->extractFormatBox()->findData("macbinary"));
    fs::create_directories(toPath(dir.filePath("out")));
    panels_.folder = toPath(dir.filePath("out"));
    QSignalSpy ended(window.editing(), &ImageEditing::extractionEnded);
    window.editing()->extractAllAction()->trigger();
    QVERIFY(ended.wait(kBuildTimeout));
    // Put back before the results are compared, so a mismatch there does not leave a wrong home
    // folder for the tests that follow.
    qputenv("HOME", home);
    panels_.folder.reset();
    QVERIFY(ended.front().front().toBool());
    // Counts what makeImage put on the volume: Read Me and data.bin, and the folders Inner, System
    // Folder and Old Folder. The items go into a new folder named after the volume, not straight
    // into the one chosen.
    QCOMPARE(window.editing()->messageLabel()->text(),
             QString::fromStdString(QWLocalizedText("APP_EXTRACTED %@ %@ %@", "2 files", "3 folders", "~/out/Edited")));
    // MacBinary: a 128-byte header, then the data fork.
    QDir inner(dir.filePath("out/Edited/Inner"));
    // The file's name is taken from the folder as found, so the test does not depend on how the
    // format names its files.
    const QStringList files = inner.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QByteArray written = fileBytes(inner.filePath(files.front()));
    // The fork's 3000 bytes follow the header directly. What pads the file after them is not
    // looked at.
    QCOMPARE(written.mid(128, 3000), QByteArray(3000, '\x5a'));
}

void AppEditTest::dragOutHandsOverOnlyCompleteFiles() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    ImageWindow window(toPath(image), WindowActions{}, "Roman", true);  // read-only windows drag out too
    ImageEditing* editing = window.editing();
    VolumeContentsModel* model = window.contentsView()->model();
    // The drag's extraction is held after its first item until the test lets it go.
    QSemaphore reached, letGo;
    // Atomic because the hook counts on the extraction's thread while the test reads the number on
    // its own.
    std::atomic<int> items{0};
    editing->setDragOutProgressHook([&](const ExtractProgress&) {
        // The old value is compared, so the first call alone stops here and the later ones run
        // through.
        if (items++ == 0) {
            reached.release();
            (void)letGo.tryAcquire(1, kBuildTimeout / 4);
        }
    });
    QSignalSpy ended(editing, &ImageEditing::dragOutEnded);
    // Both drags below use this same list, since the second must find the first one's files again.
    const QModelIndexList dragged{row(window, {"Read Me"}), row(window, {"Inner"})};
    // Asking for the drag's data is what starts the extraction. The data offers the URL format at
    // once, before there is any file behind it.
    std::unique_ptr<QMimeData> data(model->mimeData(dragged));
    QVERIFY(data != nullptr && data->hasFormat("text/uri-list"));
    // The drag started with the extraction half done: the window goes on
    // answering (the bar shows the progress) and a drop now gets no file, not half of them.
    QVERIFY(reached.tryAcquire(1, kBuildTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(editing->messageLabel()->text().startsWith("Extracting 2 items to be dragged out: "), kBuildTimeout);
    QVERIFY(!editing->progressBar()->isHidden());
    // Asking for the URLs too early gives an empty list, and the asking also puts the "not ready"
    // message into the window, which the next line looks for.
    QVERIFY(data->urls().isEmpty());
    QCOMPARE(editing->messageLabel()->text(), sentence("APP_DRAG_NOT_READY %@", "2 items"));
    // Lets the held extraction go on; the wait after this runs the event loop, through which its
    // end is signalled.
    letGo.release();
    QVERIFY(ended.wait(kBuildTimeout));
    QVERIFY(ended.front().front().toBool());
    QCOMPARE(editing->messageLabel()->text(), sentence("APP_DRAG_READY %@", "2 items"));
    QVERIFY(editing->progressBar()->isHidden());
    // Once done, the drag's data and the next drag of the same items (no
    // second extraction) name every file, each complete.
    const int written = items.load();
    std::unique_ptr<QMimeData> again(model->mimeData(dragged));
    // The hook has not been called again, so the second drag was served from the files already
    // extracted.
    QCOMPARE(items.load(), written);
    QCOMPARE(again->urls(), data->urls());
    const QList<QUrl> urls = again->urls();
    QStringList names;
    for (const QUrl& url : urls) names << QFileInfo(url.toLocalFile()).fileName();
    // AppleDouble (the format chosen at first): each item with its sidecar of Finder information.
    QCOMPARE(names, (QStringList{"._Inner", "._Read Me", "Inner", "Read Me"}));
    // The order follows the sorted names above: 0 and 1 are the sidecars, 2 is the folder Inner
    // and 3 is Read Me.
    QCOMPARE(fileBytes(urls[3].toLocalFile()), QByteArray("hello from the host\n"));
    QCOMPARE(fileBytes(urls[2].toLocalFile() + "/data.bin"), QByteArray(3000, '\x5a'));
    // Dropped back on the tree it is a move, which a read-only window refuses.
    QVERIFY(!model->canDropMimeData(data.get(), Qt::MoveAction, -1, -1, row(window, {"Old Folder"})));
    // The hook refers to the semaphores and the counter, which are destroyed before the window
    // declared above them, so it must not stay set.
    editing->setDragOutProgressHook(nullptr);
}

void AppEditTest::dragOutThatCannotExtractSaysSo() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    ImageWindow window(toPath(image), WindowActions{});
    // Extraction reads the image by its path, so moving the file away after the window has opened
    // makes it fail with the tree still filled.
    QVERIFY(QFile::rename(image, dir.filePath("Moved.img")));  // gone from under the window
    QSignalSpy ended(window.editing(), &ImageEditing::dragOutEnded);
    std::unique_ptr<QMimeData> data(window.contentsView()->model()->mimeData({row(window, {"Read Me"})}));
    QVERIFY(ended.wait(kBuildTimeout));
    // The end is signalled for a failure too, with false, so whoever waits for a drag is not left
    // waiting.
    QVERIFY(!ended.front().front().toBool());
    QVERIFY2(window.editing()->messageLabel()->text().startsWith("The items dragged out could not be extracted: "),
             qPrintable(window.editing()->messageLabel()->text()));
    // A failed extraction looks to the drop target like one that is not ready: no files, instead
    // of names that lead nowhere.
    QVERIFY(data->urls().isEmpty());
}

// Dropping beside the tree adds files to the image. An item dragged out of the same window carries
// file URLs as well, so the window must tell it from a drag that comes from the host.
void AppEditTest::ownItemsDraggedBesideTheTreeAreNotAdded() {
    QTemporaryDir dir;
    const QString image = makeImage(dir);
    ImageWindow window(toPath(image), WindowActions{});
    QSignalSpy ended(window.editing(), &ImageEditing::dragOutEnded);
    std::unique_ptr<QMimeData> own(window.contentsView()->model()->mimeData({row(window, {"Read Me"})}));
    QVERIFY(ended.wait(kBuildTimeout));
    QVERIFY(!own->urls().isEmpty());  // the extracted copy, which is not to come back in as a new item
    // The source file makeImage left behind serves as the host's drag. It has the same name as the
    // item dragged out, so the name can't be what tells the two apart.
    std::unique_ptr<QMimeData> host(hostDrag({dir.filePath("Edited/Read Me")}));
    for (QMimeData* data : {own.get(), host.get()}) {
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        // Starts out refused, so only the window's own handling can make it accepted.
        enter.ignore();
        QApplication::sendEvent(&window, &enter);
        // Checked both ways: the host's file is taken and the window's own item is not, which
        // rules out a window that simply refuses or accepts everything.
        QCOMPARE(enter.isAccepted(), data == host.get());
    }
}

// The volume lies behind a partition map here, so each read and write has to be shifted by its
// offset; an edit that ignored it would damage the map or miss the volume.
void AppEditTest::partitionedDiskShowsAsSuchAndEdits() {
    QTemporaryDir dir;
    const QString image = makeImage(dir, SizeChoice::Custom, "2M", HFSBuildOptions::ImageKind::PartitionedDisk);
    QVERIFY(!image.isEmpty());
    ImageWindow window(toPath(image), WindowActions{});
    VolumeContentsModel* model = window.contentsView()->model();
    QCOMPARE(window.contentsView()->summary(), QString("1 HFS volume on a partitioned disk in Edited.img"));
    QCOMPARE(model->index(0, VolumeContentsModel::Kind).data().toString(), QString("Partition 1"));
    // A bare volume would start at 0, so a larger offset shows that it was found through the map.
    QVERIFY(model->volumeFacts(model->index(0, 0))->offset > 0);
    panels_.names.push_back("On the Partition");
    window.editing()->newFolderAction()->trigger();
    QVERIFY(waitForEdit(window));
    QVERIFY2(!window.editing()->messageLabel()->text().contains("did not"), qPrintable(window.editing()->messageLabel()->text()));
    QVERIFY(passesOurChecker(image));
    // hfsutils gets the image as it is and finds the volume by the map, so the map must have
    // survived the edit as well.
    QVERIFY(hfsutils(dir, image, "hls -1 -a").contains("On the Partition\n"));
    QVERIFY(row(window, {"On the Partition"}).isValid());
}

// The windows tested need an application object, which this main function makes before the first
// test. The moc output is included after it because the class is declared in this source file.
QTEST_MAIN(AppEditTest)
#include "AppEditTest.moc"
