// Images as the app's sources, headless: a disk image opened as a source
// builds a copy of its volume with every catalog ID kept; Resize... of an
// image window gives its volume a new size; an MFS floppy opens in an image
// window, flat and read-only. Every image is read back by hfsutils.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QMimeData>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/BuildJob.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/EditPanels.h"
#include "app/ImageEditing.h"
#include "app/ImageWindow.h"
#include "app/ResizeDialog.h"
#include "app/VolumeContents.h"
#include "check/HFSImageChecking.h"
#include "host/HostItem.h"
#include "macfiles/AppleDouble.h"
#include "mfs/MFSTestVolume.h"
#include "support/TestSupport.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {

// Drives document and image windows on disk images made on the spot, and compares the files they
// leave with what hfsutils, the library's checker or the test data say. Each test makes its image
// in a temporary directory, answers the app's panels from a script, waits for the work to end by
// signal or polling, then reads the result back. The resize and extraction panels are a
// process-wide default of ImageEditing: a test installs its own before it opens the window and
// clears the default at its end. Sources and refused images are compared byte for byte with a copy
// read beforehand.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Copies the library's byte vector into a QByteArray, so QCOMPARE can set it against file contents
// and process output.
QByteArray bytesOf(const Bytes& bytes) { return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())); }

QByteArray readBytes(const QString& path) {
    QFile file(path);
    // An unreadable file reads as empty bytes, not as an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// hfsutils' answer to `script` (sh, the image as $1), with its HOME in `home`;
// `mount` false: the script mounts (or formats) the image itself.
QByteArray hfsutils(const QTemporaryDir& home, const QString& image, const QString& script, bool mount = true) {
    QProcess hfs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // hfsutils records the mounted volume under HOME: the commands of one script find it there,
    // and the user's own record stays untouched.
    environment.insert("HOME", home.path());
    hfs.setProcessEnvironment(environment);
    // Lets a script name host files such as file0 without their directory.
    hfs.setWorkingDirectory(home.path());
    // The script runs only if hmount succeeded, while humount runs either way. Both are silenced,
    // so the output is the script's alone.
    const QString body = mount ? "hmount \"$1\" >/dev/null && { " + script + "; }; humount >/dev/null" : script;
    // "sh" fills $0 and the image becomes $1; quoted in the scripts, a path with spaces such as
    // "Old Disk.img" stays one argument.
    hfs.start("sh", {"-c", body, "sh", image});
    // A timeout gives the same empty answer as a script that printed nothing, so callers look for
    // text they expect.
    if (!hfs.waitForFinished(kBuildTimeout)) return QByteArray();
    return hfs.readAllStandardOutput();
}

// What hfsutils lists of every item of the volume: names, catalog IDs,
// codes, sizes and dates, folder by folder.
QByteArray listing(const QTemporaryDir& home, const QString& image) {
    // grep keeps the volume's name and creation date and drops lines such as the free space, which
    // may differ between a volume and its copy. In hls, -i adds the catalog IDs and -R descends
    // into folders.
    return hfsutils(home, image, "hvol | grep -e '^Volume name' -e '^Volume was created'; hls -ilaR");
}

// The source files' bytes, by their HFS paths.
struct Fixture {
    // The leading colon makes the path relative to the current folder, which is the root after
    // hmount.
    QString path;
    QByteArray bytes;
};
// The order matters: entry i is written to the host as file<i>, the name the hfsutils scripts use,
// and some tests pick entry 3 by its index.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> files = {
        {":Read Me", "written by hfsutils\n"},
        {":Folder:Kept", QByteArray(70000, '\x3c')},
        {":Folder:Inner:Deep", QByteArray("deep inside")},
        {":Later", QByteArray(3000, '\x01')},
    };
    return files;
}

// The window the app opens for an item it is handed (a source folder or image).
DocumentWindow* windowOpenedOn(AppDelegate& delegate, const QString& item) {
    delegate.setTerminateHandler([] {});
    // openItems hands back no window, so it is looked up by the same path; callers check for null.
    delegate.openItems({toPath(item)});
    return delegate.documentController().windowForURL(toPath(item));
}

