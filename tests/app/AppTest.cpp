// The desktop app, headless: the document flow with the panels answered by
// the test, the check step with stand-in checker scripts, and the launch.
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPointer>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/AppDelegate.h"
#include "app/AppSettings.h"
#include "app/BuildJob.h"
#include "app/Document.h"
#include "app/DocumentWindow.h"
#include "app/Panels.h"
#include "support/MacFileWriters.h"
#include "support/QWTextTable.h"

using namespace hfs;
namespace fs = std::filesystem;

namespace {

constexpr int kBuildTimeout = 120000;  // a guard against a hang, not a measurement

QString text(std::string_view key) { return QString::fromStdString(QWLocalizedText(key)); }

// Panels that answer from a script instead of asking a user.
class ScriptedPanels : public Panels {
public:
    std::vector<std::vector<fs::path>> openAnswers;
    std::deque<std::optional<fs::path>> saveAnswers;
    std::vector<QString> presetNames;
    std::vector<Error> presented;
    int openPanelRuns = 0;

    std::vector<fs::path> runOpenPanel(QWidget*) override {
        ++openPanelRuns;
        if (openAnswers.empty()) return {};
        auto answer = openAnswers.front();
        openAnswers.erase(openAnswers.begin());
        return answer;
    }
    std::optional<fs::path> runSavePanel(QWidget*, const QString& presetName, const fs::path&) override {
        presetNames.push_back(presetName);
        if (saveAnswers.empty()) return std::nullopt;
        auto answer = saveAnswers.front();
        saveAnswers.pop_front();
        return answer;
    }
    void presentError(QWidget*, const Error& error) override { presented.push_back(error); }
};

// A sink that keeps what a job reports, for the job functions run directly.
struct CollectingSink {
    QMutex mutex;
    QString log;
    std::vector<BuildStage> stages;

    BuildJobSink sink() {
        BuildJobSink s;
        s.appendLog = [this](const QString& t) { QMutexLocker lock(&mutex); log += t; };
        s.appendLine = [this](const QString& t) { QMutexLocker lock(&mutex); log += t + QLatin1Char('\n'); };
        s.progress = [](const HFSBuildProgress&) {};
        s.stage = [this](BuildStage stage) { QMutexLocker lock(&mutex); stages.push_back(stage); };
        return s;
    }
};

fs::path toPath(const QString& s) { return fs::path(s.toStdString()); }

void writeText(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    if (executable) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

// A stand-in checker: prints what it was given, then `body`.
QString makeChecker(const QTemporaryDir& dir, const QString& name, const QByteArray& body, bool executable = true) {
    QString path = dir.filePath(name);
    writeText(path, "#!/bin/sh\necho \"args: $1 $2\"\n" + body + "\n", executable);
    return path;
}

// A small source folder the build can take.
// `dataSize`: the bytes of its one larger file.
QString makeSource(const QTemporaryDir& dir, const QString& name, int dataSize = 5000) {
    QString folder = dir.filePath(name);
    fs::create_directories(toPath(folder) / "Inner");
    writeText(folder + "/Read Me", "hello from the host\n");
    writeText(folder + "/Inner/data.bin", QByteArray(dataSize, '\x5a'));
    return folder;
}

}  // namespace

class AppTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void optionsAreRememberedAcrossLaunches();
    void optionsReachEachNewDocumentsBuild();
    void presetNameIsTheSourceNamePlusImg_data();
    void presetNameIsTheSourceNamePlusImg();
    void macRomanOutputDecodesEveryByte();
    void checkerVerdicts_data();
    void checkerVerdicts();
    void checkerOnPathIsFound();
    void saveCancelIsTheCancelErrorAndOpensNoWindow();
    void imageOverOrInsideSourceIsRefused();
    void failedBuildLogsCreationFailureOnMainThreadAndRunsNoCheck();
    void folderBuildsAndPassesTheCheck();
    void sourceWarningsReachTheDocumentLog();
    void twoDocumentsBuildAtOnce();
    void closingTheWindowLetsTheBuildFinish();
    void anImageStillBeingMadeIsNotChosenTwice();
    void launchShowsOpenPanelAndCancelEndsTheApp();
    void licensesLoadFromResources();
    void missingLicensesPresentErrorAndTerminate();
    void openDialogTakesFoldersAndFiles();

private:
    QTemporaryDir settingsDir_;
};

