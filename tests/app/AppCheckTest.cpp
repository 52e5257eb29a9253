// The app's check, headless: the job takes the library's one checking path, so
// every image kind that `folder2hfs check` passes passes here too; the verdicts
// of stand-in checkers; the band's findings; the checker's output as UTF-8.
// Each case names its checker, so the host's own makes no difference.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <optional>

#include "app/AppTestSupport.h"
#include "app/BuildJob.h"
#include "app/Document.h"
#include "app/Panels.h"
#include "support/HFSCheckerLocator.h"
#include "support/QWTextTable.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {



// Answers as a user who cancels each dialog: no files, no path, false. Messages are dropped, so a
// document driven without a screen can't stop at a question.
class NoPanels : public Panels {
public:
    std::vector<fs::path> runOpenPanel(QWidget*) override { return {}; }
    std::optional<fs::path> runSavePanel(QWidget*, const QString&, const fs::path&) override { return {}; }
    std::optional<fs::path> runOpenImagePanel(QWidget*) override { return {}; }
    void presentError(QWidget*, const Error&) override {}
    std::optional<fs::path> runFolderPanel(QWidget*, const QString&) override { return {}; }
    void presentMessage(QWidget*, const QString&) override {}
    bool askQuestion(QWidget*, const QString&, const QString&) override { return false; }
};

// Opening write-only also empties a file that is already there, so the same path can be written
// again with shorter content. False means the file could not be opened or the permissions not set.
bool writeText(const QString& path, const QByteArray& bytes, bool executable = true) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(bytes);
    // Closed before the permissions change and before the script is started: the bytes are flushed
    // to disk, and Linux refuses to execute a file that is still open for writing.
    file.close();
    return !executable ||
           file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A stand-in fsck.hfs in `dir` with `body` after its shebang line.
QString makeChecker(const QTemporaryDir& dir, const QByteArray& body) {
    QString path = dir.filePath("fsck.hfs");
    // An empty path tells the caller that the script could not be written; otherwise the body runs
    // under sh, and its last command or explicit exit gives the exit status.
    return writeText(path, "#!/bin/sh\n" + body + "\n") ? path : QString();
}

// The build directory comes from the environment the test is run with; without the variable the
// path becomes /bin/hfscheck.
QString hfscheckProgram() { return qEnvironmentVariable("FOLDER2HFS_BINARY_DIR") + "/bin/hfscheck"; }

// The one file's name and text are what readsBack asks hfsutils for, so a change here has to be
// made there too.
QString makeSource(const QTemporaryDir& dir) {
    QString folder = dir.filePath("Source");
    fs::create_directories(toPath(folder));
    writeText(folder + "/Read Me", "hello from the host\n", false);
    return folder;
}

// hfsutils reads the volume back: a DiskCopy image without its 84-byte header,
// a partitioned one as it is, each padded to the 800K it mounts at least.
bool readsBack(const QTemporaryDir& home, const QString& image, bool diskCopy) {
    QFile in(image);
    if (!in.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = in.readAll();
    // Cut before the padding: done the other way round, a DiskCopy image of 800K would end 84
    // bytes short of the minimum.
    if (diskCopy) bytes = bytes.mid(84);
    if (bytes.size() < 819200) bytes.resize(819200, '\0');
    QString copy = home.filePath("readback.img");
    if (!writeText(copy, bytes, false)) return false;
    QProcess hfs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // hfsutils remembers the mounted volume in a file in the home directory; with the test's own
    // folder as HOME, the mount neither disturbs the user's nor meets one left over from
    // elsewhere.
    environment.insert("HOME", home.path());
    hfs.setProcessEnvironment(environment);
    // The image's path is handed over as $1 (the word before it is $0), so spaces or quotes in it
    // need no escaping. The semicolon before humount makes it run even when the mount or the copy
    // failed.
    hfs.start("sh", {"-c", "hmount \"$1\" >/dev/null && hcopy -r ':Read Me' -; humount >/dev/null", "sh", copy});
    if (!hfs.waitForFinished(kBuildTimeout)) return false;
    QFile::remove(copy);
    // The whole output is compared and the exit status is not looked at, because that is humount's
    // and says nothing of the copy.
    return hfs.readAllStandardOutput() == "hello from the host\n";
}

}  // namespace

class AppCheckTest : public QObject {
    Q_OBJECT

private slots:
    void everyImageKindPasses_data();
    void everyImageKindPasses();
    void checkerVerdicts_data();
    void checkerVerdicts();
    void theBandShowsTheFindingsNotTheBanner();
    void checkerOutputIsUTF8();
};

// Two checkers times three image kinds give six rows. The kind travels as an int, a type QTest can
// store without registration, and the test casts it back.
void AppCheckTest::everyImageKindPasses_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("platform");  // a stand-in platform checker (reading a copy), else ours in process
    for (bool platform : {false, true}) {
        const char* who = platform ? "platform" : "own";
        QTest::addRow("partitioned, %s", who) << int(HFSBuildOptions::ImageKind::PartitionedDisk) << platform;
        QTest::addRow("DiskCopy, %s", who) << int(HFSBuildOptions::ImageKind::DiskCopy) << platform;
        QTest::addRow("bare, %s", who) << int(HFSBuildOptions::ImageKind::BareVolume) << platform;
    }
}