// An 800K volume made by hfsutils whose IDs a new numbering would not give:
// a file copied and deleted leaves its ID unused, and drNxtCNID past it.
QString makeHFSUtilsImage(const QTemporaryDir& dir) {
    const QString image = dir.filePath("Old Disk.img");
    QFile file(image);
    // 819200 zero bytes, 800 × 1024: hformat formats a file that already has its size.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(819200)) return {};
    file.close();
    for (size_t i = 0; i < fixtures().size(); ++i) writeBytes(dir.filePath(QString("file%1").arg(i)), fixtures()[i].bytes);
    // User IDs start at 16 on HFS, so Gone takes 16, Read Me 17, Folder 18, Kept 19, Inner 20,
    // Deep 21 and Later 22. Deleting Gone leaves 16 free, whereas numbering the six remaining
    // items afresh would give 16 to 21. The && chain prints "made" only if each step worked;
    // humount follows in either case.
    const QString script =
        "hformat -l 'Old Disk' \"$1\" >/dev/null && hcopy -r file0 ':Gone' && hcopy -r file0 ':Read Me' && "
        "hmkdir :Folder && hcopy -r file1 ':Folder:Kept' && hdel ':Gone' && hmkdir :Folder:Inner && "
        "hcopy -r file2 ':Folder:Inner:Deep' && hcopy -r file3 ':Later' && echo made; humount >/dev/null";
    // `mount` is false because hformat leaves the new volume mounted itself. An empty string tells
    // the caller that a step failed.
    return hfsutils(dir, image, script, false).contains("made") ? image : QString();
}

// Panels whose Resize... dialog is answered by `resize`; nothing else is asked.
class ResizePanels : public EditPanels {
public:
    // Given the live dialog; true accepts it. Left empty, it declines.
    std::function<bool(ResizeDialog&)> resize;
    // Lets a test tell a resize refused before the dialog from one refused after it.
    int resizeRuns = 0;
    // The questions a resize does not ask get an empty or false answer at once, so a stray one
    // cannot hold up a headless run.
    std::optional<QString> askName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    ClashAnswer askClash(QWidget*, const QString&, int) override { return {}; }
    bool askQuestion(QWidget*, const QString&, const QString&) override { return false; }
    bool runGetInfo(GetInfoDialog&) override { return false; }
    void presentNote(QWidget*, const QString&) override {}
    std::optional<fs::path> folder;  // what Extract All's folder panel answers
    std::optional<fs::path> askFolder(QWidget*, const QString&) override { return folder; }
    bool runResize(ResizeDialog& dialog) override {
        // Counted before the answer, so a declined dialog counts too.
        ++resizeRuns;
        return resize && resize(dialog);
    }
};

// Types `size` into the dialog's new size and resizes.
std::function<bool(ResizeDialog&)> typedSize(const QString& size) {
    // Captures the text by value: the function is called later, when the window runs the dialog.
    return [size](ResizeDialog& dialog) {
        // The dialog can also be asked for an amount of free space, so the way of choosing is set
        // before the text.
        dialog.sizeButton()->setChecked(true);
        dialog.sizeEdit()->setText(size);
        // Text the dialog makes no choice of becomes a declined dialog.
        return dialog.choice().has_value();
    };
}

// Runs the window's Resize... and waits for its end; its outcome.
std::optional<bool> resizeThroughTheMenu(ImageWindow& window) {
    // The spy comes before the trigger, or an end signalled during the trigger would be missed.
    QSignalSpy ended(window.editing(), &ImageEditing::resizeEnded);
    window.editing()->resizeAction()->trigger();
    // wait() sees only later signals, so one already caught is looked for first. nullopt means no
    // end in time, which a test can tell from false, a resize that ended without success.
    if (ended.isEmpty() && !ended.wait(kBuildTimeout)) return std::nullopt;
    return ended.front().front().toBool();
}

// A partitioned disk whose map entries 2 and 3 are two volumes: the
// hfsutils image, and one named "Second" holding one file (also kept alone
// as "Second.img"), the last partition.
QString makeTwoVolumeDisk(const QTemporaryDir& dir) {
    const QString first = makeHFSUtilsImage(dir);
    const QString second = dir.filePath("Second.img");
    // The copy is there for its size: hformat below replaces its contents, and both volumes are
    // then 819200 bytes long.
    if (first.isEmpty() || !QFile::copy(first, second)) return {};
    const QString script = "hformat -l Second \"$1\" >/dev/null && hcopy -r file3 ':Only' && echo made; humount >/dev/null";
    if (!hfsutils(dir, second, script, false).contains("made")) return {};
    const QByteArray firstBytes = readBytes(first), secondBytes = readBytes(second);
    Bytes disk = diskWithTwoCopies(Bytes(firstBytes.begin(), firstBytes.end()));
    // Overwrites the second of the two copies. The first volume starts at 64 × 512 = 32768 and is
    // 819200 long, so the second starts at 851968. The equal sizes keep the partition map true.
    std::copy(secondBytes.begin(), secondBytes.end(), disk.begin() + 64 * 512 + secondBytes.size());
    const QString source = dir.filePath("Two Volumes.img");
    writeBytes(source, bytesOf(disk));
    return source;
}

bool passesOurChecker(const QString& image) {
    HFSImageCheckOptions options;
    options.checker = HFSCheckerChoice{{}, true};
    // Just one outcome counts as a pass; a check that could not be made is a failure here too.
    return HFSCheckImageFile(toPath(image), options).outcome == HFSImageCheckOutcome::passed;
}

}  // namespace