void AppTest::initTestCase() {
    // The settings of the user running the tests are never read or written:
    // QSettings writes below a folder of the test's own.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("folder2hfs-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("AppTest"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QVERIFY(settingsDir_.isValid());
}

void AppTest::init() {
    QSettings().clear();  // each test starts from the defaults
}

void AppTest::optionsAreRememberedAcrossLaunches() {
    QString file;
    {
        ScriptedPanels panels;
        AppDelegate delegate(panels);
        QVERIFY(delegate.decodeMacFilesAction()->isCheckable() && delegate.convertTextAction()->isCheckable());
        QVERIFY(delegate.decodeMacFilesAction()->isChecked());  // decoding is on until switched off
        QVERIFY(!delegate.convertTextAction()->isChecked());    // conversion only when asked
        delegate.decodeMacFilesAction()->trigger();
        delegate.convertTextAction()->trigger();
        file = QSettings().fileName();
    }
    QVERIFY2(file.startsWith(settingsDir_.path()), qPrintable(file));
    QSettings stored(file, QSettings::IniFormat);
    QCOMPARE(stored.value(AppSettings::kDecodeMacFilesKey).toBool(), false);
    QCOMPARE(stored.value(AppSettings::kConvertTextKey).toBool(), true);

    ScriptedPanels panels;
    AppDelegate relaunched(panels);
    QVERIFY(!relaunched.decodeMacFilesAction()->isChecked());
    QVERIFY(relaunched.convertTextAction()->isChecked());
}

void AppTest::optionsReachEachNewDocumentsBuild() {
    QTemporaryDir dir;
    QString source = dir.filePath("Downloads");
    fs::create_directories(toPath(source));
    const std::string name = "Tool";
    Bytes macBinary = test::makeMacBinary(name, 0x4150504C, 0x544F4F4C, 0, Bytes{'c', 'o', 'd', 'e'}, Bytes(300, 'R'));
    writeText(source + "/tool.bin", QByteArray(reinterpret_cast<const char*>(macBinary.data()), qsizetype(macBinary.size())));
    const QByteArray notes("caf\xc3\xa9\nend\r\n");  // UTF-8, LF and CR LF
    const QByteArray macNotes("caf\x8e\rend\r");      // Mac OS Roman, CR
    writeText(source + "/notes.txt", notes);
    // An application whose Finder information sits in an AppleDouble sidecar.
    Bytes finderInfo(32, 0);
    BigEndianWriter(finderInfo).u32(0, 0x4150504C);  // APPL
    Bytes sidecar = test::makeAppleSingle({{9, finderInfo}}, 0x00051607);
    writeText(source + "/App", "app");
    writeText(source + "/._App", QByteArray(reinterpret_cast<const char*>(sidecar.data()), qsizetype(sidecar.size())));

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
    for (const Case& c : cases) {
        // As the user sets them in the Options menu, between two documents.
        if (delegate.decodeMacFilesAction()->isChecked() != c.decode) delegate.decodeMacFilesAction()->trigger();
        if (delegate.convertTextAction()->isChecked() != c.convert) delegate.convertTextAction()->trigger();
        QString image = dir.filePath(QStringLiteral("image%1.img").arg(++round));
        panels.saveAnswers.push_back(toPath(image));
        delegate.openItems({toPath(source)});
        DocumentWindow* window = delegate.documentController().windowForURL(toPath(source));
        QVERIFY(window != nullptr);
        QMenu* options = nullptr;
        for (QAction* menu : window->menuBar()->actions()) {
            if (menu->menu() && menu->menu()->actions().contains(delegate.convertTextAction())) options = menu->menu();
        }
        QVERIFY(options != nullptr && options->actions().contains(delegate.decodeMacFilesAction()));
        auto document = window->document();
        QCOMPARE(document->buildSettings().decodeMacFiles, c.decode);
        QCOMPARE(document->buildSettings().convertText, c.convert);
        QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
        const QString& log = document->logMessage();
        QVERIFY2(log.contains("Finder information: 1 from AppleDouble"), qPrintable(log));
        QCOMPARE(log.contains("Mac files decoded from MacBinary, BinHex or AppleSingle: 1."), c.reportsDecoded);

        // hfsutils reads the volume (padded to the 800K it needs) back.
        QFile padded(image);
        if (padded.size() < 819200) QVERIFY(padded.resize(819200));
        QProcess hfs;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", dir.path());
        hfs.setProcessEnvironment(environment);
        hfs.start("sh", {"-c", "hmount \"$1\" >/dev/null && hls -1 -a && hcopy -r ':notes.txt' - ; humount >/dev/null",
                         "sh", image});
        QVERIFY(hfs.waitForFinished(kBuildTimeout));
        QByteArray out = hfs.readAllStandardOutput();
        QVERIFY2(out.startsWith("App\n") || out.contains("\nApp\n"), out.constData());
        QVERIFY2(out.contains(QByteArray(c.expectedFile) + "\n"), out.constData());
        QVERIFY2(out.endsWith(c.notes), out.constData());
        window->close();
        QTRY_VERIFY(delegate.documentController().windowForURL(toPath(source)) == nullptr);
    }
}

