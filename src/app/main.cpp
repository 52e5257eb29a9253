// folder2hfs-gui: the desktop app. Folders and files named on the command
// line open as documents; without any, the open panel is shown.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/AppDelegate.h"
#include "app/BuildJob.h"
#include "app/LaunchHandover.h"
#include "app/Panels.h"
#include "support/QWTextTable.h"

namespace {

int signalPipe[2] = {-1, -1};

// SIGTERM, SIGINT and SIGHUP become a quit on the main thread: the builds
// stop and the app ends the way the Quit command ends it.
void onQuitSignal(int) {
    char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
}

void installQuitSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // QSettings keeps the remembered choices under these names.
    QApplication::setOrganizationName(QStringLiteral("folder2hfs"));
    QApplication::setApplicationName(QStringLiteral("folder2hfs"));
    QApplication::setApplicationDisplayName(QStringLiteral("folder2hfs"));
    QApplication::setApplicationVersion(QStringLiteral(FOLDER2HFS_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("folder2hfs-gui"));
    QApplication::setWindowIcon(hfs::AppDelegate::applicationIcon());
    // The app ends when no window is open and no build is running; the
    // delegate decides that, not the closing of the last window.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        hfs::appText("APP_CLI_DESCRIPTION"));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption buildOption({QStringLiteral("b"), QStringLiteral("build")},
                                   hfs::appText("APP_CLI_BUILD_OPTION"));
    parser.addOption(buildOption);
    parser.addPositionalArgument(QStringLiteral("items"), hfs::appText("APP_CLI_ITEMS"),
                                 QStringLiteral("[items...]"));
    parser.process(application);

    hfs::QtPanels panels;
    hfs::AppDelegate delegate(panels);
    if (!delegate.applicationDidFinishLaunching()) {
        return 1;
    }
    // A mistyped name is said where it was typed, and opens nothing.
    std::vector<std::filesystem::path> items;
    bool anyMissing = false;
    for (const QString& argument : parser.positionalArguments()) {
        QFileInfo info(argument);
        if (!info.exists() && !info.isSymLink()) {
            std::fprintf(stderr, "%s\n", hfs::QWLocalizedText("APP_ITEM_NOT_FOUND %@", argument.toStdString()).c_str());
            anyMissing = true;
            continue;
        }
        items.emplace_back(info.absoluteFilePath().toStdString());
    }
    if (anyMissing && items.empty()) {
        return 1;
    }

    bool build = parser.isSet(buildOption);
    // One app per user: a second launch hands its items to the running one and ends.
    hfs::LaunchHandover handover;
    if (handover.handToRunningApp(items, build)) {
        return 0;
    }
    handover.listen();
    QObject::connect(&handover, &hfs::LaunchHandover::itemsHandedOver, &delegate,
                     [&delegate](const std::vector<std::filesystem::path>& handed, bool buildThem) {
                         if (handed.empty()) {
                             delegate.open();
                         } else if (buildThem) {
                             delegate.openAndBuildItems(handed);
                         } else {
                             delegate.openItems(handed);
                         }
                     }, Qt::QueuedConnection);

    installQuitSignals();
    QSocketNotifier quitNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&quitNotifier, &QSocketNotifier::activated, &delegate, [&delegate] {
        char byte = 0;
        (void)!::read(signalPipe[0], &byte, 1);
        delegate.quit(false);
    });

    // Panels run inside the event loop, so that quitting from them works.
    QTimer::singleShot(0, &delegate, [&delegate, items, build] {
        if (items.empty()) {
            (void)delegate.applicationShouldOpenUntitledFile();
        } else if (build) {
            delegate.openAndBuildItems(items);
        } else {
            delegate.openItems(items);
        }
    });
    int status = QApplication::exec();
    // Whatever still runs on the pool (a source count) ends before the
    // objects it reports to; documents it lets go are deleted here.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