// QTest runs the slots in the order declared. They share the settings, which are not cleared in
// between, and the static defaults of ImageEditing.
class AppSourcesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void imageSourceBuildsACopyKeepingItsIDs();
    void imageOfSeveralVolumesCopiesTheOneChosen();
    void resizeGrowsTheImageKeepingEveryItem();
    void resizeTooSmallOrHeldElsewhereIsRefused();
    void resizeOfADiskCopyOffersItsFloppies();
    void resizeOfAPartitionGrowsTheVolumeChosen();
    void mfsFloppyOpensFlatAndReadOnly();
    void mfsFloppyAsTheSourceBuildsAnHFSVolume();
    void mfsFloppyExtractsEveryWay();

private:
    // Holds the settings until the test object goes, after the last slot.
    QTemporaryDir settingsDir_;
};

void AppSourcesTest::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("folder2hfs-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("AppSourcesTest"));
    // Has to precede any QSettings object, as existing ones keep their path.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QVERIFY(settingsDir_.isValid());
    // A static switch, so it covers each image window opened below; the tests run the checker
    // themselves where they want its verdict.
    ImageEditing::setChecksOnClose(false);
}

// Builds from an image instead of a folder and expects the same listing from hfsutils, including
// the gap a deleted file left in the catalog IDs.
void AppSourcesTest::imageSourceBuildsACopyKeepingItsIDs() {
    QTemporaryDir dir;
    const QString source = makeHFSUtilsImage(dir);
    QVERIFY2(!source.isEmpty(), "hfsutils made no source image");
    // Read before the app sees the image, for the comparison at the end.
    const QByteArray before = readBytes(source);
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    DocumentWindow* window = windowOpenedOn(delegate, source);
    QVERIFY(window != nullptr);
    // The suggested name differs from the source's, so the preset does not point the build at its
    // own source.
    QCOMPARE(presetImageName(toPath(source)), QStringLiteral("Old Disk copy.img"));
    const QString copy = dir.filePath("Old Disk copy.img");
    QVERIFY(window->document()->setImageURL(toPath(copy)));
    // The source is counted in the background; the summary's figures hold once `counted` is set.
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->sourceSummary().counted, kBuildTimeout);
    // The root, two folders and four files: the file deleted is gone.
    const SourceSummary& summary = window->document()->sourceSummary();
    QCOMPARE(int(summary.kind), int(SourceKind::HFSImage));
    QCOMPARE(summary.items, uint64_t(7));
    // The data of the four fixtures, 73031 bytes in all; the deleted file adds nothing.
    QCOMPARE(summary.bytes, uint64_t(20 + 70000 + 11 + 3000));
    QVERIFY2(window->sourceLabel()->text().contains(QStringLiteral(": disk image, 7 items,")),
             qPrintable(window->sourceLabel()->text()));
    QVERIFY2(window->sizeNoteLabel()->text().startsWith(QStringLiteral("Needs about")),
             qPrintable(window->sizeNoteLabel()->text()));
    window->build();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    // A failed build is finished as well, so the stage is checked, with the reason as the message.
    QVERIFY2(window->document()->stage() != BuildStage::Failed, qPrintable(window->document()->failureSummary()));
    QVERIFY(passesOurChecker(copy));
    // Every item with its name, ID, codes, size and dates, and the volume's name, as hfsutils reads them.
    const QByteArray original = listing(dir, source);
    // Guards the comparison below: a failed hfsutils run lists nothing, and two empty listings
    // would be equal.
    QVERIFY(original.contains("Old Disk") && original.contains("Kept"));
    QCOMPARE(listing(dir, copy), original);
    for (const Fixture& file : fixtures()) {
        // -r copies the data fork without translation, and "-" sends it to standard output.
        QCOMPARE(hfsutils(dir, copy, "hcopy -r '" + file.path + "' -"), file.bytes);
    }
    QCOMPARE(readBytes(source), before);  // the source is only read
}