void AppTest::presetNameIsTheSourceNamePlusImg_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("preset");
    QTest::newRow("folder") << "/home/u/Photos" << "Photos.img";
    QTest::newRow("space") << "/home/u/Old Disk" << "Old Disk.img";
    QTest::newRow("dotted") << "/home/u/a.b" << "a.b.img";
    QTest::newRow("trailing slash") << "/home/u/Photos/" << "Photos.img";
}

void AppTest::presetNameIsTheSourceNamePlusImg() {
    QFETCH(QString, source);
    QFETCH(QString, preset);
    QCOMPARE(presetImageName(toPath(source)), preset);
}

void AppTest::macRomanOutputDecodesEveryByte() {
    QCOMPARE(decodeMacRoman(QByteArray("\xa5 ok\n")), QString::fromUtf8("\u2022 ok\n"));
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    QString decoded = decodeMacRoman(all);
    QCOMPARE(decoded.size(), 256);  // one character per byte, nothing dropped
    QCOMPARE(decoded.at(0x8A), QChar(0x00E4));  // a with diaeresis
    QVERIFY(!decoded.contains(QChar(0xFFFD)));
}

void AppTest::checkerVerdicts_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("imageExists");
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("exit 0") << QByteArray("echo '** The volume appears to be OK.'; exit 0") << true << true << true
                            << int(BuildStage::Passed) << text("CHECK_SUCCEEDED");
    QTest::newRow("exit 1") << QByteArray("echo 'bad extent' >&2; exit 1") << true << true << true
                            << int(BuildStage::Failed) << text("CHECK_FAILED");
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << true << true << true << int(BuildStage::Failed)
                           << text("CHECK_FAILED");
    QTest::newRow("none installed") << QByteArray() << true << false << true << int(BuildStage::Unchecked)
                                    << text("NO_HFS_CHECKER");
    QTest::newRow("cannot start") << QByteArray("exit 0") << false << true << true << int(BuildStage::Unchecked)
                                  << QString();
    // An image that cannot be attached: the attach failure, then the check failure.
    QTest::newRow("attach fails") << QByteArray("exit 0") << true << true << false << int(BuildStage::Failed)
                                  << text("CHECK_FAILED");
}

