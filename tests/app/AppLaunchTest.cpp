// Launching the app again, headless: one window per source or image, and a
// second launch that hands its items to the running app over a local socket.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/Document.h"
#include "app/DocumentController.h"
#include "app/DocumentWindow.h"
#include "app/LaunchHandover.h"

using namespace hfs;
using namespace hfs::test;
namespace fs = std::filesystem;

namespace {

// Checks that one source or image gets one window and that a later launch passes its items to the
// app already running. The hand-over is tried first between two LaunchHandover objects on one
// socket path, then between two real processes sharing a home directory. QTest calls initTestCase
// once and init before each test, so each test starts with empty settings. The in-process tests
// poll with the QTRY macros, which keep the event loop turning while a build or an answer is under
// way.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A failed QVERIFY returns from this helper only; the calling test goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QString makeSource(const QTemporaryDir& dir, const QString& name) {
    QString folder = dir.filePath(name);
    // Makes the source folder and Inner in one call, before the files: QFile creates files, not
    // folders.
    fs::create_directories(toPath(folder) / "Inner");
    writeFile(folder + "/Read Me", "hello from the host\n");
    writeFile(folder + "/Inner/data.bin", QByteArray(5000, '\x5a'));
    return folder;
}

// Null stands for two failures: no window on the source, or an image path the document refused. An
// empty `image` leaves the document's own choice.
DocumentWindow* openWindow(AppDelegate& delegate, const QString& source, const QString& image) {
    delegate.openItems({toPath(source)});
    DocumentWindow* window = delegate.documentController().windowForURL(toPath(source));
    if (window != nullptr && !image.isEmpty() && !window->document()->setImageURL(toPath(image))) return nullptr;
    return window;
}

}  // namespace

class AppLaunchTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void oneWindowPerImage();
    void launchHandsItsItemsOver();
    void secondLaunchBuildsInTheRunningApp();

private:
    // A member, so the directory outlives each test that stores settings in it.
    QTemporaryDir settingsDir_;
};

void AppLaunchTest::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("folder2hfs-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("AppLaunchTest"));
    // Must come before the first QSettings object, since setPath does not affect existing ones.
    // The default constructor used in init() finds its file by the two names set above.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QVERIFY(settingsDir_.isValid());
}

void AppLaunchTest::init() { QSettings().clear(); }

// Opens the same image and the same folder under different spellings and compares window pointers
// and counts.
void AppLaunchTest::oneWindowPerImage() {
    QTemporaryDir dir;
    ScriptedPanels panels;
    AppDelegate delegate(panels);
    delegate.setTerminateHandler([] {});
    // No checker is found, so the build does not depend on one being installed.
    delegate.documentController().setCheckerFinder([] { return std::optional<fs::path>(); });
    DocumentWindow* window = openWindow(delegate, makeSource(dir, "Looked Into"), dir.filePath("Looked Into.img"));
    QVERIFY(window != nullptr);
    window->buildButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->document()->isFinished(), kBuildTimeout);
    DocumentController& controller = delegate.documentController();
    // Counted after the build, so the difference below comes from the image windows alone.
    const size_t before = controller.windowCount();
    ImageWindow* first = controller.openImageWindow(toPath(dir.filePath("Looked Into.img")));
    // The "/./" makes the path a different string for the same file.
    ImageWindow* again = controller.openImageWindow(toPath(dir.path() + "/./Looked Into.img"));
    QCOMPARE(again, first);
    QCOMPARE(controller.windowCount(), before + 1);
    // And one window per source: the folder opened again is its window, brought forward.
    delegate.openItems({toPath(dir.filePath("Looked Into") + "/")});
    QCOMPARE(controller.windowCount(), before + 1);
}

void AppLaunchTest::launchHandsItsItemsOver() {
    QTemporaryDir dir;
    const QString socket = dir.filePath("handover.socket");
    LaunchHandover running(socket);
    LaunchHandover later(socket);
    QVERIFY(!later.handToRunningApp({"/nowhere"}, false));  // nobody listens yet
    QVERIFY(running.listen());
    std::vector<std::filesystem::path> received;
    bool receivedBuild = false;
    int handovers = 0;
    // With `this` as context the lambda runs in the test's thread, so the captured locals need no
    // lock.
    connect(&running, &LaunchHandover::itemsHandedOver, this, [&](const std::vector<std::filesystem::path>& items, bool build) {
        received = items;
        receivedBuild = build;
        ++handovers;
    });
    // The running app answers on its own event loop: the later launch asks from a thread of its own.
    const std::vector<std::filesystem::path> items = {"/a/folder", "/b/Caf\u00e9 file.txt"};
    // Written by the sender thread and read by this one, hence atomic.
    std::atomic<bool> handed = false;
    QThread* sender = QThread::create([&] { handed = later.handToRunningApp(items, true); });
    sender->start();
    // Polling lets `running` answer meanwhile; a blocking wait here would stall both sides. The
    // thread must have ended before the delete below.
    QTRY_VERIFY_WITH_TIMEOUT(sender->isFinished(), kBuildTimeout);
    delete sender;
    QVERIFY(handed);
    QTRY_COMPARE(handovers, 1);
    QCOMPARE(received, items);
    QVERIFY(receivedBuild);
    // A socket left by an app that ended is taken over by the next one.
    const QString stale = dir.filePath("stale.socket");
    // A plain file with nobody listening behind it plays the leftover socket.
    writeFile(stale, "left behind");
    QVERIFY(LaunchHandover(stale).listen());
}

// A second launch hands its folder to the running app, which builds it; the launch ends at once.
void AppLaunchTest::secondLaunchBuildsInTheRunningApp() {
    const QByteArray binaryDir = qgetenv("FOLDER2HFS_BINARY_DIR");
    if (binaryDir.isEmpty()) QSKIP("FOLDER2HFS_BINARY_DIR names no build");
    const QString program = QString::fromUtf8(binaryDir) + "/bin/folder2hfs-gui";
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    // One runtime directory for both processes: the first puts its socket there and the second
    // finds it.
    environment.insert("XDG_RUNTIME_DIR", home.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    const QString first = makeSource(home, "First");
    const QString second = makeSource(home, "Second");
    QProcess running;
    running.setProcessEnvironment(environment);
    running.start(program, {first});
    QVERIFY(running.waitForStarted(kBuildTimeout));
    // A started process is not yet a listening one; launching the second before the socket exists
    // would find nobody to hand to.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(home.filePath("folder2hfs-gui.socket")), kBuildTimeout);
    QProcess later;
    later.setProcessEnvironment(environment);
    later.start(program, {"--build", second});
    QVERIFY(later.waitForFinished(kBuildTimeout));
    // waitForFinished also returns true after a crash, so the exit status is checked besides the
    // code.
    QCOMPARE(later.exitStatus(), QProcess::NormalExit);
    QCOMPARE(later.exitCode(), 0);
    // 819200 bytes is 800 × 1024. A missing file has size 0, so this waits through both its
    // creation and its growth.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(home.filePath("Second.img")).size() >= 819200, kBuildTimeout);
    QVERIFY(!QFileInfo::exists(home.filePath("First.img")));  // only what was handed over is built
    running.terminate();
    QVERIFY(running.waitForFinished(kBuildTimeout));
    // terminate() sends SIGTERM on Unix; exit code 0 means the app turned it into an orderly end.
    QCOMPARE(running.exitCode(), 0);
}

QTEST_MAIN(AppLaunchTest)
#include "AppLaunchTest.moc"