// Chooses the second volume of a partitioned disk in the source window and expects the built image
// to match that volume's own image.
void AppSourcesTest::imageOfSeveralVolumesCopiesTheOneChosen() {
    QTemporaryDir dir;
    const QString source = makeTwoVolumeDisk(dir);
    QVERIFY(!source.isEmpty());
    const QString second = dir.filePath("Second.img");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    DocumentWindow* window = windowOpenedOn(delegate, source);
    QVERIFY(window != nullptr);
    const QString copy = dir.filePath("Copy.img");
    QVERIFY(window->document()->setImageURL(toPath(copy)));
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->sourceSummary().counted, kBuildTimeout);
    QComboBox* volumes = window->sourceVolumeBox();
    QVERIFY(!volumes->isHidden());
    QCOMPARE(volumes->count(), 2);
    // The number is the entry in the partition map, where entry 1 describes the map itself, so the
    // first volume is partition 2.
    QCOMPARE(volumes->itemText(0), QStringLiteral("Old Disk (partition 2)"));
    QCOMPARE(volumes->itemText(1), QStringLiteral("Second (partition 3)"));
    QCOMPARE(window->document()->sourceSummary().items, uint64_t(7));  // the first, until another is chosen
    volumes->setCurrentIndex(1);
    // Another choice is counted anew, so the figure is polled for: the root and the file Only make
    // 2.
    QTRY_COMPARE_WITH_TIMEOUT(window->document()->sourceSummary().items, uint64_t(2), kBuildTimeout);
    // The name offered follows the chosen volume, not the first one.
    QCOMPARE(window->volumeNameEdit()->placeholderText(), QStringLiteral("Second"));
    window->build();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY2(window->document()->stage() != BuildStage::Failed, qPrintable(window->document()->failureSummary()));
    // Second.img holds the very bytes put in the partition, so its listing is what the copy must
    // show.
    QCOMPARE(listing(dir, copy), listing(dir, second));
    QCOMPARE(hfsutils(dir, copy, "hcopy -r ':Only' -"), fixtures()[3].bytes);
    // A folder source shows no volume choice.
    QTemporaryDir folder;
    // An empty folder is enough: only the kind of source decides here.
    delegate.openItems({toPath(folder.path())});
    DocumentWindow* folderWindow = delegate.documentController().windowForURL(toPath(folder.path()));
    QVERIFY(folderWindow != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(folderWindow->document()->sourceSummary().counted, kBuildTimeout);
    QVERIFY(folderWindow->sourceVolumeBox()->isHidden());
}

// Grows a bare image in place from 800K to 2M, then checks the file, the items in it and the
// window that stays open on it.
void AppSourcesTest::resizeGrowsTheImageKeepingEveryItem() {
    QTemporaryDir dir;
    const QString image = makeHFSUtilsImage(dir);
    QVERIFY(!image.isEmpty());
    const QByteArray before = hfsutils(dir, image, "hls -ilaR");
    ResizePanels panels;
    panels.resize = typedSize("2M");
    // Installed before the window is made, so that the resize finds these panels.
    ImageEditing::setDefaultPanels(&panels);
    ImageWindow window(toPath(image), WindowActions{});
    QVERIFY(!window.editing()->isReadOnly());
    // Compared as an optional, so a timeout fails as well as a refusal.
    QCOMPARE(resizeThroughTheMenu(window), std::optional<bool>(true));
    QCOMPARE(panels.resizeRuns, 1);
    // In a bare image the volume is the whole file, so 2M typed gives exactly 2097152 bytes.
    QCOMPARE(QFileInfo(image).size(), qint64(2 * 1024 * 1024));
    const QString said = window.editing()->messageLabel()->text();
    QVERIFY2(said.startsWith(QStringLiteral("Old Disk.img is now 2 MiB, with ")), qPrintable(said));
    // Every item keeps its name, ID, codes and dates; the volume its name.
    QCOMPARE(hfsutils(dir, image, "hls -ilaR"), before);
    QVERIFY(hfsutils(dir, image, "hvol").contains("Old Disk"));
    for (const Fixture& file : fixtures()) QCOMPARE(hfsutils(dir, image, "hcopy -r '" + file.path + "' -"), file.bytes);
    QVERIFY(passesOurChecker(image));
    // The window shows the new volume and still edits it.
    QVERIFY(!window.editing()->isReadOnly());
    // Looked up by names after the resize, since indexes taken before it need not hold.
    QVERIFY(window.contentsView()->model()->indexOfNames(0, {"Folder", "Kept"}).isValid());
    const ContentsVolumeFacts* facts = window.contentsView()->model()->volumeFacts(window.contentsView()->model()->index(0, 0));
    // 1945600 bytes: far above the old 819200 and somewhat below the file's 2097152, as a volume's
    // blocks do not fill its whole image.
    QVERIFY(facts != nullptr && facts->size > 1900 * 1024);
    // The default points at the local `panels`, so it is cleared before they go out of scope.
    ImageEditing::setDefaultPanels(nullptr);
}