void AppTest::checkerVerdicts() {
    QFETCH(QByteArray, body);
    QFETCH(bool, executable);
    QFETCH(bool, installed);
    QFETCH(bool, imageExists);
    QFETCH(int, stage);
    QFETCH(QString, lastLine);
    QTemporaryDir dir;
    QString image = dir.filePath("disk.img");
    if (imageExists) writeText(image, QByteArray(1024, '\0'));
    QString checker = makeChecker(dir, "fsck.hfs", body, executable);
    CheckerFinder finder = [&]() -> std::optional<fs::path> {
        if (!installed) return std::nullopt;
        return toPath(checker);
    };
    CollectingSink collected;
    fsckImage(toPath(image), finder, collected.sink());

    QVERIFY2(collected.log.startsWith(text("CHECKING_IMAGE")), qPrintable(collected.log));
    QCOMPARE(int(collected.stages.back()), stage);
    if (installed && executable && imageExists) {
        QVERIFY2(collected.log.contains("args: -n " + image), qPrintable(collected.log));
    }
    if (!imageExists) {
        QString failure = QString::fromStdString(QWLocalizedText("ATTACH_FAILED %@", std::string()));
        QVERIFY2(collected.log.contains(failure), qPrintable(collected.log));
        QVERIFY(!collected.log.contains("args:"));  // no checker runs
    }
    QStringList lines = collected.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (!lastLine.isEmpty()) {
        QCOMPARE(lines.last(), lastLine);
    } else {
        QVERIFY2(lines.last().startsWith(checker + ": "), qPrintable(collected.log));  // the launch failure
    }
    if (stage != int(BuildStage::Passed)) {
        QVERIFY(!collected.log.contains(text("CHECK_SUCCEEDED")));
    }
    if (QTest::currentDataTag() == QByteArray("exit 1")) {
        QVERIFY(collected.log.contains("bad extent"));  // standard error reaches the log too
    }
}

void AppTest::checkerOnPathIsFound() {
    QTemporaryDir dir;
    QString checker = makeChecker(dir, "fsck.hfs", "exit 0");
    QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
    std::optional<fs::path> found = defaultCheckerFinder();
    qputenv("PATH", oldPath);
    QVERIFY(found.has_value());
    QCOMPARE(QString::fromStdString(found->string()), checker);
}

void AppTest::saveCancelIsTheCancelErrorAndOpensNoWindow() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Photos");
    ScriptedPanels panels;
    auto document = Document::document(panels);
    Error error;
    QVERIFY(!document->readFromURL(toPath(source), QString(), &error));
    QCOMPARE(QString::fromStdString(error.domain), QString::fromLatin1(NSCocoaErrorDomain.data()));
    QCOMPARE(error.code, int64_t(3072));
    QCOMPARE(panels.presetNames.back(), QString("Photos.img"));

    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.openItems({toPath(source)});
    QCOMPARE(delegate.documentController().windowCount(), size_t(0));
    QVERIFY(panels.presented.empty());  // a cancel is not an error to show

    // A missing item named on the command line is reported before any save panel.
    delegate.openItems({toPath(dir.filePath("Nonexistent"))});
    QCOMPARE(panels.presetNames.size(), size_t(2));
    QCOMPARE(panels.presented.size(), size_t(1));
}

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
        delegate.openItems({toPath(from)});
        QCOMPARE(delegate.documentController().windowCount(), size_t(0));
        QCOMPARE(panels.presented.size(), size_t(1));
        QCOMPARE(QString::fromStdString(panels.presented.front().description), text("IMAGE_INSIDE_SOURCE"));
    }
    QCOMPARE(QFile(source + "/Read Me").size(), qint64(20));  // untouched
}

