// The desktop app, headless: the document flow with the panels answered by
// the test, the check step with stand-in checker scripts, and the launch.
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QItemSelectionModel>
#include <QTreeView>
#include <QUrl>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPointer>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/AppTestSupport.h"
#include "app/BuildJob.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/Panels.h"
#include "app/VolumeContents.h"
#include "diskimage/HFSImageConversion.h"
#include "support/MacFileWriters.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "support/QWTextTable.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {





// A failed open ends this helper, not the calling test: QVERIFY marks the test as failed and
// returns from the function it stands in. WriteOnly truncates, so writing to an existing path
// replaces its whole content.
void writeText(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    if (executable) {
        // The mode is set after the file is closed, because Linux refuses to execute a file that
        // is still open for writing. setPermissions replaces the whole mode, so owner read is
        // listed as well: the shell has to read a script that starts with a #! line.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

// A stand-in checker: prints what it was given, then `body`.
QString makeChecker(const QTemporaryDir& dir, const QString& name, const QByteArray& body, bool executable = true) {
    QString path = dir.filePath(name);
    // The arguments are echoed before the body runs, so they reach the output even when the body
    // exits early. The script's exit status is the body's, and that is what the tests use to
    // choose between a passed and a failed check. $2 is the image under check.
    writeText(path, "#!/bin/sh\necho \"args: $1 $2\"\n" + body + "\n", executable);
    return path;
}

// A small source folder the build can take.
// `dataSize`: the bytes of its one larger file.
QString makeSource(const QTemporaryDir& dir, const QString& name, int dataSize = 5000) {
    QString folder = dir.filePath(name);
    // Creates the outer folder and Inner in one call. Together with the two files below that makes
    // four items, the number the source summary is compared with in folderBuildsAndPassesTheCheck
    // and buildAgainRescansTheSource.
    fs::create_directories(toPath(folder) / "Inner");
    // These 20 bytes are relied on elsewhere: readsBack looks for them at the end of the hfsutils
    // output, and other tests compare the file's size or the sum of the source's bytes with them.
    writeText(folder + "/Read Me", "hello from the host\n");
    writeText(folder + "/Inner/data.bin", QByteArray(dataSize, '\x5a'));
    return folder;
}

// A file that cannot be opened gives a marker text instead of an empty array, so a comparison with
// real content fails and shows the reason in the failure message.
QByteArray fileBytes(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// The size is passed explicitly because the data may hold zero bytes. This QByteArray constructor
// makes a deep copy, so the result may outlive the Bytes it came from.
QByteArray bytesOf(const Bytes& bytes) { return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())); }

// Runs `script` with the image as $1 and HOME in `home` (hfsutils keeps its
// current volume there); its standard output.
QByteArray hfsutils(const QTemporaryDir& home, const QString& image, const QString& script) {
    // The image is mounted, the script runs if that worked, and the image is unmounted in either
    // case. The shell's exit status is therefore that of humount; callers judge the script by its
    // output.
    QProcess hfs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Tests run with a HOME of their own, so the current volume recorded by one run is not picked
    // up by another or by the user's own hfsutils.
    environment.insert("HOME", home.path());
    hfs.setProcessEnvironment(environment);
    // After -c and its command, sh takes the next argument as $0 and the one after it as $1, hence
    // the extra "sh" before the image. Passing the path as an argument keeps spaces and quotes in
    // it out of the shell's parsing. The output of hmount and humount is dropped, so callers see
    // the script's alone.
    hfs.start("sh", {"-c", "hmount \"$1\" >/dev/null && { " + script + "; }; humount >/dev/null", "sh", image});
    // A missing sh or a timeout gives an empty array. Callers look for expected text in the
    // result, so this shows up as a failed comparison and not as a hang.
    if (!hfs.waitForFinished(kBuildTimeout)) return QByteArray();
    return hfs.readAllStandardOutput();
}

// hfsutils reads a copy of a built image of makeSource's folder back (padded
// to the 800K it mounts at least): its text file, byte for byte.
bool readsBack(const QTemporaryDir& home, const QString& image) {
    // Padding changes the file, so it is done on a copy and the built image keeps its length. An
    // older copy is removed first because QFile::copy does not overwrite an existing file.
    QString copy = home.filePath("readback.img");
    QFile::remove(copy);
    if (!QFile::copy(image, copy)) return false;
    QFile padded(copy);
    // 800K is 800 * 1024 = 819200 bytes. A smaller copy is extended at its end to exactly that; a
    // larger one is left as it is.
    if (padded.size() < 819200 && !padded.resize(819200)) return false;
    // The listing comes first and the file's text after it, which is why the text is tested with
    // endsWith. Because of the && no text is copied out if the listing fails.
    QByteArray out = hfsutils(home, copy, "hls -1 -a && hcopy -r ':Read Me' -");
    QFile::remove(copy);
    return out.contains("Inner\n") && out.endsWith("hello from the host\n");
}

// Opens `source` in the delegate and sets where its image goes.
DocumentWindow* openWindow(AppDelegate& delegate, const QString& source, const QString& image) {
    // A source that is already open gets its existing window back, since the window is looked up
    // by the source path. The result is null if no window was opened or if the document refused
    // the image place; an empty image keeps the place the document proposes itself.
    delegate.openItems({toPath(source)});
    DocumentWindow* window = delegate.documentController().windowForURL(toPath(source));
    if (window != nullptr && !image.isEmpty() && !window->document()->setImageURL(toPath(image))) return nullptr;
    return window;
}

// The folder-to-image app as a child process, with a HOME of its own.
QProcessEnvironment childEnvironment(const QTemporaryDir& home) {
    // Starts from the environment of the test run, so PATH and library settings still work, and
    // then overrides what would lead the child to the user's own files. XDG_CONFIG_HOME is set as
    // well as HOME because it takes precedence over the default below HOME.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    // The app's socket for later launches lies here: no other test's app (or the user's) answers.
    environment.insert("XDG_RUNTIME_DIR", home.path());
    // The offscreen platform lets the child create windows on a machine that has no display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    return environment;
}

QString guiProgram() {
    // An empty result means the variable is not set. The tests that start the real program then
    // skip themselves instead of failing.
    QByteArray binaryDir = qgetenv("FOLDER2HFS_BINARY_DIR");
    return binaryDir.isEmpty() ? QString() : QString::fromUtf8(binaryDir) + "/bin/folder2hfs-gui";
}

QModelIndex rowNamed(VolumeContentsModel* model, const QModelIndex& parent, const QString& name) {
    // The model loads a folder's rows on demand, so they are fetched before they are counted;
    // without this a folder nobody has opened yet would look empty. The first row whose name
    // matches is returned, or an invalid index if there is none.
    if (model->canFetchMore(parent)) model->fetchMore(parent);
    for (int row = 0; row < model->rowCount(parent); ++row) {
        QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name) return index;
    }
    return {};
}

}  // namespace

// QTest runs the private slots in the order of their declaration: initTestCase once, init before
// each test and each data row, and a function ending in _data to supply the rows of the test it is
// named after. Most tests build a ScriptedPanels with prepared answers, an AppDelegate on top of
// it, and then drive the windows' real buttons and actions. Builds run in the background, so their
// results are awaited with the QTRY macros, which keep the event loop running.
class AppTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void choicesAreRememberedAcrossLaunches();
    void optionsReachEachNewDocumentsBuild();
    void choicesReachTheJobOptions_data();
    void choicesReachTheJobOptions();
    void unreadableSizeIsSaidAndBuildsNothing();
    void nameAndSizeReachTheImage();
    void presetNameIsTheSourceNamePlusImg_data();
    void presetNameIsTheSourceNamePlusImg();
    void macRomanOutputDecodesEveryByte();
    void byteCountsReadAsOnTheCommandLine();
    void checkerOnPathIsFound();
    void saveCancelKeepsTheImagePlace();
    void imageOverOrInsideSourceIsRefused();
    void existingImageIsReplacedOnlyWhenAgreed();
    void failedBuildLogsCreationFailureOnMainThreadAndRunsNoCheck();
    void folderBuildsAndPassesTheCheck();
    void verdictsLookDifferent_data();
    void verdictsLookDifferent();
    void buildAgainRescansTheSource();
    void showInFolderOpensTheImagesFolder();
    void sourceWarningsReachTheDocumentLog();
    void blessingReachesTheDocumentLog();
    void twoDocumentsBuildAtOnce();
    void cancelLeavesNoFile();
    void cancelDuringTheCheckStopsTheChecker();
    void closingTheWindowDuringABuildAsksThenCancels();
    void quitDuringABuildAsksStopsAndEnds();
    void appProcessQuitDuringABuildExits();
    void appProcessWithAMissingSourceExits();
    void droppedFolderOpensAWindow();
    void contentsViewListsWhatHfsutilsLists();
    void damagedImagesListWhatTheyCan();
    void aDmgInMacBinaryOpensInTheContentsView();
    void anImageStillBeingMadeIsNotChosenTwice();
    void launchShowsOpenPanelAndCancelEndsTheApp();
    void licensesLoadFromResources();
    void escapeClosesTheLicensesWindow();
    void aboutBoxStatesVersionAndLicense();
    void missingLicensesPresentErrorAndTerminate();
    void openDialogTakesFoldersAndFiles();

private:
    // Holds the settings files of the whole run. It is a member so that the folder outlives every
    // test and is removed with the test object.
    QTemporaryDir settingsDir_;
    // Filled by recordOpenedUrl and emptied by the test before it clicks, so it holds what that
    // click opened.
    QList<QUrl> openedUrls_;

public slots:
    // QDesktopServices calls this by its name, so it has to be a slot that takes one QUrl. It is
    // public because QTest would otherwise treat it as a test of its own.
    void recordOpenedUrl(const QUrl& url) { openedUrls_ << url; }
};