// Covers two refusals, one after the dialog for a size too small and one before it while another
// window holds the image; neither may change a byte.
void AppSourcesTest::resizeTooSmallOrHeldElsewhereIsRefused() {
    QTemporaryDir dir;
    const QString image = makeHFSUtilsImage(dir);
    QVERIFY(!image.isEmpty());
    const QByteArray before = readBytes(image);
    ResizePanels panels;
    // 40960 bytes, less than the 73031 bytes of file data alone.
    panels.resize = typedSize("40K");
    ImageEditing::setDefaultPanels(&panels);
    {
        // In a block of its own, so both windows are gone before the default panels are cleared.
        ImageWindow window(toPath(image), WindowActions{});
        // false, not nullopt: the resize did end and reported no success.
        QCOMPARE(resizeThroughTheMenu(window), std::optional<bool>(false));
        const QString said = window.editing()->messageLabel()->text();
        // The refusal names the size the contents need, in the app's units.
        QVERIFY2(said.startsWith(QStringLiteral("Old Disk.img was not resized, and is as it was: ")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("needs at least")) && said.contains(QStringLiteral("KiB")), qPrintable(said));
        QCOMPARE(readBytes(image), before);
        // A second window of the image is read-only: the first must let the image go.
        ImageWindow second(toPath(image), WindowActions{});
        QVERIFY(second.editing()->isReadOnly());
        // A size that would fit, so the other window is the only ground left for a refusal.
        panels.resize = typedSize("2M");
        // No wait follows: the refusal and its message are there when trigger() returns.
        second.editing()->resizeAction()->trigger();
        QCOMPARE(panels.resizeRuns, 1);  // refused before the dialog
        QVERIFY2(second.editing()->messageLabel()->text().contains(QStringLiteral("another window is changing it")),
                 qPrintable(second.editing()->messageLabel()->text()));
        QCOMPARE(readBytes(image), before);
    }
    ImageEditing::setDefaultPanels(nullptr);
}

// A DiskCopy image takes floppy sizes only, so its dialog has a list in place of the free text
// field.
void AppSourcesTest::resizeOfADiskCopyOffersItsFloppies() {
    QTemporaryDir dir;
    fs::create_directories(toPath(dir.filePath("Floppy")));
    writeBytes(dir.filePath("Floppy/Read Me"), "on a floppy\n");
    const QString image = dir.filePath("Floppy.image");
    HFSBuildOptions options;
    options.imageKind = HFSBuildOptions::ImageKind::DiskCopy;
    options.volumeSize = kFloppy800KBytes;
    Error error;
    QVERIFY(createImage(toPath(image), toPath(dir.filePath("Floppy")), options, &error));
    QStringList offered;
    ResizePanels panels;
    panels.resize = [&offered](ResizeDialog& dialog) {
        // Declining a dialog of the other shape makes the resize below fail instead of
        // dereferencing a null box.
        if (dialog.floppyBox() == nullptr || dialog.sizeEdit() != nullptr) return false;
        for (int i = 0; i < dialog.floppyBox()->count(); ++i) offered << dialog.floppyBox()->itemText(i);
        dialog.floppyBox()->setCurrentIndex(dialog.floppyBox()->findText(QStringLiteral("1.4 MiB (1440K)")));
        return true;
    };
    ImageEditing::setDefaultPanels(&panels);
    ImageWindow window(toPath(image), WindowActions{});
    QCOMPARE(resizeThroughTheMenu(window), std::optional<bool>(true));
    // The labels round: 1440K is 1474560 bytes, about 1.406 MiB, shown as 1.4 MiB.
    QCOMPARE(offered, QStringList({"400 KiB (400K)", "720 KiB (720K)", "800 KiB (800K)", "1.4 MiB (1440K)"}));
    // Header and disk data and nothing behind them, so the image carries no tag bytes.
    QCOMPARE(QFileInfo(image).size(), qint64(84 + kFloppy1440KBytes));
    QVERIFY(passesOurChecker(image));
    // hfsutils reads the disk behind the DiskCopy 4.2 header of 84 bytes.
    const QString disk = dir.filePath("Floppy.disk");
    // hmount expects the volume at the start of the file, so the header is cut off into a separate
    // copy.
    writeBytes(disk, readBytes(image).mid(84));
    QCOMPARE(hfsutils(dir, disk, "hcopy -r ':Read Me' -"), QByteArray("on a floppy\n"));
    ImageEditing::setDefaultPanels(nullptr);
}

// The MFS test volume of tests/mfs/ in a bare image file.
QString makeMFSImage(const QTemporaryDir& dir) {
    const QString image = dir.filePath("Old Floppy.img");
    const Bytes volume = makeVolume();
    writeBytes(image, QByteArray(reinterpret_cast<const char*>(volume.data()), qsizetype(volume.size())));
    return image;
}