void AppTest::failedBuildLogsCreationFailureOnMainThreadAndRunsNoCheck() {
    QTemporaryDir dir;
    ScriptedPanels panels;
    panels.saveAnswers.push_back(toPath(dir.filePath("missing.img")));
    auto document = Document::document(panels, [] { return std::optional<fs::path>(); });
    std::vector<bool> onMainThread;
    connect(document.get(), &Document::logMessageChanged, this,
            [&](const QString&) { onMainThread.push_back(QThread::currentThread() == thread()); });
    QVERIFY(document->readFromURL(toPath(dir.filePath("no such folder")), QString()));
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);

    QCOMPARE(int(document->stage()), int(BuildStage::Failed));
    QStringList lines = document->logMessage().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), text("CREATING_IMAGE"));
    QString failure = QString::fromStdString(QWLocalizedText("CREATE_FAILED %@", std::string()));
    QVERIFY2(lines.last().startsWith(failure) && lines.last().size() > failure.size(),
             qPrintable(document->logMessage()));
    QVERIFY(!document->logMessage().contains(text("CHECKING_IMAGE")));
    QVERIFY(!onMainThread.empty());
    QVERIFY(std::all_of(onMainThread.begin(), onMainThread.end(), [](bool b) { return b; }));
}

void AppTest::folderBuildsAndPassesTheCheck() {
    QTemporaryDir dir;
    // hfsutils mounts no volume below 800K, so the source is made that large.
    QString source = makeSource(dir, "Sample", 900 * 1024);
    QString checker = makeChecker(dir, "fsck.hfs", "printf '\\245 checked\\n'; exit 0");
    QString image = dir.filePath("Sample.img");
    ScriptedPanels panels;
    panels.saveAnswers.push_back(toPath(image));
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    delegate.openItems({toPath(source)});

    DocumentWindow* window = delegate.documentController().windowForURL(toPath(source));
    QVERIFY(window != nullptr);
    QCOMPARE(window->windowTitle(), QString("Sample"));
    auto document = window->document();
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
    QStringList lines = document->logMessage().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.last() == text("CHECK_SUCCEEDED"), qPrintable(document->logMessage()));
    QVERIFY(lines.contains(QString::fromUtf8("\u2022 checked")));
    QCOMPARE(window->logView()->toPlainText(), document->logMessage());

    // hfsutils reads the volume back: both items are there, the file byte for byte.
    QProcess hfs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", dir.path());  // hfsutils keeps its current volume in $HOME
    hfs.setProcessEnvironment(environment);
    hfs.start("sh", {"-c", "hmount \"$1\" >/dev/null && hls -1 -a && hcopy -r ':Read Me' - ; humount >/dev/null",
                     "sh", image});
    QVERIFY(hfs.waitForFinished(kBuildTimeout));
    QByteArray out = hfs.readAllStandardOutput();
    QVERIFY2(out.contains("Inner") && out.contains("hello from the host\n"),
             (out + hfs.readAllStandardError()).constData());

    // Opening the same folder again raises its window instead of building twice.
    delegate.openItems({toPath(source)});
    QCOMPARE(panels.presetNames.size(), size_t(1));
    QCOMPARE(delegate.documentController().windowCount(), size_t(1));
}

// A damaged sidecar is kept as an ordinary file; the user reads why in the
// document's own log, not only on standard error.
void AppTest::sourceWarningsReachTheDocumentLog() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Damaged");
    writeText(source + "/._Read Me", QByteArray("\x00\x05\x16\x07\x00\x02", 6));  // cut short
    BuildJobRequest request;
    request.imageURL = toPath(dir.filePath("Damaged.img"));
    request.sourceURL = toPath(source);
    request.findChecker = [] { return std::optional<fs::path>(); };
    CollectingSink collected;
    runBuildJob(request, collected.sink());
    // The warning names the sidecar: "<path>: <reason>; kept as an ordinary file."
    QVERIFY2(collected.log.contains(QString::fromStdString((toPath(source) / "._Read Me").string() + ": ")),
             qPrintable(collected.log));
    QCOMPARE(collected.log.count("._Read Me"), 1);
}