// Runs once before all tests. If it fails, QTest runs none of them, so no test can go on with the
// user's real settings.
void AppTest::initTestCase() {
    // The settings of the user running the tests are never read or written:
    // QSettings writes below a folder of the test's own.
    QStandardPaths::setTestModeEnabled(true);
    // The organization and application names decide which file a default-constructed QSettings
    // uses. They and the path below have to be set before the first QSettings object is created,
    // because setPath does not affect objects that already exist.
    QCoreApplication::setOrganizationName(QStringLiteral("folder2hfs-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("AppTest"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QVERIFY(settingsDir_.isValid());
}

// Clears the defaults and also the choices remembered for single source folders, so the outcome of
// a test does not depend on which tests ran before it.
void AppTest::init() {
    QSettings().clear();  // each test starts from the defaults
}

// A build keeps its choices for its own folder; other folders' windows start
// from the defaults, which change only when the user asks.
void AppTest::choicesAreRememberedAcrossLaunches() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Remembered");
    // The switches are set to the opposite of their defaults, and the other choices are changed
    // too, so a field that is not stored or not read back makes the comparison with this value
    // fail.
    BuildSettings chosen;
    chosen.volumeName = "Kept For Its Folder";
    chosen.size = SizeChoice::Floppy720K;  // a DiskCopy floppy's size
    chosen.freeSpace = "10M";
    chosen.customSize = "20M";
    chosen.imageKind = HFSBuildOptions::ImageKind::DiskCopy;
    chosen.excludePatterns = {"*.bak", "Build/*"};
    chosen.includeAll = true;
    chosen.followLinks = true;
    chosen.nameEncoding = "Japanese";
    chosen.skipUnreadable = true;
    chosen.decodeMacFiles = false;
    chosen.convertText = true;
    chosen.sniffText = false;
    QString file;
    {
        // This block is the first launch. The delegate is destroyed at its end, so the second
        // launch below can know the choices from the settings file alone. The panels are declared
        // before the delegate because it uses them and locals are destroyed in reverse order.
        ScriptedPanels panels;
        AppDelegate delegate(panels);
        // The empty handler takes the place of ending the app, so that a closing last window does
        // not stop the test process.
        delegate.setTerminateHandler([] {});
        // A finder that returns nothing stands for a machine without a checker. Builds then end as
        // Unchecked whatever is installed where the tests run.
        delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
        DocumentWindow* window = openWindow(delegate, source, dir.filePath("Remembered.img"));
        QVERIFY(window != nullptr);
        // The defaults until the user changes them: fit, a bare volume, decoding on, nothing else.
        QCOMPARE(window->settings(), AppSettings::buildSettings());
        BuildSettings defaults = BuildSettings{};
        // The two size texts are taken over from the window, so the comparison below is about the
        // remaining fields: they have to equal a plain BuildSettings.
        defaults.freeSpace = window->settings().freeSpace;
        defaults.customSize = window->settings().customSize;
        QCOMPARE(window->settings(), defaults);
        window->setSettings(chosen);
        window->buildButton()->click();  // a build keeps the choices it was started with, for its folder
        QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
        // The file name is asked for while the names and paths of the test are in force. It is
        // checked to lie in the test's folder, and the file is later read directly, past
        // AppSettings.
        file = QSettings().fileName();
    }
    QVERIFY2(file.startsWith(settingsDir_.path()), qPrintable(file));
    QCOMPARE(AppSettings::sourceSettings(toPath(source)), std::optional<BuildSettings>(chosen));
    // The build has stored the choices for its source. The missing key shows that it did not also
    // write them as the defaults for new windows.
    QVERIFY(!QSettings(file, QSettings::IniFormat).contains(AppSettings::kExcludesKey));  // no default changed

    ScriptedPanels panels;
    AppDelegate relaunched(panels);
    relaunched.setTerminateHandler([] {});
    DocumentWindow* again = openWindow(relaunched, source, QString());
    QVERIFY(again != nullptr);
    QCOMPARE(again->settings(), chosen);  // its folder's own, the volume name too
    DocumentWindow* other = openWindow(relaunched, makeSource(dir, "Other"), QString());
    QVERIFY(other != nullptr);
    QCOMPARE(other->settings(), AppSettings::buildSettings());
    QVERIFY(other->settings().excludePatterns.empty() && other->settings().nameEncoding == "Roman");

    // Asked for, the choices become those of every new window, but for the name.
    again->useForNewWindowsButton()->click();
    QCOMPARE(again->rememberedLabel()->text(), text("APP_USED_FOR_NEW_WINDOWS"));
    QSettings stored(file, QSettings::IniFormat);
    QCOMPARE(stored.value(AppSettings::kDecodeMacFilesKey).toBool(), false);
    QCOMPARE(stored.value(AppSettings::kConvertTextKey).toBool(), true);
    QCOMPARE(stored.value(AppSettings::kSniffTextKey).toBool(), false);
    DocumentWindow* third = openWindow(relaunched, makeSource(dir, "Third"), QString());
    QVERIFY(third != nullptr);
    // The remaining fields have to arrive in the third window just as they were chosen. Its source
    // has never been built, so they can come from the new defaults alone.
    BuildSettings expected = chosen;
    expected.volumeName.clear();  // a volume name belongs to its source
    QCOMPARE(third->settings(), expected);
}

// Builds one source twice with both choices reversed in between, so decoding and text conversion
// are each seen switched on and off. The request is checked first, and then the volume itself
// through hfsutils.
void AppTest::optionsReachEachNewDocumentsBuild() {
    QTemporaryDir dir;
    QString source = dir.filePath("Downloads");
    fs::create_directories(toPath(source));
    // The name inside the MacBinary wrapper differs from the host's name tool.bin. The name listed
    // on the volume therefore tells whether the file was decoded: Tool if it was, tool.bin if not.
    const std::string name = "Tool";
    Bytes macBinary = test::makeMacBinary(name, 0x4150504C, 0x544F4F4C, 0, Bytes{'c', 'o', 'd', 'e'}, Bytes(300, 'R'));
    writeText(source + "/tool.bin", bytesOf(macBinary));
    // The e with acute is two bytes in UTF-8 (C3 A9) and one in Mac OS Roman (8E). The two kinds
    // of line end, LF and CR LF, both become a single CR, so the converted text has no empty line
    // between the two words.
    const QByteArray notes("caf\xc3\xa9\nend\r\n");  // UTF-8, LF and CR LF
    const QByteArray macNotes("caf\x8e\rend\r");      // Mac OS Roman, CR
    writeText(source + "/notes.txt", notes);
    // An application whose Finder information sits in an AppleDouble sidecar.
    Bytes finderInfo(32, 0);
    BigEndianWriter(finderInfo).u32(0, 0x4150504C);  // APPL
    // In AppleDouble files entry 9 is the Finder information, and 0x00051607 is the number that
    // marks the format. The sidecar belongs to the file App because its name is that file's name
    // after "._".
    Bytes sidecar = test::makeAppleSingle({{9, finderInfo}}, 0x00051607);
    writeText(source + "/App", "app");
    writeText(source + "/._App", bytesOf(sidecar));

    struct Case {
        bool decode, convert;
        const char* expectedFile;  // the MacBinary file's name on the volume
        QByteArray notes;          // the text file's data fork
        bool reportsDecoded;
    } cases[] = {{false, true, "tool.bin", macNotes, false}, {true, false, "Tool", notes, true}};
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    int round = 0;
    // The build of the first round stores its choices for this source, so the second window starts
    // from those and not from the defaults. The boxes are therefore clicked just where their state
    // differs from the case.
    for (const Case& c : cases) {
        QString image = dir.filePath(QStringLiteral("image%1.img").arg(++round));
        DocumentWindow* window = openWindow(delegate, source, image);
        QVERIFY(window != nullptr);
        // As the user sets them in the window before building.
        if (window->decodeMacFilesBox()->isChecked() != c.decode) window->decodeMacFilesBox()->click();
        if (window->convertTextBox()->isChecked() != c.convert) window->convertTextBox()->click();
        window->buildButton()->click();
        auto document = window->document();
        QCOMPARE(document->lastRequest().settings.decodeMacFiles, c.decode);
        QCOMPARE(document->lastRequest().settings.convertText, c.convert);
        QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
        const QString& log = document->logMessage();
        // Expected in both rounds: the sidecar's Finder information is used whether or not Mac
        // files are decoded. The line after it counts decoded MacBinary files, which depends on
        // the choice.
        QVERIFY2(log.contains("Finder information, 1 from AppleDouble"), qPrintable(log));
        QCOMPARE(log.contains("Mac files decoded from MacBinary, BinHex or AppleSingle: 1."), c.reportsDecoded);

        // hfsutils reads the volume (padded to the 800K it needs) back.
        QFile padded(image);
        // The image is padded in place, without a copy, because the round needs nothing from it
        // afterwards except what hfsutils reads.
        if (padded.size() < 819200) QVERIFY(padded.resize(819200));
        QByteArray out = hfsutils(dir, image, "hls -1 -a && hcopy -r ':notes.txt' -");
        // App has to be a whole line, either the first one or one after a line break, so a longer
        // name that merely ends in App does not count.
        QVERIFY2(out.startsWith("App\n") || out.contains("\nApp\n"), out.constData());
        QVERIFY2(out.contains(QByteArray(c.expectedFile) + "\n"), out.constData());
        QVERIFY2(out.endsWith(c.notes), out.constData());
        window->close();
        // The next round opens the same source. If the old window were still registered, that
        // round would get it back instead of a fresh one, so its removal is awaited here.
        QTRY_VERIFY(delegate.documentController().windowForURL(toPath(source)) == nullptr);
    }
}

// In each row at most one of volumeSize, freeBytes and freePercent is not zero, so a size that
// ends up in the wrong option is noticed. Sizes count in powers of 1024: 10M is 10 * 1048576 =
// 10485760.
void AppTest::choicesReachTheJobOptions_data() {
    QTest::addColumn<int>("sizeChoice");
    QTest::addColumn<QString>("sizeText");
    QTest::addColumn<qulonglong>("volumeSize");
    QTest::addColumn<qulonglong>("freeBytes");
    QTest::addColumn<uint>("freePercent");
    QTest::addColumn<int>("kind");
    QTest::newRow("fit") << int(SizeChoice::Fit) << "" << 0ull << 0ull << 0u << 0;
    QTest::newRow("fit + 10M") << int(SizeChoice::FitPlusFree) << "10M" << 0ull << 10485760ull << 0u << 0;
    // The spaces around the number and before the percent sign are part of the test. The text
    // still has to be read as 25 percent, with the byte count left at 0.
    QTest::newRow("fit + 25%") << int(SizeChoice::FitPlusFree) << " 25 %" << 0ull << 0ull << 25u << 1;
    QTest::newRow("800K") << int(SizeChoice::Floppy800K) << "" << 819200ull << 0ull << 0u << 2;
    QTest::newRow("1440K") << int(SizeChoice::Floppy1440K) << "" << 1474560ull << 0ull << 0u << 2;
    QTest::newRow("custom 20M") << int(SizeChoice::Custom) << "20M" << 20971520ull << 0ull << 0u << 1;
}

// Every choice of the window arrives in the HFSBuildOptions of the job it starts.
void AppTest::choicesReachTheJobOptions() {
    QFETCH(int, sizeChoice);
    QFETCH(QString, sizeText);
    QFETCH(qulonglong, volumeSize);
    QFETCH(qulonglong, freeBytes);
    QFETCH(uint, freePercent);
    QFETCH(int, kind);
    QTemporaryDir dir;
    QString source = makeSource(dir, "Choices");
    QString driver = dir.filePath("driver.img");
    // Every row names this driver template, although the build may use it in the row with the
    // partitioned disk alone; the check of driverTemplate below covers both outcomes.
    writeText(driver, QByteArray(4096, '\0'));
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, dir.filePath("Choices.img"));
    QVERIFY(window != nullptr);
    QTest::keyClicks(window->volumeNameEdit(), "Old Games");
    // The entry is found by the data attached to it and not by its position, so the order of the
    // size entries is free. The image kind two lines below is set by position, and the check of
    // imageKind relies on that order being the order of the enum.
    window->sizeBox()->setCurrentIndex(window->sizeBox()->findData(sizeChoice));
    (sizeChoice == int(SizeChoice::Custom) ? window->customSizeEdit() : window->freeSpaceEdit())->setText(sizeText);
    window->imageKindBox()->setCurrentIndex(kind);
    window->driverTemplateEdit()->setText(driver);
    window->excludesEdit()->setPlainText("*.bak\n\n  Build/*  \n");
    window->nameEncodingBox()->setCurrentIndex(window->nameEncodingBox()->findData("Japanese"));
    // A click flips a box. The source is new and the settings were cleared, so the boxes start
    // from their defaults: these four go from off to on, and decoding and sniffing, which start
    // switched on, go off.
    window->includeAllBox()->click();
    window->followLinksBox()->click();
    window->skipUnreadableBox()->click();
    window->convertTextBox()->click();
    window->decodeMacFilesBox()->click();
    QVERIFY(window->sniffTextBox()->isChecked());  // on by default, as in the tool
    window->sniffTextBox()->click();
    window->buildButton()->click();
    auto document = window->document();
    QVERIFY(document->isRunning());

    CollectingSink collected;
    HFSImportReport report;
    // The options are derived a second time from the request the window has just sent, with the
    // same function a job uses. That shows what the running job works with, without having to
    // interrupt it.
    HFSBuildOptions options = buildOptionsForJob(document->lastRequest(), collected.sink(), report);
    QCOMPARE(QString::fromStdString(options.volumeName), QString("Old Games"));
    QCOMPARE(qulonglong(options.volumeSize), volumeSize);
    QCOMPARE(qulonglong(options.freeSpaceBytes), freeBytes);
    QCOMPARE(uint(options.freeSpacePercent), freePercent);
    QCOMPARE(int(options.imageKind), kind);
    // A driver template belongs to a partitioned disk only.
    QCOMPARE(options.driverTemplate, kind == 1 ? toPath(driver) : fs::path());
    QCOMPARE(options.excludePatterns, (std::vector<std::string>{"*.bak", "Build/*"}));
    QVERIFY(options.includeAll && options.followLinks && options.skipUnreadable);
    QCOMPARE(QString::fromStdString(options.nameEncoding), QString("Japanese"));
    QVERIFY(options.convertText && !options.decodeMacFiles && !options.sniffText);
    // The flag has to exist from the start, because pressing Cancel sets it while the job is
    // running, and it has to start out as false.
    QVERIFY(options.cancelFlag != nullptr && !options.cancelFlag->load());
    // The end of the build is awaited, whatever its verdict, before the temporary folder and the
    // delegate go away. What this test judges is the options.
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
}

