// folder2hfs-gui: the desktop app. Folders and files named on the command
// line open as documents; without any, the open panel is shown.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>

#include <filesystem>
#include <vector>

#include "app/AppDelegate.h"
#include "app/Panels.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // QSettings keeps the Options menu's settings under these names.
    QApplication::setOrganizationName(QStringLiteral("folder2hfs"));
    QApplication::setApplicationName(QStringLiteral("folder2hfs"));
    QApplication::setApplicationDisplayName(QStringLiteral("folder2hfs"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QApplication::setDesktopFileName(QStringLiteral("folder2hfs-gui"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/folder2hfs.svg")));
    // The app ends when no document is open and no build is running, not when
    // the last window closes: a build goes on after its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Turns folders and files into disk images holding a classic Mac HFS volume."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("items"), QStringLiteral("Folders or files to make images of."),
                                 QStringLiteral("[items...]"));
    parser.process(application);

    hfs::QtPanels panels;
    hfs::AppDelegate delegate(panels);
    if (!delegate.applicationDidFinishLaunching()) {
        return 1;
    }
    std::vector<std::filesystem::path> items;
    for (const QString& argument : parser.positionalArguments()) {
        items.emplace_back(QFileInfo(argument).absoluteFilePath().toStdString());
    }
    // Panels run inside the event loop, so that quitting from them works.
    QTimer::singleShot(0, &delegate, [&delegate, items] {
        if (items.empty()) {
            (void)delegate.applicationShouldOpenUntitledFile();
        } else {
            delegate.openItems(items);
        }
    });
    return QApplication::exec();
}
