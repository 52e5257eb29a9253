// One running app per user: a second launch hands the items it was given to
// the app already running, over a local socket, and ends; the running app
// opens them (raising the windows it has for them already).
//
// The message is UTF-8 text: a first line "open" or "build", then one path a
// line, then an empty line. Paths with a line break in their name are not
// handed over (the second launch then opens them itself).
#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <vector>

class QLocalServer;

namespace hfs {

class LaunchHandover : public QObject {
    Q_OBJECT
public:
    // `socketPath` empty: the user's own (defaultSocketPath()).
    explicit LaunchHandover(QString socketPath = QString(), QObject* parent = nullptr);
    ~LaunchHandover() override;

    // The socket in $XDG_RUNTIME_DIR, else in the temporary folder named for the user.
    static QString defaultSocketPath();

    // Hands `items` to the app listening at the socket; false when none
    // listens (or it did not take them within a few seconds).
    [[nodiscard]] bool handToRunningApp(const std::vector<std::filesystem::path>& items, bool build) const;
    // Listens for later launches; a socket left by an app that ended is taken
    // over. False when it cannot listen (the app then runs on without).
    bool listen();

signals:
    void itemsHandedOver(const std::vector<std::filesystem::path>& items, bool build);

private:
    void takeConnection();

    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

}  // namespace hfs