// One window goes through five bad inputs: words instead of a number, zero in both forms, and a
// unit mixed with a percent sign. Each attempt has to leave the document at Ready, so that the
// user can correct the text and press Build again.
void AppTest::unreadableSizeIsSaidAndBuildsNothing() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Sizes");
    QString image = dir.filePath("Sizes.img");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    const std::pair<SizeChoice, const char*> cases[] = {
        {SizeChoice::Custom, "twenty megs"}, {SizeChoice::Custom, "0"}, {SizeChoice::FitPlusFree, "lots"},
        {SizeChoice::FitPlusFree, "25K%"}, {SizeChoice::FitPlusFree, "0%"}};
    for (const auto& [choice, typed] : cases) {
        window->sizeBox()->setCurrentIndex(window->sizeBox()->findData(int(choice)));
        (choice == SizeChoice::Custom ? window->customSizeEdit() : window->freeSpaceEdit())->setText(typed);
        window->buildButton()->click();
        QCOMPARE(int(window->document()->stage()), int(BuildStage::Ready));
        // Said once, beside the choice: not in the log, not in the status line.
        QVERIFY2(window->sizeNoteLabel()->text().contains(QString("\"%1\"").arg(typed)),
                 qPrintable(window->sizeNoteLabel()->text()));
        QVERIFY(window->sizeNoteLabel()->property("problem").toBool());
        QVERIFY(window->statusLabel()->text().isEmpty());
        // Log lines may arrive through the event loop. The short wait lets a late one come in
        // before the log is checked to be empty.
        QTest::qWait(20);
        QVERIFY2(window->document()->logMessage().isEmpty(), qPrintable(window->document()->logMessage()));
    }
    QVERIFY(!QFileInfo::exists(image));
}

// The name and the size chosen are the volume's, as our reader and hfsutils see them.
void AppTest::nameAndSizeReachTheImage() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Classic Stuff");
    // Fixed sizes are compared exactly, while a fitted image has 0 as its length and is judged by
    // its free space. 3G is 3 * 1073741824 = 3221225472 bytes.
    struct Case {
        SizeChoice choice;
        const char* typed;  // the free space or custom size
        qint64 length;      // the image's exact length; 0: fitted
        qint64 minimumFree; // bytes hfsutils finds free
    } cases[] = {{SizeChoice::Floppy800K, "", 819200, 0},
                 {SizeChoice::Floppy1440K, "", 1474560, 0},
                 {SizeChoice::Custom, "2M", 2097152, 0},
                 {SizeChoice::Custom, "3G", 3221225472, 0},  // sparse; its log says it needs System 7.5
                 {SizeChoice::FitPlusFree, "1M", 0, 1048576}};
    int round = 0;
    for (const Case& c : cases) {
        ScriptedPanels panels;
        AppDelegate delegate(panels);
        delegate.setTerminateHandler([] {});
        delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
        QString image = dir.filePath(QStringLiteral("sized%1.img").arg(++round));
        DocumentWindow* window = openWindow(delegate, source, image);
        QVERIFY(window != nullptr);
        window->volumeNameEdit()->setText("Games Disk");
        window->sizeBox()->setCurrentIndex(window->sizeBox()->findData(int(c.choice)));
        (c.choice == SizeChoice::Custom ? window->customSizeEdit() : window->freeSpaceEdit())->setText(c.typed);
        window->buildButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
        QCOMPARE(int(window->document()->stage()), int(BuildStage::Unchecked));
        if (c.length != 0) QCOMPARE(QFileInfo(image).size(), c.length);
        // The limit is 2 * 2^30 = 2147483648 bytes, which just the 3G case exceeds. The comparison
        // works both ways: the smaller images must not mention System 7.5.
        QCOMPARE(window->document()->logMessage().contains("needs System 7.5 or later"), c.length > (2ll << 30));
        Error error;
        auto read = HFSDiskImage::diskImageWithURL(toPath(image), &error);
        QVERIFY2(read && read->partitions().size() == 1, error.description.c_str());
        QCOMPARE(QString::fromStdString(read->partitions().front()->volumeName()), QString("Games Disk"));
        // No padding is needed here, since even the smallest of these images has the 800K that
        // hfsutils mounts. The file is copied last so that its text ends the output.
        QByteArray out = hfsutils(dir, image, "hvol; hcopy -r ':Read Me' -");
        QVERIFY2(out.contains("Volume name is \"Games Disk\"") && out.endsWith("hello from the host\n"), out.constData());
        QRegularExpressionMatch free = QRegularExpression("Volume has (\\d+) bytes free").match(QString::fromUtf8(out));
        // At least this much, not exactly: space is handed out in whole allocation blocks, so a
        // volume may end up with a little more than was asked for. Cases without a demand have 0
        // here and pass with any count.
        QVERIFY2(free.hasMatch() && free.captured(1).toLongLong() >= c.minimumFree, out.constData());
        // The contents view names the volume as well.
        QCOMPARE(window->contentsView()->model()->index(0, 0).data().toString(), QString("Games Disk"));
    }
}