// Resizes the last partition by the free space wanted, and checks both that it grew and that what
// lies before it stayed.
void AppSourcesTest::resizeOfAPartitionGrowsTheVolumeChosen() {
    QTemporaryDir dir;
    const QString disk = makeTwoVolumeDisk(dir);
    QVERIFY(!disk.isEmpty());
    const QByteArray before = readBytes(disk);
    // Taken from the volume's own image, the state the partition started in.
    const QByteArray secondListing = listing(dir, dir.filePath("Second.img"));
    ResizePanels panels;
    // Asks for 2 MiB free, where the tests above give the size of the whole volume.
    panels.resize = [](ResizeDialog& dialog) {
        dialog.freeButton()->setChecked(true);
        dialog.freeEdit()->setText(QStringLiteral("2M"));
        return dialog.choice().has_value();
    };
    ImageEditing::setDefaultPanels(&panels);
    ImageWindow window(toPath(disk), WindowActions{});
    VolumeContentsModel* model = window.contentsView()->model();
    QCOMPARE(model->rowCount(), 2);
    // The second volume's row selected: it is the one resized.
    window.contentsView()->treeView()->setCurrentIndex(window.contentsView()->treeView()->model()->index(1, 0));
    QCOMPARE(resizeThroughTheMenu(window), std::optional<bool>(true));
    const QByteArray after = readBytes(disk);
    // Only a lower bound: the old volume had less than 800K free, so reaching 2 MiB free adds more
    // than 1 MiB.
    QVERIFY(after.size() > before.size() + 1024 * 1024);
    // The map and the first volume stay byte for byte; the second holds what it held, and 2 MiB free.
    const qsizetype secondStart = 64 * 512 + 819200;
    // Starts at byte 2048, past blocks 0 to 3. Entry n of a partition map lies in block n, so
    // entry 3, whose size changes as its volume grows, is left out.
    QCOMPARE(after.mid(2048, secondStart - 2048), before.mid(2048, secondStart - 2048));
    const QString grown = dir.filePath("Grown.img");
    // Being the last partition, the volume runs to the end of the file; cut out, it is a bare
    // image hfsutils can mount.
    writeBytes(grown, after.mid(secondStart));
    QCOMPARE(listing(dir, grown), secondListing);
    QVERIFY(hfsutils(dir, grown, "hvol").contains("Volume name is \"Second\""));
    const ContentsVolumeFacts* facts = model->volumeFacts(model->index(1, 0));
    // At least, not exactly: space is handed out in whole allocation blocks.
    QVERIFY(facts != nullptr && facts->freeBytes >= 2 * 1024 * 1024);
    ImageEditing::setDefaultPanels(nullptr);
}

// Opens the floppy through the menu's path, compares the rows with the test volume's own list of
// files, and then tries what a read-only window must refuse.
void AppSourcesTest::mfsFloppyOpensFlatAndReadOnly() {
    QTemporaryDir dir;
    const QString image = makeMFSImage(dir);
    const QByteArray before = readBytes(image);
    ResizePanels panels;
    // An answer the dialog could accept, so a count of zero later shows that it was never asked.
    panels.resize = typedSize("800K");
    ImageEditing::setDefaultPanels(&panels);
    ScriptedPanels appPanels;
    appPanels.imageAnswers.push_back(toPath(image));
    AppDelegate delegate(appPanels);
    delegate.setTerminateHandler([] {});
    delegate.openImage();  // File > Open Image..., the floppy picked
    ImageWindow* window = nullptr;
    // openImage returns no window, so the image window is searched for among the top-level
    // widgets.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ImageWindow*>(top)) window = found;
    QVERIFY(window != nullptr && window->isReadable());
    VolumeContentsModel* model = window->contentsView()->model();
    QVERIFY(model->isMFS());
    QCOMPARE(model->rowCount(), 1);
    const QModelIndex volume = model->index(0, 0);
    QCOMPARE(volume.data().toString(), QStringLiteral("Old Floppy"));
    QCOMPARE(model->index(0, VolumeContentsModel::Kind).data().toString(), QStringLiteral("MFS volume"));
    // Every file flat below the volume, with its codes and both forks' sizes.
    QStringList names, codes;
    // Data and resource fork of each file, in that order.
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    for (int row = 0; row < model->rowCount(volume); ++row) {
        const ContentsEntry* entry = model->entryAt(model->index(row, 0, volume));
        // Neither a folder nor a row with children: MFS keeps its files in one flat directory.
        QVERIFY(entry != nullptr && !entry->isFolder && !model->hasChildren(model->index(row, 0, volume)));
        names << QString::fromStdString(entry->name);
        codes << model->index(row, VolumeContentsModel::Type, volume).data().toString() + "/" +
                     model->index(row, VolumeContentsModel::Creator, volume).data().toString();
        sizes.emplace_back(entry->dataSize, entry->rsrcSize);
    }
    QStringList expected;
    std::vector<std::pair<uint64_t, uint64_t>> expectedSizes;
    for (const TestFile& file : testFiles()) {
        expected << QString::fromStdString(file.name);
        expectedSizes.emplace_back(file.data.size(), file.rsrc.size());
    }
    // Compared as lists, so the order of the rows counts too.
    QCOMPARE(names, expected);
    QCOMPARE(codes, QStringList({"TEXT/ttxt", "APPL/GAME", "BINA/MPNT"}));
    QCOMPARE(sizes, expectedSizes);
    QVERIFY(window->contentsView()->summary().contains(QStringLiteral("An MFS volume of 3 files")));
    // Read-only, said in the bar; editing and resizing are refused with a sentence.
    ImageEditing* editing = window->editing();
    QVERIFY(editing->isReadOnly() && !model->isEditable());
    QVERIFY2(editing->messageLabel()->text().contains(QStringLiteral("holds an MFS volume")),
             qPrintable(editing->messageLabel()->text()));
    QVERIFY(!editing->newFolderAction()->isEnabled() && !editing->deleteAction()->isEnabled());
    // Its files come out as an HFS volume's do (mfsFloppyExtractsEveryWay).
    QVERIFY(window->contentsView()->extractAction()->isVisible());
    QVERIFY(window->contentsView()->extractAction()->isEnabled());
    QVERIFY(editing->extractAllAction()->isEnabled());
    // Unlike the editing actions checked above, this one answers: it leaves a sentence in the bar
    // and opens no dialog.
    editing->resizeAction()->trigger();
    QCOMPARE(panels.resizeRuns, 0);
    QVERIFY2(editing->messageLabel()->text().startsWith(QStringLiteral("Old Floppy.img cannot be resized from this window:")),
             qPrintable(editing->messageLabel()->text()));
    window->close();
    QCOMPARE(readBytes(image), before);
    ImageEditing::setDefaultPanels(nullptr);
}