// What `folder2hfs check` passes the app passes: the checker reads each
// volume, not the whole file with its map or header.
void AppCheckTest::everyImageKindPasses() {
    QFETCH(int, kind);
    QFETCH(bool, platform);
    QTemporaryDir dir;
    // exec replaces the shell with hfscheck, so its exit status or signal reaches the job
    // unchanged, and "$@" passes the job's arguments on as they came. Without a platform checker
    // the path stays empty and is not used.
    QString checker = platform ? makeChecker(dir, "exec '" + hfscheckProgram().toUtf8() + "' \"$@\"") : QString();
    BuildJobRequest request;
    request.imageURL = toPath(dir.filePath("Disk.img"));
    request.sourceURL = toPath(makeSource(dir));
    request.settings.imageKind = static_cast<HFSBuildOptions::ImageKind>(kind);
    // Captures by reference, which holds because runBuildJob is called while the locals are alive.
    request.findChecker = [&]() -> std::optional<fs::path> {
        if (platform) return toPath(checker);
        return findBundledHFSChecker();  // our hfscheck: run in process
    };
    // Fails here, with a clear cause, when the bundled checker is not found, instead of further
    // down as a stage that is not Passed.
    QVERIFY(platform || findBundledHFSChecker().has_value());
    CollectingSink collected;
    runBuildJob(request, collected.sink());
    QCOMPARE(int(collected.stages.back()), int(BuildStage::Passed));
    QVERIFY2(collected.log.endsWith(text("CHECK_SUCCEEDED") + "\n"), qPrintable(collected.log));
    QCOMPARE(collected.log.contains("Running "), platform);
    QVERIFY(readsBack(dir, dir.filePath("Disk.img"), kind == int(HFSBuildOptions::ImageKind::DiskCopy)));
}

void AppCheckTest::checkerVerdicts_data() {
    QTest::addColumn<QByteArray>("body");  // the stand-in's; empty: none installed
    QTest::addColumn<bool>("image");       // false: a file that holds no volume
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("said");  // in the log
    QTest::newRow("passes") << QByteArray("echo '** The volume appears to be OK.'; exit 0") << true
                            << int(BuildStage::Passed) << text("CHECK_SUCCEEDED");
    // The finding goes to stderr, so the row also shows that the checker's error output reaches
    // the log.
    QTest::newRow("fails") << QByteArray("echo '   bad extent' >&2; exit 1") << true << int(BuildStage::Failed)
                           << "bad extent";
    // A checker that crashes or cannot start has said nothing against the image.
    QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << true << int(BuildStage::Unchecked)
                             << QString::fromStdString(QWLocalizedText("CHECK_WHY_SIGNAL %@", std::string()).substr(0, 20));
    // The body brings its own "#!" line, which names an interpreter that does not exist, so the
    // start itself fails. Only the first 20 bytes of the sentence are looked for, so the reason
    // filled in for %@ can differ between hosts.
    QTest::newRow("no interpreter") << QByteArray("#!/no/such/sh") << true << int(BuildStage::Unchecked)
                                    << QString::fromStdString(
                                           QWLocalizedText("CHECK_WHY_NOT_STARTED %@", std::string()).substr(0, 20));
    QTest::newRow("none installed") << QByteArray() << true << int(BuildStage::Unchecked)
                                    << text("CHECK_WHY_NO_CHECKER");
    QTest::newRow("no volume") << QByteArray("exit 0") << false << int(BuildStage::Failed) << "holds no HFS volume";
}

// Builds an image with no checker at hand, then runs fsckImage on it with the row's checker, so
// the verdict under test comes from that second step alone.
void AppCheckTest::checkerVerdicts() {
    QFETCH(QByteArray, body);
    QFETCH(bool, image);
    QFETCH(int, stage);
    QFETCH(QString, said);
    QTemporaryDir dir;
    BuildJobRequest request;
    request.imageURL = toPath(dir.filePath("Disk.img"));
    request.sourceURL = toPath(makeSource(dir));
    request.findChecker = [] { return std::optional<fs::path>(); };
    CollectingSink built;
    runBuildJob(request, built.sink());  // not checked: no checker
    QCOMPARE(int(built.stages.back()), int(BuildStage::Unchecked));
    // Replaces the image just built with 4096 zero bytes, so the path still exists but holds no
    // volume.
    if (!image) QVERIFY(writeText(dir.filePath("Disk.img"), QByteArray(4096, '\0'), false));
    QString checker;
    // Written as it stands, since makeChecker would put its own shebang first and turn the row's
    // one into a mere comment, and the script would then start.
    if (body.startsWith("#!")) {
        checker = dir.filePath("fsck.hfs");
        QVERIFY(writeText(checker, body + "\nexit 0\n"));
    } else if (!body.isEmpty()) {
        checker = makeChecker(dir, body);
    }
    CollectingSink collected;
    fsckImage(request.imageURL, [&]() -> std::optional<fs::path> {
        if (checker.isEmpty()) return std::nullopt;
        return toPath(checker);
    }, collected.sink());
    QCOMPARE(int(collected.stages.back()), stage);
    QVERIFY2(collected.log.contains(said), qPrintable(collected.log));
    // Checked as equalities, so an Unchecked row must show neither sentence: a checker that gave
    // no answer counts neither for nor against the image.
    QCOMPARE(collected.log.contains(text("CHECK_FAILED")), stage == int(BuildStage::Failed));
    QCOMPARE(collected.log.contains(text("CHECK_SUCCEEDED")), stage == int(BuildStage::Passed));
    // The script indents the line by three spaces; the finding comes without them.
    if (QTest::currentDataTag() == QByteArray("fails")) QCOMPARE(collected.findings, QStringList{"bad extent"});
}