// The rows hold paths that need not exist, since the proposed name is worked out from the text of
// the path alone.
void AppTest::presetNameIsTheSourceNamePlusImg_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("preset");
    QTest::newRow("folder") << "/home/u/Photos" << "Photos.img";
    QTest::newRow("space") << "/home/u/Old Disk" << "Old Disk.img";
    // The part after the last dot is no file extension here: it stays, and .img is added after it,
    // giving a.b.img and not a.img.
    QTest::newRow("dotted") << "/home/u/a.b" << "a.b.img";
    // A standard path that ends in a slash has an empty filename(), so the name has to come from
    // the component before the slash.
    QTest::newRow("trailing slash") << "/home/u/Photos/" << "Photos.img";
}

void AppTest::presetNameIsTheSourceNamePlusImg() {
    QFETCH(QString, source);
    QFETCH(QString, preset);
    QCOMPARE(presetImageName(toPath(source)), preset);
}

// Checks one known line first and then all 256 byte values at once, because a checker may print
// any byte and none of them may be lost or replaced.
void AppTest::macRomanOutputDecodesEveryByte() {
    QCOMPARE(decodeMacRoman(QByteArray("\xa5 ok\n")), QString::fromUtf8("\u2022 ok\n"));
    QByteArray all;
    // The counter is an int because a char cannot reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    QString decoded = decodeMacRoman(all);
    QCOMPARE(decoded.size(), 256);  // one character per byte, nothing dropped
    QCOMPARE(decoded.at(0x8A), QChar(0x00E4));  // a with diaeresis
    // U+FFFD is the character decoders put in for bytes they cannot map, so its absence shows that
    // every byte had a meaning.
    QVERIFY(!decoded.contains(QChar(0xFFFD)));
}

// The values sit on both sides of the change of unit: 1023 still counts as bytes, 1024 is the
// first KiB, and 1536 / 1024 = 1.5 shows the one decimal place.
void AppTest::byteCountsReadAsOnTheCommandLine() {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {20971520, "20.0 MiB"}, {3221225472ull, "3.0 GiB"}};
    for (const auto& [bytes, shown] : cases) {
        QCOMPARE(byteCountText(bytes), QString(shown));
    }
}

void AppTest::checkerOnPathIsFound() {
    QTemporaryDir dir;
    QString checker = makeChecker(dir, "fsck.hfs", "exit 0");
    QByteArray oldPath = qgetenv("PATH");
    // The test's folder comes first, so its script is found before a checker installed on the
    // machine. PATH belongs to the whole process, so it is restored before the checks: a failing
    // QVERIFY returns at once and would leave it changed for later tests.
    qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
    std::optional<fs::path> found = defaultCheckerFinder();
    qputenv("PATH", oldPath);
    QVERIFY(found.has_value());
    QCOMPARE(QString::fromStdString(found->string()), checker);
}

// Covers three ways of not choosing: a cancelled save panel on a bare document, the same behind
// the window's button, and an item that does not exist. No answers are prepared in the panels,
// which counts as Cancel.
void AppTest::saveCancelKeepsTheImagePlace() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Photos");
    ScriptedPanels panels;
    auto document = Document::document(panels);
    document->openSource(toPath(source));
    QCOMPARE(document->imageURL(), toPath(dir.filePath("Photos.img")));  // beside the source
    Error error;
    QVERIFY(!document->chooseImageURL(nullptr, &error));
    QCOMPARE(QString::fromStdString(error.domain), QString::fromLatin1(NSCocoaErrorDomain.data()));
    // 3072 in the Cocoa domain is the code for an operation the user cancelled. It is told apart
    // from real errors so that the window has nothing to present when the same happens behind its
    // button below.
    QCOMPARE(error.code, int64_t(3072));
    QCOMPARE(panels.presetNames.back(), QString("Photos.img"));
    QCOMPARE(document->imageURL(), toPath(dir.filePath("Photos.img")));

    AppDelegate delegate(panels);
    int terminations = 0;
    delegate.setTerminateHandler([&] { ++terminations; });
    DocumentWindow* window = openWindow(delegate, source, QString());
    QVERIFY(window != nullptr);
    window->changeImageButton()->click();  // cancelled again: nothing to show
    QVERIFY(panels.presented.empty());
    window->close();
    // Closing the last window ends the app. This may happen through the event loop, so the count
    // is awaited.
    QTRY_COMPARE(terminations, 1);

    // A missing item named on the command line is reported, opens nothing and
    // leaves no app behind.
    delegate.openItems({toPath(dir.filePath("Nonexistent"))});
    // Exactly one error in the whole test: the two cancelled panels have added none. The second
    // termination is compared without waiting, so it has to come within openItems itself.
    QCOMPARE(panels.presented.size(), size_t(1));
    QCOMPARE(delegate.documentController().windowCount(), size_t(0));
    QCOMPARE(terminations, 2);
}

// The first case puts the image deep inside the source folder, the second puts it on the very file
// that is the source. Both have to be refused by the button with one message, and by setImageURL
// when it is called directly.
void AppTest::imageOverOrInsideSourceIsRefused() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Photos");
    // (source, image): an image inside its folder would be read while written,
    // one saved over a source file would destroy it.
    const std::pair<QString, QString> cases[] = {{source, source + "/Inner/Photos.img"},
                                                 {source + "/Read Me", source + "/Read Me"}};
    for (const auto& [from, to] : cases) {
        ScriptedPanels panels;
        panels.saveAnswers.push_back(toPath(to));
        AppDelegate delegate(panels);
        delegate.setTerminateHandler([] {});
        DocumentWindow* window = openWindow(delegate, from, QString());
        QVERIFY(window != nullptr);
        window->changeImageButton()->click();
        QCOMPARE(panels.presented.size(), size_t(1));
        QCOMPARE(QString::fromStdString(panels.presented.front().description), text("IMAGE_INSIDE_SOURCE"));
        QVERIFY(window->document()->imageURL() != toPath(to));
        Error error;
        QVERIFY(!window->document()->setImageURL(toPath(to), &error));
    }
    // The length of "hello from the host" with its line end. A refused place must not even be
    // opened for writing, since that would truncate the file.
    QCOMPARE(QFile(source + "/Read Me").size(), qint64(20));  // untouched
}

// Three clicks on one button. The first question is answered no, and the foreign file keeps its 19
// bytes. The second is answered yes, and the image takes its place. The third replaces an image
// this window has made itself, so it asks nothing and the number of questions stays at two.
void AppTest::existingImageIsReplacedOnlyWhenAgreed() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Kept");
    QString image = dir.filePath("Kept.img");  // where the window proposes it
    writeText(image, "someone else's file");
    ScriptedPanels panels;
    panels.questionAnswers = {false, true};
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, QString());
    QVERIFY(window != nullptr);
    QCOMPARE(window->document()->imageURL(), toPath(image));
    window->buildButton()->click();
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Ready));
    QCOMPARE(QFile(image).size(), qint64(19));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY(QFile(image).size() > 19);
    window->buildButton()->click();  // Build Again replaces its own image without asking
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY(readsBack(dir, image));
    QCOMPARE(panels.questions.size(), size_t(2));
}

// Works on a Document without a window. The missing source is found by the job and not by
// startBuild, which returns true, so the failure has to come back through the log and the stage.
void AppTest::failedBuildLogsCreationFailureOnMainThreadAndRunsNoCheck() {
    QTemporaryDir dir;
    ScriptedPanels panels;
    auto document = Document::document(panels, [] { return std::optional<fs::path>(); });
    std::vector<bool> onMainThread;
    connect(document.get(), &Document::logMessageChanged, this,
            [&](const QString&) { onMainThread.push_back(QThread::currentThread() == thread()); });
    document->openSource(toPath(dir.filePath("no such folder")));
    QVERIFY(document->setImageURL(toPath(dir.filePath("missing.img"))));
    QVERIFY(document->startBuild(BuildSettings{}));
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);

    QCOMPARE(int(document->stage()), int(BuildStage::Failed));
    QVERIFY(document->buildFailed());
    QStringList lines = document->logMessage().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines[0].startsWith("---- Build started "), qPrintable(lines[0]));
    QCOMPARE(lines[1], text("CREATING_IMAGE"));
    // The message is formatted with an empty reason to get its fixed beginning. The last log line
    // has to start with it and be longer, which means that a reason was added.
    QString failure = QString::fromStdString(QWLocalizedText("CREATE_FAILED %@", std::string()));
    QVERIFY2(lines.last().startsWith(failure) && lines.last().size() > failure.size(),
             qPrintable(document->logMessage()));
    QCOMPARE(document->failureSummary(), lines.last());
    QVERIFY(!document->logMessage().contains(text("CHECKING_IMAGE")));
    QVERIFY(!onMainThread.empty());
    QVERIFY(std::all_of(onMainThread.begin(), onMainThread.end(), [](bool b) { return b; }));
}