// Here the copy changes format: the flat MFS files become the root folder's items on an HFS
// volume.
void AppSourcesTest::mfsFloppyAsTheSourceBuildsAnHFSVolume() {
    QTemporaryDir dir;
    const QString image = makeMFSImage(dir);
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    DocumentWindow* window = windowOpenedOn(delegate, image);
    QVERIFY(window != nullptr);
    const QString copy = dir.filePath("From Floppy.img");
    QVERIFY(window->document()->setImageURL(toPath(copy)));
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->sourceSummary().counted, kBuildTimeout);
    QCOMPARE(int(window->document()->sourceSummary().kind), int(SourceKind::MFSImage));
    // Three files and the root make the 4 items.
    QVERIFY2(window->sourceLabel()->text().contains(QStringLiteral(": MFS floppy, 4 items,")),
             qPrintable(window->sourceLabel()->text()));
    window->build();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY2(window->document()->stage() != BuildStage::Failed, qPrintable(window->document()->failureSummary()));
    QVERIFY(passesOurChecker(copy));
    QVERIFY(hfsutils(dir, copy, "hvol").contains("Volume name is \"Old Floppy\""));
    // One name to a line, so the newline in the checks below ties each match to a name's end.
    const QByteArray listed = hfsutils(dir, copy, "hls -1a");
    QVERIFY2(listed.contains("Read Me\n") && listed.contains("Scattered\n"), listed.constData());
    const std::vector<TestFile> files = testFiles();
    // files[0] is Read Me and files[2] is Scattered; the second one's codes, BINA/MPNT, are looked
    // for in the long listing.
    QCOMPARE(hfsutils(dir, copy, "hcopy -r ':Read Me' -"), bytesOf(files[0].data));
    QCOMPARE(hfsutils(dir, copy, "hcopy -r ':Scattered' -"), bytesOf(files[2].data));
    QVERIFY(hfsutils(dir, copy, "hls -l").contains("BINA/MPNT"));
}

// The files of `floppy` (testFiles) as an AppleDouble extraction wrote them
// into `folder`: each data fork, and the resource fork and type and creator
// in its sidecar, byte for byte.
static void verifyExtractedFloppy(const fs::path& folder, const std::vector<std::string>& names) {
    for (const TestFile& file : testFiles()) {
        const bool wanted = std::find(names.begin(), names.end(), file.name) != names.end();
        // Works both ways: a file named must be there, and one not named must be absent, so an
        // extraction of too much fails as well.
        QCOMPARE(fs::exists(folder / file.name), wanted);
        if (!wanted) continue;
        QCOMPARE(readBytes(QString::fromStdString((folder / file.name).string())), bytesOf(file.data));
        // AppleDouble keeps what a host file cannot hold in a companion named "._" plus the file's
        // name.
        auto sidecar = AppleDouble::parseFile(folder / ("._" + file.name), nullptr, nullptr);
        QVERIFY(sidecar && sidecar->finderInfo);
        Bytes codes(8);
        put32(codes, 0, file.type);
        put32(codes, 4, file.creator);
        // Finder info begins with the type in bytes 0 to 3 and the creator in 4 to 7; the rest is
        // not compared.
        QCOMPARE(Bytes(sidecar->finderInfo->begin(), sidecar->finderInfo->begin() + 8), codes);
        Bytes rsrc;
        if (sidecar->resourceFork) {
            auto reader = HostForkReader::open(*sidecar->resourceFork);
            QVERIFY(reader != nullptr);
            // One byte more than the stated length, so a fork that runs on past it shows up as a
            // wrong size; the second resize trims to what was read.
            rsrc.resize(sidecar->resourceFork->length + 1);
            rsrc.resize(reader->read(rsrc));
        }
        // Without a resource fork in the sidecar `rsrc` stays empty, which matches a file that has
        // none.
        QCOMPARE(rsrc, file.rsrc);
    }
}