void AppTest::twoDocumentsBuildAtOnce() {
    QTemporaryDir dir;
    // Each checker leaves a mark and waits for the other's: with one build at a
    // time the first would give up and fail.
    QString marks = dir.filePath("marks");
    QString checker = makeChecker(
        dir, "fsck.hfs",
        "base=$(basename \"$2\" .img); other=A; [ \"$base\" = A ] && other=B; touch \"" + marks.toUtf8() +
            ".$base\"; i=0; while [ ! -e \"" + marks.toUtf8() +
            ".$other\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.1; done; echo \"saw $other\"; exit 0");
    ScriptedPanels panels;
    panels.saveAnswers.push_back(toPath(dir.filePath("A.img")));
    panels.saveAnswers.push_back(toPath(dir.filePath("B.img")));
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    QString first = makeSource(dir, "First");
    QString second = makeSource(dir, "Second");
    delegate.openItems({toPath(first), toPath(second)});
    QCOMPARE(delegate.documentController().windowCount(), size_t(2));
    auto a = delegate.documentController().windowForURL(toPath(first))->document();
    auto b = delegate.documentController().windowForURL(toPath(second))->document();
    QTRY_VERIFY_WITH_TIMEOUT(a->isFinished() && b->isFinished(), kBuildTimeout);
    QVERIFY2(a->logMessage().contains("saw B") && a->logMessage().endsWith(text("CHECK_SUCCEEDED") + "\n"),
             qPrintable(a->logMessage()));
    QVERIFY2(b->logMessage().contains("saw A") && !b->logMessage().contains("saw B"), qPrintable(b->logMessage()));
}

void AppTest::closingTheWindowLetsTheBuildFinish() {
    QTemporaryDir dir;
    QString source = makeSource(dir, "Closed");
    QString image = dir.filePath("Closed.img");
    QString done = dir.filePath("checked");
    QString checker = makeChecker(dir, "fsck.hfs", "touch \"" + done.toUtf8() + "\"; exit 0");
    ScriptedPanels panels;
    panels.saveAnswers.push_back(toPath(image));
    AppDelegate delegate(panels);
    int terminations = 0;
    delegate.setTerminateHandler([&] { ++terminations; });
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    delegate.openItems({toPath(source)});
    QPointer<DocumentWindow> window = delegate.documentController().windowForURL(toPath(source));
    std::weak_ptr<Document> document = window->document();
    window->close();
    QTRY_VERIFY(window.isNull());
    // The job holds the document until the check has run; then the app ends.
    QTRY_VERIFY_WITH_TIMEOUT(document.expired(), kBuildTimeout);
    QVERIFY(QFileInfo::exists(done));
    QTRY_COMPARE(terminations, 1);
    QCOMPARE(delegate.documentController().windowCount(), size_t(0));
}

void AppTest::anImageStillBeingMadeIsNotChosenTwice() {
    QTemporaryDir dir;
    QString release = dir.filePath("release");
    // The first document's check waits until the test lets it end.
    QString checker = makeChecker(dir, "fsck.hfs",
                                  "i=0; while [ ! -e \"" + release.toUtf8() +
                                      "\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.1; done; exit 0");
    QString image = dir.filePath("Shared.img");
    ScriptedPanels panels;
    panels.saveAnswers = {toPath(image), toPath(image), toPath(image)};
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    delegate.documentController().setCheckerFinder([&] { return std::optional<fs::path>(toPath(checker)); });
    QString first = makeSource(dir, "First");
    QString second = makeSource(dir, "Second");
    delegate.openItems({toPath(first), toPath(second)});
    QCOMPARE(delegate.documentController().windowCount(), size_t(1));
    QCOMPARE(panels.presented.size(), size_t(1));
    QCOMPARE(QString::fromStdString(panels.presented.front().description), text("IMAGE_IN_USE"));

    auto document = delegate.documentController().windowForURL(toPath(first))->document();
    writeText(release, "");
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
    QCOMPARE(int(document->stage()), int(BuildStage::Passed));
    delegate.openItems({toPath(second)});  // once checked, the place is free again
    QCOMPARE(delegate.documentController().windowCount(), size_t(2));
    QTRY_VERIFY_WITH_TIMEOUT(delegate.documentController().windowForURL(toPath(second))->document()->isFinished(),
                             kBuildTimeout);
}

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

QTEST_MAIN(AppTest)
#include "AppTest.moc"