// The whole path of a normal build: counting the source, building, the check with a passing
// script, and the volume read back by another program. It also checks that the buttons, the log
// view and the title follow the document.
void AppTest::folderBuildsAndPassesTheCheck() {
    QTemporaryDir dir;
    // hfsutils mounts no volume below 800K, so the source is made that large.
    QString source = makeSource(dir, "Sample", 900 * 1024);
    // The three octal escapes are the UTF-8 bytes of a bullet, E2 80 A2. The log has to show them
    // as one character and not as three, which is checked further down.
    QString checker = makeChecker(dir, "fsck.hfs", "printf '\\342\\200\\242 checked\\n'; exit 0");  // UTF-8
    QString image = dir.filePath("Sample.img");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* window = openWindow(delegate, source, QString());
    QVERIFY(window != nullptr);
    QCOMPARE(window->windowTitle(), QString("Sample"));
    // The source is counted in the background: the folder, Inner, two files.
    QTRY_VERIFY(window->document()->sourceSummary().counted);
    QCOMPARE(window->document()->sourceSummary().items, uint64_t(4));
    // The large file has 900 * 1024 = 921600 bytes and Read Me has 20, together 921620. The label
    // beside the source rounds this to 900 KiB.
    QCOMPARE(window->document()->sourceSummary().bytes, uint64_t(900 * 1024 + 20));
    QVERIFY2(window->sourceLabel()->text().endsWith(": 4 items, 900 KiB"), qPrintable(window->sourceLabel()->text()));
    window->buildButton()->click();
    auto document = window->document();
    // Cancel takes the place of Build as soon as the click returns, so a running build cannot be
    // started a second time from its window.
    QVERIFY(window->cancelButton()->isVisibleTo(window) && !window->buildButton()->isVisibleTo(window));
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
    QStringList lines = document->logMessage().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.last() == text("CHECK_SUCCEEDED"), qPrintable(document->logMessage()));
    QVERIFY(lines.contains(QString::fromUtf8("\u2022 checked")));
    QCOMPARE(window->logView()->toPlainText(), document->logMessage());
    QCOMPARE(window->buildButton()->text(), QString("&Build Again"));

    // hfsutils reads the volume back: both items are there, the file byte for byte.
    QByteArray out = hfsutils(dir, image, "hls -1 -a && hcopy -r ':Read Me' -");
    QVERIFY2(out.contains("Inner") && out.contains("hello from the host\n"), out.constData());

    // Opening the same folder again raises its window instead of building twice.
    delegate.openItems({toPath(source)});
    QCOMPARE(delegate.documentController().windowCount(), size_t(1));
    // The log still has one build in it: opening a source that is already open neither starts a
    // build nor clears the document.
    QCOMPARE(document->logMessage().count(text("CREATING_IMAGE")), 1);
}

// The exit status decides the verdict: 0 is a pass and 8 is a failure. The failing script prints a
// heading and two indented findings, which are expected in the verdict without their indentation
// and joined by a line break.
void AppTest::verdictsLookDifferent_data() {
    QTest::addColumn<QByteArray>("body");  // the checker's; empty: none installed
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("passed") << QByteArray("exit 0") << int(BuildStage::Passed) << "Passed";
    QTest::newRow("failed") << QByteArray("echo '** Checking catalog file.'; echo '   Invalid leaf record count'; "
                                       "echo '   Volume bitmap needs minor repair'; exit 8")
                            << int(BuildStage::Failed) << "Failed";
    QTest::newRow("not checked") << QByteArray() << int(BuildStage::Unchecked) << "Not checked";
}

// A pass is green with a check mark, a failure red with the checker's first
// findings, an image not checked neither.
void AppTest::verdictsLookDifferent() {
    QFETCH(QByteArray, body);
    QFETCH(int, stage);
    QFETCH(QString, verdict);
    QTemporaryDir dir;
    QString source = makeSource(dir, "Verdict");
    QString checker = body.isEmpty() ? QString() : makeChecker(dir, "fsck.hfs", body);
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    // The return type is written out because the two returns have different types, which a lambda
    // cannot deduce by itself. An empty script name stands for a machine without a checker.
    delegate.documentController().setCheckerFinder([&]() -> std::optional<fs::path> {
        if (checker.isEmpty()) return std::nullopt;
        return toPath(checker);
    });
    DocumentWindow* window = openWindow(delegate, source, dir.filePath("Verdict.img"));
    QVERIFY(window != nullptr);
    QVERIFY(!window->verdictFrame()->isVisibleTo(window));
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), stage);
    // A failed image is kept beside the place it would have taken.
    QVERIFY(readsBack(dir, dir.filePath(stage == int(BuildStage::Failed) ? "Verdict (failed check).img" : "Verdict.img")));
    // After a failed check no file may stand at the place the user chose, so a bad image cannot be
    // mistaken for a good one. It is still there to look at, under the name with "(failed check)".
    QCOMPARE(QFileInfo::exists(dir.filePath("Verdict.img")), stage != int(BuildStage::Failed));
    QVERIFY(window->verdictFrame()->isVisibleTo(window));
    QVERIFY2(window->verdictLabel()->text().startsWith("<b>" + verdict + "</b>"), qPrintable(window->verdictLabel()->text()));
    QColor color = window->verdictFrame()->palette().color(QPalette::Window);
    // The colour is judged by the ratio of its channels, so the exact shade is free to change. A
    // grey has equal channels and is neither green nor red, which is what an unchecked image
    // needs.
    bool green = color.green() > 2 * color.red(), red = color.red() > 2 * color.green();
    QCOMPARE(green, stage == int(BuildStage::Passed));
    QCOMPARE(red, stage == int(BuildStage::Failed));
    if (stage == int(BuildStage::Failed)) {
        QVERIFY2(window->verdictLabel()->text().contains("Invalid leaf record count<br>Volume bitmap needs minor repair"),
                 qPrintable(window->verdictLabel()->text()));
        // A failed check brings the log to the front, where the findings are. Otherwise the
        // contents are shown, for an unchecked image as well as for one that passed.
        QCOMPARE(window->tabs()->currentWidget(), static_cast<QWidget*>(window->logView()));
    } else {
        QCOMPARE(window->tabs()->currentWidget(), static_cast<QWidget*>(window->contentsView()));
    }
}

// A second build must not reuse what the first one learned about the source. The added file has to
// turn up in the count, on the volume and in the contents view.
void AppTest::buildAgainRescansTheSource() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Growing", 900 * 1024);
    QString image = dir.filePath("Growing.img");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    // The first count has to be in before the file is added. It runs in the background and might
    // otherwise already find five items, and the change would not be seen.
    QTRY_COMPARE(window->document()->sourceSummary().items, uint64_t(4));
    writeText(source + "/Added Later", "new\n");
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QTRY_COMPARE(window->document()->sourceSummary().items, uint64_t(5));
    QByteArray out = hfsutils(dir, image, "hls -1 -a && hcopy -r ':Added Later' -");
    QVERIFY2(out.contains("Added Later\n") && out.endsWith("new\n"), out.constData());
    QVERIFY(rowNames(window->contentsView()->model(), window->contentsView()->model()->index(0, 0)).contains("Added Later"));
}

// The image goes into a folder other than the source's, so opening the wrong one of the two is
// noticed.
void AppTest::showInFolderOpensTheImagesFolder() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Shown");
    fs::create_directories(toPath(dir.filePath("Images")));
    QString image = dir.filePath("Images/Shown.img");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    QVERIFY(!window->showInFolderButton()->isVisibleTo(window));  // nothing built yet
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QVERIFY(window->showInFolderButton()->isVisibleTo(window));
    openedUrls_.clear();
    // The handler catches file links inside the process, so no file manager is started. It is
    // removed right after the click, because it applies to the whole process and would also catch
    // the links of later tests.
    QDesktopServices::setUrlHandler("file", this, "recordOpenedUrl");
    window->showInFolderButton()->click();
    QDesktopServices::unsetUrlHandler("file");
    // One link, and to the folder rather than to the image itself, which the desktop might try to
    // mount or open.
    QCOMPARE(openedUrls_, QList<QUrl>{QUrl::fromLocalFile(dir.filePath("Images"))});
    QVERIFY(readsBack(dir, image));
}

// A damaged sidecar is kept as an ordinary file; the user reads why in the
// document's own log, not only on standard error.
void AppTest::sourceWarningsReachTheDocumentLog() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Damaged");
    // The length is given explicitly because the first byte is zero and a plain C string would end
    // there. The six bytes are the number that marks AppleDouble and the beginning of the header
    // after it.
    writeText(source + "/._Read Me", QByteArray("\x00\x05\x16\x07\x00\x02", 6));  // cut short
    BuildJobRequest request;
    request.imageURL = toPath(dir.filePath("Damaged.img"));
    request.sourceURL = toPath(source);
    request.findChecker = [] { return std::optional<fs::path>(); };
    CollectingSink collected;
    // Called directly, the job runs on this thread and has finished when the call returns, so the
    // collected log can be read without waiting.
    runBuildJob(request, collected.sink());
    // The warning names the sidecar: "<path>: <reason>; kept as an ordinary file."
    QVERIFY2(collected.log.contains(QString::fromStdString((toPath(source) / "._Read Me").string() + ": ")),
             qPrintable(collected.log));
    // The warning belongs in the log once, even if the file is met more than once during scanning
    // and building.
    QCOMPARE(collected.log.count("._Read Me"), 1);
}

// What the build did on its own (blessing a system folder) is said in the log
// as the command line says it, though it is no warning.
void AppTest::blessingReachesTheDocumentLog() {
    QTemporaryDir dir;
    const fs::path source = toPath(dir.filePath("Boot Disk"));
    fs::create_directories(source / "System Folder");
    // Packs four characters into one number with the first in the highest byte, the order in which
    // HFS stores type and creator codes: MACS becomes 0x4D414353.
    const auto code = [](const char* c) { return uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | uint32_t(c[3]); };
    const auto write = [](const fs::path& path, const Bytes& bytes) {
        writeText(QString::fromStdString(path.string()), QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                                    static_cast<qsizetype>(bytes.size())));
    };
    // System and Finder are written as MacBinary files because a plain host file has no place for
    // the type and creator codes. The request keeps its default settings, which decode such files
    // while building.
    write(source / "System Folder" / "System.bin", makeMacBinary("System", code("zsys"), code("MACS"), 0, {}, {}));
    write(source / "System Folder" / "Finder.bin", makeMacBinary("Finder", code("FNDR"), code("MACS"), 0, {1}, {}));
    BuildJobRequest request;
    request.imageURL = toPath(dir.filePath("Boot.img"));
    request.sourceURL = source;
    request.findChecker = [] { return std::optional<fs::path>(); };
    CollectingSink collected;
    runBuildJob(request, collected.sink());
    QVERIFY2(collected.log.contains(QString::fromStdString(QWLocalizedText("BLESSED_FOLDER %@", "System Folder"))),
             qPrintable(collected.log));
}