// Extract All, Extract... of the selection and the drag out of an MFS
// window, each through the library's HFS copy of the floppy, which is left as it was.
void AppSourcesTest::mfsFloppyExtractsEveryWay() {
    QTemporaryDir dir;
    const QString image = makeMFSImage(dir);
    const QByteArray before = readBytes(image);
    ResizePanels panels;
    ImageEditing::setDefaultPanels(&panels);
    struct PanelsReset {
        ~PanelsReset() { ImageEditing::setDefaultPanels(nullptr); }
    } reset;  // on every return, an early one too
    ScriptedPanels appPanels;
    appPanels.imageAnswers.push_back(toPath(image));
    AppDelegate delegate(appPanels);
    delegate.setTerminateHandler([] {});
    delegate.openImage();
    ImageWindow* window = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ImageWindow*>(top)) window = found;
    QVERIFY(window != nullptr && window->contentsView()->model()->isMFS());
    ImageEditing* editing = window->editing();
    VolumeContentsModel* model = window->contentsView()->model();
    const QModelIndex volume = model->index(0, 0);
    const std::vector<TestFile> files = testFiles();
    std::vector<std::string> all;
    for (const TestFile& file : files) all.push_back(file.name);

    const fs::path everything = toPath(dir.filePath("all"));
    fs::create_directories(everything);
    // Extract All asks the editing panels for its folder, while Extract... further down asks the
    // app's own.
    panels.folder = everything;
    QSignalSpy extracted(editing, &ImageEditing::extractionEnded);
    // The bar counts the bytes of both forks: its steps reach the end before the job says it is done.
    QSignalSpy steps(editing->progressBar(), &QProgressBar::valueChanged);
    editing->extractAllAction()->trigger();
    // Checked right after the trigger, while the job is still running: it can be cancelled only
    // until it ends.
    QVERIFY(editing->cancelAction()->isEnabled());
    QVERIFY(extracted.wait(kBuildTimeout));
    QVERIFY2(extracted.front().front().toBool(), qPrintable(editing->messageLabel()->text()));
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().first().toInt(), 1000);
    QVERIFY(editing->progressBar()->isHidden() && !editing->cancelAction()->isEnabled());
    QVERIFY2(editing->messageLabel()->text().startsWith(QStringLiteral("Extracted 3 files")),
             qPrintable(editing->messageLabel()->text()));
    verifyExtractedFloppy(everything / "Old Floppy", all);
    // A failure inside the helper returns from the helper alone, so the test has to stop here
    // itself.
    if (QTest::currentTestFailed()) return;

    const fs::path chosen = toPath(dir.filePath("chosen"));
    fs::create_directories(chosen);
    appPanels.folderAnswers.push_back(chosen);
    QSignalSpy chosenEnded(&delegate, &AppDelegate::extractionEnded);
    // Rows 1 and 2 without row 0: the check below also proves that the first file was not
    // extracted.
    window->contentsView()->selectItems({model->index(1, 0, volume), model->index(2, 0, volume)});
    window->contentsView()->extractAction()->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(chosenEnded.count(), 1, kBuildTimeout);
    QVERIFY(chosenEnded.front().front().toBool());
    verifyExtractedFloppy(chosen / "Old Floppy", {files[1].name, files[2].name});
    if (QTest::currentTestFailed()) return;

    // The drag out names the files once they are complete.
    QSignalSpy dragged(editing, &ImageEditing::dragOutEnded);
    // The caller owns what mimeData returns, hence the unique_ptr.
    std::unique_ptr<QMimeData> drag(model->mimeData({model->index(1, 0, volume)}));
    QVERIFY(drag != nullptr && drag->hasFormat(QStringLiteral("text/uri-list")));
    // The files are still being written when mimeData returns, so the URLs are read only after
    // this signal.
    QVERIFY(dragged.wait(kBuildTimeout));
    QVERIFY2(dragged.front().front().toBool(), qPrintable(editing->messageLabel()->text()));
    const QList<QUrl> urls = drag->urls();
    QStringList names;
    for (const QUrl& url : urls) names << QFileInfo(url.toLocalFile()).fileName();
    // The drag carries two files for one row, the sidecar first, so urls[1] is the data file.
    QCOMPARE(names, QStringList({QString::fromStdString("._" + files[1].name), QString::fromStdString(files[1].name)}));
    verifyExtractedFloppy(toPath(QFileInfo(urls[1].toLocalFile()).path()), {files[1].name});
    window->close();
    QCOMPARE(readBytes(image), before);
}

// Creates the QApplication the windows need and runs the slots; the moc file below it is included
// because the Q_OBJECT class is declared in a .cpp.
QTEST_MAIN(AppSourcesTest)
#include "AppSourcesTest.moc"