// The band shows the first three findings: never the checker's banner or phase lines.
void AppCheckTest::theBandShowsTheFindingsNotTheBanner() {
    QTemporaryDir dir;
    // The script prints four indented lines between its banner and phase lines. The summary below
    // takes the first three, so "Invalid volume free block count" is left out, as are the lines
    // with "**" and the unindented version line.
    QString checker = makeChecker(dir,
                                  "echo \"** $2 (NO WRITE)\"; echo 'Executing fsck_hfs (version 540.1-Linux).'; "
                                  "echo '** Checking HFS volume.'; echo '   Invalid leaf record count'; "
                                  "echo '   (It should be 5 instead of 6)'; echo '** Checking catalog hierarchy.'; "
                                  "echo '   Invalid volume file count'; echo '   Invalid volume free block count'; "
                                  "echo '** The volume needs repair.'; exit 8");
    NoPanels panels;
    auto document = Document::document(panels, [&] { return std::optional<fs::path>(toPath(checker)); });
    document->openSource(toPath(makeSource(dir)));
    QVERIFY(document->setImageURL(toPath(dir.filePath("Disk.img"))));
    QVERIFY(document->startBuild(BuildSettings{}));
    // The build goes on while the event loop runs, so the test spins the loop until the document
    // says it is finished, or the timeout fails it.
    QTRY_VERIFY_WITH_TIMEOUT(document->isFinished(), kBuildTimeout);
    QCOMPARE(int(document->stage()), int(BuildStage::Failed));
    QCOMPARE(document->failureSummary(),
             QString("Invalid leaf record count\n(It should be 5 instead of 6)\nInvalid volume file count"));
    // An image that fails its check ends up beside the requested path under another name, and the
    // requested name stays free, so nobody takes it for a good one.
    QCOMPARE(document->failedImageURL(), toPath(dir.filePath("Disk (failed check).img")));
    QVERIFY(!QFileInfo::exists(dir.filePath("Disk.img")));
    QVERIFY(readsBack(dir, dir.filePath("Disk (failed check).img"), false));
}

// Paths and names in the checker's output are the host's UTF-8, split between reads or not.
void AppCheckTest::checkerOutputIsUTF8() {
    QTemporaryDir dir;
    // Each of the three characters takes three bytes in UTF-8. The name reaches the script as part
    // of $2 and comes back through its output.
    const QString folder = dir.filePath(QString::fromUtf8("\u65e5\u672c\u8a9e"));
    fs::create_directories(toPath(folder));
    // Octal 346 227 245 are the three bytes of U+65E5. The pause after the second lets them arrive
    // in two reads; decoding each read by itself would give replacement characters instead of the
    // one character.
    QString checker = makeChecker(dir, "printf '** %s (NO WRITE)\\n' \"$2\"; printf '\\346\\227'; sleep 0.2; "
                                       "printf '\\245 split\\n'; exit 0");
    BuildJobRequest request;
    request.imageURL = toPath(folder + "/Disk.img");
    request.sourceURL = toPath(makeSource(dir));
    request.findChecker = [&] { return std::optional<fs::path>(toPath(checker)); };
    CollectingSink collected;
    runBuildJob(request, collected.sink());
    QCOMPARE(int(collected.stages.back()), int(BuildStage::Passed));
    // The path the checker got starts with ".Disk.img." in the target's folder: the check runs on
    // a file under a temporary name, before Disk.img is there to be seen.
    QVERIFY2(collected.log.contains("** " + folder + "/.Disk.img."), qPrintable(collected.log));
    QVERIFY2(collected.log.contains(QString::fromUtf8("\u65e5 split")), qPrintable(collected.log));
    // U+FFFD is what a UTF-8 decoder puts in place of bytes it can't read, so a single one in the
    // log means a character was broken.
    QVERIFY(!collected.log.contains(QChar(0xFFFD)));
    QVERIFY(readsBack(dir, folder + "/Disk.img", false));
}

// The class with Q_OBJECT is declared in this source file and not in a header, so its moc output
// has to be included here, after the class.
QTEST_MAIN(AppCheckTest)
#include "AppCheckTest.moc"