// Two windows of one delegate build together, each with its own log. The test passes just if the
// two checks overlap in time.
void AppTest::twoDocumentsBuildAtOnce() {
    QTemporaryDir dir;
    // Each checker leaves a mark and waits for the other's: with one build at a
    // time the first would give up and fail.
    QString marks = dir.filePath("marks");
    // The image is checked under a temporary hidden name such as .A.img followed by a suffix, and
    // the script tells from it which build it serves. It polls every 0.1 seconds and gives up
    // after 600 rounds, about a minute, so a missing partner leads to a failed check and not to a
    // hang.
    QString checker = makeChecker(
        dir, "fsck.hfs",
        "case $(basename \"$2\") in .A.img.*) base=A;; *) base=B;; esac; other=A; [ \"$base\" = A ] && other=B; touch \"" + marks.toUtf8() +
            ".$base\"; i=0; while [ ! -e \"" + marks.toUtf8() +
            ".$other\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.1; done; echo \"saw $other\"; exit 0");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* first = openWindow(delegate, makeSource(dir, "First"), dir.filePath("A.img"));
    DocumentWindow* second = openWindow(delegate, makeSource(dir, "Second"), dir.filePath("B.img"));
    QVERIFY(first != nullptr && second != nullptr);
    QCOMPARE(delegate.documentController().windowCount(), size_t(2));
    first->buildButton()->click();
    second->buildButton()->click();
    auto a = first->document();
    auto b = second->document();
    QTRY_VERIFY_WITH_TIMEOUT(a->isFinished() && b->isFinished(), kBuildTimeout);
    // Each log has to hold the output of its own checker: A has seen B's mark and B has seen A's.
    // Output that ended up in the wrong document would show here.
    QVERIFY2(a->logMessage().contains("saw B") && a->logMessage().endsWith(text("CHECK_SUCCEEDED") + "\n"),
             qPrintable(a->logMessage()));
    QVERIFY2(b->logMessage().contains("saw A") && !b->logMessage().contains("saw B"), qPrintable(b->logMessage()));
    QVERIFY(readsBack(dir, dir.filePath("A.img")) && readsBack(dir, dir.filePath("B.img")));
}

// A cancelled build ends as Cancelled, not as a failure, and leaves no image.
void AppTest::cancelLeavesNoFile() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Stopped", 64 * 1024);
    for (int i = 0; i < 20; ++i) writeText(source + QStringLiteral("/file %1").arg(i), "x");
    BuildJobRequest request;
    request.imageURL = toPath(dir.filePath("Stopped.img"));
    request.sourceURL = toPath(source);
    request.findChecker = [] { return std::optional<fs::path>(); };
    // The flag is shared by the request and the callback below. runBuildJob blocks this thread, so
    // the callback is the place from which the test can set it while the build is under way.
    request.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    CollectingSink collected;
    BuildJobSink sink = collected.sink();
    // The user presses Cancel as soon as the build reports anything.
    sink.progress = [flag = request.cancelFlag](const HFSBuildProgress&) { flag->store(true); };
    runBuildJob(request, sink);
    QCOMPARE(int(collected.stages.back()), int(BuildStage::Cancelled));
    QVERIFY2(collected.log.endsWith(text("APP_CANCELLED") + "\n"), qPrintable(collected.log));
    // The job has to stop before the check begins, not merely report Cancelled after it.
    QVERIFY(!collected.log.contains(text("CHECKING_IMAGE")));
    QVERIFY2(!QFileInfo::exists(dir.filePath("Stopped.img")), "the unfinished image is left behind");
}

// A checker that never ends: Cancel stops it at once; the image was not put in place, nothing is left behind.
void AppTest::cancelDuringTheCheckStopsTheChecker() {
    QTemporaryDir dir;
    QString started = dir.filePath("started");
    // exec lets sleep replace the shell, so the process the app started is the one that hangs and
    // stopping it leaves no child running. The file touched before it tells the test that the
    // checker has really started.
    QString checker = makeChecker(dir, "fsck.hfs", "touch \"" + started.toUtf8() + "\"; exec sleep 300");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Hung"), dir.filePath("Hung.img"));
    QVERIFY(window != nullptr);
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kBuildTimeout);
    // The marker file can appear before the stage change has been delivered to this thread, so the
    // stage is awaited too and not compared at once.
    QTRY_COMPARE(int(window->document()->stage()), int(BuildStage::Checking));
    window->cancelButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    QCOMPARE(int(window->document()->stage()), int(BuildStage::Cancelled));
    QVERIFY2(window->document()->logMessage().contains(text("APP_CANCELLED")), qPrintable(window->document()->logMessage()));
    // Hidden entries are listed too, since the image has a hidden temporary name while it is
    // checked. What may remain is the source, the script and its marker; sorting puts Hung first
    // because capitals come before small letters.
    QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    QCOMPARE(left, QStringList({"Hung", "fsck.hfs", "started"}));
}

// The same click on the window's close button is answered first with no and then with yes. Yes has
// to cancel the build, delete the window, release the document and, as this was the last window,
// end the app.
void AppTest::closingTheWindowDuringABuildAsksThenCancels() {
    QTemporaryDir dir;
    QString started = dir.filePath("started");
    QString checker = makeChecker(dir, "fsck.hfs", "touch \"" + started.toUtf8() + "\"; exec sleep 300");
    ScriptedPanels panels;
    panels.questionAnswers = {false, true};
    AppDelegate delegate(panels);
    int terminations = 0;
    delegate.setTerminateHandler([&] { ++terminations; });
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    QString source = makeSource(dir, "Closed");
    // QPointer becomes null when the window is deleted, so the test can watch for that without
    // touching a dangling pointer.
    QPointer<DocumentWindow> window = openWindow(delegate, source, dir.filePath("Closed.img"));
    QVERIFY(window != nullptr);
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kBuildTimeout);
    // A weak pointer is kept because a shared one would hold the document alive, and the wait for
    // its end further down could not succeed.
    std::weak_ptr<Document> document = window->document();
    QVERIFY(!window->close());  // "no": the window and its build stay
    QVERIFY(!window.isNull() && document.lock()->isRunning());
    QVERIFY(window->close());  // "yes": the build is cancelled and the window goes
    QCOMPARE(panels.questions.size(), size_t(2));
    QVERIFY2(panels.questions.back().contains("Closed"), qPrintable(panels.questions.back()));
    QTRY_VERIFY(window.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(document.expired(), kBuildTimeout);
    QTRY_COMPARE(terminations, 1);
}

// Like closing the window, but through the Quit action. Here the order matters: the app may end
// only after the background job has released its document, or the checker could outlive it.
void AppTest::quitDuringABuildAsksStopsAndEnds() {
    QTemporaryDir dir;
    QString started = dir.filePath("started");
    QString checker = makeChecker(dir, "fsck.hfs", "touch \"" + started.toUtf8() + "\"; exec sleep 300");
    ScriptedPanels panels;
    panels.questionAnswers = {false, true};
    AppDelegate delegate(panels);
    int terminations = 0;
    delegate.setTerminateHandler([&] { ++terminations; });
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Quit"), dir.filePath("Quit.img"));
    QVERIFY(window != nullptr);
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kBuildTimeout);
    std::weak_ptr<Document> document = window->document();
    delegate.actions().quit->trigger();  // "no"
    QCOMPARE(delegate.documentController().windowCount(), size_t(1));
    delegate.actions().quit->trigger();  // "yes"
    QCOMPARE(panels.questions.size(), size_t(2));
    // No event loop has run since the trigger, so the job cannot have reported its end yet. A
    // termination counted here would have come too early.
    QCOMPARE(terminations, 0);  // not before the job has let its document go
    QTRY_VERIFY_WITH_TIMEOUT(document.expired(), kBuildTimeout);
    QTRY_COMPARE(terminations, 1);
    QCOMPARE(delegate.documentController().windowCount(), size_t(0));
}

// The app itself, quit (by a signal, as a session's end quits it) while its
// check hangs: it stops the checker and exits.
void AppTest::appProcessQuitDuringABuildExits() {
    QString program = guiProgram();
    if (program.isEmpty()) QSKIP("FOLDER2HFS_BINARY_DIR is not set");
    QTemporaryDir dir;
    QString started = dir.filePath("started");
    QString bin = dir.filePath("bin");
    fs::create_directories(toPath(bin));
    writeText(bin + "/fsck.hfs", "#!/bin/sh\ntouch \"" + started.toUtf8() + "\"\nexec sleep 300\n", true);
    QString source = makeSource(dir, "Busy");
    QProcess app;
    QProcessEnvironment environment = childEnvironment(dir);
    // The test's folder comes first in the child's PATH, so the app's own search finds this
    // hanging script before any installed checker.
    environment.insert("PATH", bin + ":" + environment.value("PATH"));
    app.setProcessEnvironment(environment);
    // With --build the app starts building on its own, since nobody can press the button in
    // another process.
    app.start(program, {"--build", source});
    QVERIFY(app.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), kBuildTimeout);
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    // The wait is far shorter than the 300 seconds the script sleeps, so an app that waits for its
    // checker instead of stopping it fails here. It is killed before the QVERIFY, which returns on
    // failure.
    bool exited = app.waitForFinished(60000);
    if (!exited) app.kill();
    QVERIFY2(exited, "the app did not exit");
    // A process ended by the signal itself would be reported as CrashExit. NormalExit with code 0
    // shows that the app caught SIGTERM and shut down in its own way.
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    // Stopped before it replaced anything: no image, no hidden file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter(".img"),
             QStringList());
}

// With nothing to open, the real app has to print the missing path on standard error and end with
// code 1. It must not stay behind without a window.
void AppTest::appProcessWithAMissingSourceExits() {
    QString program = guiProgram();
    if (program.isEmpty()) QSKIP("FOLDER2HFS_BINARY_DIR is not set");
    QTemporaryDir dir;
    QProcess app;
    app.setProcessEnvironment(childEnvironment(dir));
    app.start(program, {dir.filePath("no/such/folder")});
    QVERIFY(app.waitForStarted());
    bool exited = app.waitForFinished(60000);
    if (!exited) app.kill();
    QVERIFY2(exited, "the app did not exit");
    QCOMPARE(app.exitCode(), 1);
    QByteArray errors = app.readAllStandardError();
    QVERIFY2(errors.contains(dir.filePath("no/such/folder").toUtf8() + ": no such file or folder"), errors.constData());
}

// Sends the drag events straight to the window, with no mouse involved. sendEvent returns after
// the event has been handled, so the result can be read in the next line.
void AppTest::droppedFolderOpensAWindow() {
    QTemporaryDir dir;
    QString first = makeSource(dir, "First");
    QString dropped = makeSource(dir, "Dropped");
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    DocumentWindow* window = openWindow(delegate, first, QString());
    QVERIFY(window != nullptr);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dropped)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    QVERIFY(drop.isAccepted());
    DocumentWindow* opened = delegate.documentController().windowForURL(toPath(dropped));
    QVERIFY(opened != nullptr && opened != window);
    QCOMPARE(int(opened->document()->stage()), int(BuildStage::Ready));  // choices first, no build yet

    QMimeData remote;
    remote.setUrls({QUrl("https://example.org/disk")});
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &remote, Qt::LeftButton, Qt::NoModifier);
    // The event is marked as ignored first, so it counts as accepted only if the window accepts it
    // itself. A web address is no local file and has to be turned away.
    refused.ignore();
    QApplication::sendEvent(window, &refused);
    QVERIFY(!refused.isAccepted());
}

// The contents view shows what hfsutils finds on the built image, and "Open
// Image..." shows the same of any image.
void AppTest::contentsViewListsWhatHfsutilsLists() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Listed", 900 * 1024);
    writeText(source + "/Inner/Second file", "2");
    fs::create_directories(toPath(source + "/Empty Folder"));
    // An invisible file (Finder flag kIsInvisible from an AppleDouble sidecar).
    Bytes finderInfo(32, 0);
    BigEndianWriter(finderInfo).u32(0, 0x54455854);  // TEXT
    BigEndianWriter(finderInfo).u32(4, 0x74747874);  // ttxt
    // The Finder information has the type at byte 0, the creator at byte 4 and the flags at byte
    // 8, all big-endian. The checks on the row named Hidden further down expect the same values
    // back.
    BigEndianWriter(finderInfo).u16(8, VolumeContentsModel::kIsInvisible);
    writeText(source + "/Hidden", "h");
    writeText(source + "/._Hidden", bytesOf(test::makeAppleSingle({{9, finderInfo}}, 0x00051607)));
    QString image = dir.filePath("Listed.img");
    ScriptedPanels panels;
    panels.imageAnswers.push_back(toPath(image));
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, source, image);
    QVERIFY(window != nullptr);
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);

    QByteArray rootListing = hfsutils(dir, image, "hls -1 -a");
    QByteArray innerListing = hfsutils(dir, image, "hls -1 -a Inner");
    QStringList hfsRoot = QString::fromUtf8(rootListing).split('\n', Qt::SkipEmptyParts);
    QStringList hfsInner = QString::fromUtf8(innerListing).split('\n', Qt::SkipEmptyParts);
    // The root holds Read Me, Inner, Empty Folder and Hidden, and Inner holds data.bin and Second
    // file. The sidecar is not among them: its content went into the Finder information of Hidden.
    QVERIFY2(hfsRoot.size() == 4 && hfsInner.size() == 2, (rootListing + innerListing).constData());

    delegate.actions().openImage->trigger();
    QCOMPARE(delegate.documentController().windowCount(), size_t(2));
    // The active window may be unset or of another kind on a headless platform. The cast then
    // gives null, and the window is searched for among all top-level widgets instead.
    auto* imageWindow = qobject_cast<ImageWindow*>(QApplication::activeWindow() ? QApplication::activeWindow() : nullptr);
    if (imageWindow == nullptr) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* candidate = qobject_cast<ImageWindow*>(top)) imageWindow = candidate;
        }
    }
    QVERIFY(imageWindow != nullptr && imageWindow->isReadable());
    // The same checks run on the view beside the finished build and on the one from Open Image, so
    // both ways into the model have to give the same result. The names are compared in order as
    // well, against the order hfsutils prints.
    for (VolumeContentsModel* model : {window->contentsView()->model(), imageWindow->contentsView()->model()}) {
        QCOMPARE(model->rowCount(), 1);
        QModelIndex volume = model->index(0, 0);
        QCOMPARE(volume.data().toString(), QString("Listed"));
        QCOMPARE(rowNames(model, volume), hfsRoot);
        QModelIndex inner = rowNamed(model, volume, "Inner");
        QCOMPARE(rowNames(model, inner), hfsInner);
        QModelIndex data = rowNamed(model, inner, "data.bin");
        // The columns of a row share its parent, so the cell is reached with the row number found
        // for the name and the column wanted. 900 * 1024 bytes are shown as 900.0 KiB.
        QCOMPARE(model->index(data.row(), VolumeContentsModel::DataSize, inner).data().toString(), QString("900.0 KiB"));
        QCOMPARE(model->index(data.row(), VolumeContentsModel::Kind, inner).data().toString(), QString("File"));
        QVERIFY(!model->hasChildren(rowNamed(model, volume, "Empty Folder")));
        QModelIndex hidden = rowNamed(model, volume, "Hidden");
        QCOMPARE(model->index(hidden.row(), VolumeContentsModel::Type, volume).data().toString(), QString("TEXT"));
        QCOMPARE(model->index(hidden.row(), VolumeContentsModel::Creator, volume).data().toString(), QString("ttxt"));
        QVERIFY(hidden.data(Qt::ForegroundRole).isValid());  // greyed
        QVERIFY(!rowNamed(model, volume, "Read Me").data(Qt::ForegroundRole).isValid());
        QCOMPARE(model->hfsPath(data), QString("Listed:Inner:data.bin"));
    }
    // Extract... of the selection: the items land in a new folder named after
    // the volume inside the folder picked, forks byte for byte.
    ContentsView* view = window->contentsView();
    QVERIFY(view->extractAction()->isVisible());
    QTemporaryDir into;
    panels.folderAnswers.push_back(toPath(into.path()));
    // The spy has to exist before the action is triggered, because it records just the signals
    // emitted after its creation.
    QSignalSpy ended(&delegate, &AppDelegate::extractionEnded);
    view->selectItems({rowNamed(view->model(), view->model()->index(0, 0), "Read Me"),
                       rowNamed(view->model(), view->model()->index(0, 0), "Inner")});
    view->extractAction()->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, kBuildTimeout);
    QCOMPARE(ended.front().front().toBool(), true);
    QCOMPARE(panels.messages.size(), size_t(1));
    const fs::path out = toPath(into.path()) / "Listed";
    QCOMPARE(fileBytes(out / "Read Me"), fileBytes(toPath(source) / "Read Me"));
    QCOMPARE(fileBytes(out / "Inner" / "data.bin"), fileBytes(toPath(source) / "Inner" / "data.bin"));
    // Again into the same folder: a second folder, nothing replaced.
    panels.folderAnswers.push_back(toPath(into.path()));
    view->extractAction()->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, kBuildTimeout);
    // The folder Listed already exists from the first extraction, so the second one goes to Listed
    // 2. The selection in the view is still the same.
    QVERIFY(fs::exists(toPath(into.path()) / "Listed 2" / "Read Me"));
    // A cancelled folder panel extracts nothing.
    view->extractAction()->trigger();
    // The answers for the folder panel are used up, which counts as Cancel. The wait gives an
    // extraction started by mistake time to report its end.
    QTest::qWait(50);
    QCOMPARE(ended.count(), 2);

    // An image that is no HFS image says so in its window.
    QString junk = dir.filePath("junk.img");
    writeText(junk, QByteArray(4096, 'j'));
    ImageWindow* junkWindow = delegate.documentController().openImageWindow(toPath(junk));
    QVERIFY(!junkWindow->isReadable());
    QCOMPARE(junkWindow->contentsView()->model()->rowCount(), 0);
}

// Cut-short and scribbled copies of a good image: the contents view lists
// what can be read and says what cannot, and never crashes or loops.
void AppTest::damagedImagesListWhatTheyCan() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Damaged");
    // With data.bin this makes 41 files in Inner, so the catalog holds more than a handful of
    // records. The count at the end of the test relies on the number.
    for (int i = 0; i < 40; ++i) writeText(source + QStringLiteral("/Inner/file %1").arg(i), "x");
    QString image = dir.filePath("Damaged.img");
    BuildJobRequest request;
    request.imageURL = toPath(image);
    request.sourceURL = toPath(source);
    request.findChecker = [] { return std::optional<fs::path>(); };
    CollectingSink collected;
    runBuildJob(request, collected.sink());
    QCOMPARE(int(collected.stages.back()), int(BuildStage::Unchecked));
    QVERIFY(readsBack(dir, image));
    QFile original(image);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray good = original.readAll();
    // Every fetch of every folder, as a user opening them all would.
    std::function<int(VolumeContentsModel*, const QModelIndex&, int)> walk =
        [&](VolumeContentsModel* model, const QModelIndex& parent, int depth) {
            // A damaged catalog can make a folder appear to contain itself. The limit on the depth
            // ends such a walk, which would otherwise go on without end.
            if (depth > 40) return 0;
            int count = 0;
            for (const QString& name : rowNames(model, parent)) {
                ++count;
                QModelIndex child = rowNamed(model, parent, name);
                if (model->hasChildren(child)) count += walk(model, child, depth + 1);
            }
            return count;
        };
    QString damaged = dir.filePath("copy.img");
    // Variants 0 to 7 cut the image after that many eighths plus 512 bytes, so variant 0 keeps a
    // single sector. Variants 8 to 23 each overwrite one sector, from byte 1024 for variant 8 to
    // byte 8704 for variant 23.
    for (int variant = 0; variant < 24; ++variant) {
        QByteArray bytes = good;
        if (variant < 8) {
            bytes.truncate(qsizetype(good.size() * variant / 8) + 512);  // cut short
        } else {
            // Scribble over one 512-byte sector in the metadata area: the MDB,
            // the bitmap, the extents and catalog trees' nodes.
            qsizetype at = qsizetype(1024 + (variant - 8) * 512);
            for (qsizetype i = at; i < at + 512 && i < bytes.size(); ++i) bytes[i] = char((i * 37 + variant) & 0xFF);
        }
        writeText(damaged, bytes);
        VolumeContentsModel model;
        Error error;
        // A copy that cannot be opened is a good result as long as there is a message for the
        // user. One that opens is walked completely, and its count is ignored because the damage
        // decides how much is left.
        if (!model.openImage(toPath(damaged), &error)) {
            QVERIFY(!QWErrorText(error).empty());  // the words the window shows
            continue;
        }
        (void)walk(&model, QModelIndex(), 0);
    }
    VolumeContentsModel model;
    QVERIFY(model.openImage(toPath(image)));
    // The undamaged image gives 1 + 2 + 41 = 44 items, which shows that the walk used for the
    // damaged copies really reaches every level.
    QCOMPARE(walk(&model, QModelIndex(), 0), 1 + 2 + 41);  // the volume, its two items, Inner's
}

// Open Image... of a .dmg that is the data fork of a MacBinary file
// (".dmg.bin"): the contents view lists the volume inside, read through the
// wrapper as the command line reads it.
void AppTest::aDmgInMacBinaryOpensInTheContentsView() {
    QTemporaryDir dir;
    QString image = dir.filePath("Wrapped.img");
    BuildJobRequest request;
    request.imageURL = toPath(image);
    request.sourceURL = toPath(makeSource(dir, "Wrapped"));
    request.findChecker = [] { return std::optional<fs::path>(); };
    CollectingSink collected;
    runBuildJob(request, collected.sink());
    QCOMPARE(int(collected.stages.back()), int(BuildStage::Unchecked));
    // The wrapped file is made in two steps: the raw image is converted to a UDIF .dmg, and that
    // becomes the data fork of a MacBinary file. Opening it has to undo both layers.
    HFSConvertOptions options;
    options.format = HFSImageFormat::udif;
    Error error;
    QVERIFY2(HFSConvertImage(toPath(image), toPath(dir.filePath("Wrapped.dmg")), options, &error),
             error.description.c_str());
    const QByteArray dmg = fileBytes(toPath(dir.filePath("Wrapped.dmg")));
    const Bytes wrapped = test::makeMacBinary("Wrapped.dmg", 0x64496D67, 0x64437079, 0, Bytes(dmg.begin(), dmg.end()), {});
    writeText(dir.filePath("Wrapped.dmg.bin"), bytesOf(wrapped));

    VolumeContentsModel model;
    QVERIFY2(model.openImage(toPath(dir.filePath("Wrapped.dmg.bin")), &error), QWErrorText(error).c_str());
    QCOMPARE(rowNames(&model, QModelIndex()), QStringList{"Wrapped"});
    const QModelIndex volume = model.index(0, 0);
    // Inner comes before Read Me, and the next line depends on this: it takes row 0 of the volume
    // to be the folder.
    QCOMPARE(rowNames(&model, volume), (QStringList{"Inner", "Read Me"}));
    QCOMPARE(rowNames(&model, model.index(0, 0, volume)), QStringList{"data.bin"});
}

// Two windows may name the same image, and the conflict is decided when a build starts. The second
// is refused while the first is still building or checking, and is let through once the first has
// finished.
void AppTest::anImageStillBeingMadeIsNotChosenTwice() {
    QTemporaryDir dir;
    QString release = dir.filePath("release");
    // The first document's check waits until the test lets it end.
    QString checker = makeChecker(dir, "fsck.hfs",
                                  "i=0; while [ ! -e \"" + release.toUtf8() +
                                      "\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.1; done; exit 0");
    QString image = dir.filePath("Shared.img");
    ScriptedPanels panels;
    panels.questionAnswers = {true, true};  // replacing the first one's image, once it exists
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    DocumentWindow* first = openWindow(delegate, makeSource(dir, "First"), image);
    DocumentWindow* second = openWindow(delegate, makeSource(dir, "Second"), image);
    QVERIFY(first != nullptr && second != nullptr);
    first->buildButton()->click();
    second->buildButton()->click();
    // The refusal comes within the click: the document is still at Ready, and one error has been
    // presented.
    QCOMPARE(int(second->document()->stage()), int(BuildStage::Ready));
    QCOMPARE(panels.presented.size(), size_t(1));
    QCOMPARE(QString::fromStdString(panels.presented.front().description), text("IMAGE_IN_USE"));

    auto document = first->document();
    // The file ends the loop in the first checker, which then passes. Without it the script would
    // give up after about a minute and the first build would fail.
    writeText(release, "");
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
    QCOMPARE(int(document->stage()), int(BuildStage::Passed));
    // By now the first build's image lies in the shared place, so the answers prepared above allow
    // it to be replaced. The second check passes at once because the release file is still there.
    second->buildButton()->click();  // once checked, the place is free again
    QVERIFY(second->document()->isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(second->document()->isFinished(), kBuildTimeout);
}

// No answer is prepared for the open panel, so it is cancelled. The launch still returns true,
// since its return value reports whether the app could start and not whether something was opened.
void AppTest::launchShowsOpenPanelAndCancelEndsTheApp() {
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    int terminations = 0;
    delegate.setTerminateHandler([&] { ++terminations; });
    QVERIFY(delegate.applicationDidFinishLaunching());
    QVERIFY(!delegate.applicationShouldOpenUntitledFile());
    QCOMPARE(panels.openPanelRuns, 1);
    QCOMPARE(delegate.documentController().windowCount(), size_t(0));
    QCOMPARE(terminations, 1);  // nothing open: no invisible app is left behind
}

// The text comes from a resource built into the program and is loaded during launch. The names
// stand for the libraries and licences it has to mention, and the window has to show the same
// text.
void AppTest::licensesLoadFromResources() {
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    QVERIFY(delegate.applicationDidFinishLaunching());
    const QString& licenses = delegate.licensesAttributedString();
    for (const char* name : {"LGPL-3.0", "Qt", "ICU", "fmt", "CLI11", "BSD-3-Clause", "MIT"}) {
        QVERIFY2(licenses.contains(QLatin1String(name)), name);
    }
    delegate.showLicenses();
    QVERIFY(delegate.licensesWindow()->isVisible());
    QVERIFY(delegate.licensesWindow()->findChild<QPlainTextEdit*>()->toPlainText().contains("LGPL-3.0"));
    delegate.licensesWindow()->close();
}


// The key goes to the text field and not to the window, because that is where it arrives when the
// user reads the text. It has to close the window from there.
void AppTest::escapeClosesTheLicensesWindow() {
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    QVERIFY(delegate.applicationDidFinishLaunching());
    delegate.showLicenses();
    QWidget* window = delegate.licensesWindow();
    QVERIFY(window->isVisible());
    QTest::keyClick(window->findChild<QPlainTextEdit*>(), Qt::Key_Escape);
    QVERIFY(!window->isVisible());
}

// The test goes on right after the trigger, so the box has to be shown without waiting for its
// answer; a box that blocked there would hang the run.
void AppTest::aboutBoxStatesVersionAndLicense() {
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    QVERIFY(delegate.actions().about != nullptr);
    delegate.actions().about->trigger();
    QMessageBox* box = delegate.aboutBox();
    QVERIFY(box->isVisible());
    // The version macro has to be a string literal: the compiler joins it to the text before it,
    // inside QStringLiteral.
    QVERIFY2(box->text().contains(QStringLiteral("folder2hfs " FOLDER2HFS_VERSION)), qPrintable(box->text()));
    QVERIFY2(box->text().contains("MIT License") && box->text().contains("the folder2hfs developers"),
             qPrintable(box->text()));
    box->close();
}

// A launch without its licence text is refused: it presents one error, calls the terminate handler
// and returns false. The path names a resource that does not exist.
void AppTest::missingLicensesPresentErrorAndTerminate() {
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    int terminations = 0;
    delegate.setTerminateHandler([&] { ++terminations; });
    QVERIFY(!delegate.applicationDidFinishLaunching(":/NoSuchLicenses.txt"));
    QCOMPARE(panels.presented.size(), size_t(1));
    QVERIFY(!panels.presented.front().description.empty());
    QCOMPARE(terminations, 1);
}

// Runs once with a folder and once with a file. accept is called directly, without showing the
// dialog, and has to return the folder itself as the chosen item instead of stepping into it.
void AppTest::openDialogTakesFoldersAndFiles() {
    QTemporaryDir dir;
    QString folder = makeSource(dir, "Folder");
    for (const QString& item : {folder, folder + "/Read Me"}) {
        SourceFileDialog dialog;
        dialog.selectFile(item);
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.chosenItems().size(), size_t(1));
        QCOMPARE(QString::fromStdString(dialog.chosenItems().front().string()), item);
    }
}

// Supplies main with an application object and runs the tests of the class. The include after it
// is needed because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(AppTest)
#include "AppTest.moc"
