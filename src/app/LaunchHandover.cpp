/*
 * Carries a launch's paths over a local socket in one of two roles that share socketPath_. The
 * sending side blocks on the socket step by step, while the receiving side is driven by Qt signals
 * and needs an event loop. Handing over has to be tried before listening, because a failed first
 * listen removes the socket at that path.
 */
#include "app/LaunchHandover.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>

#include <unistd.h>

namespace hfs {
namespace {

constexpr int kHandoverTimeout = 3000;  // ms: a running app answers at once, or it is stuck
// 1048576 bytes for one connection's buffered text; a message of exactly that size still passes.
constexpr qint64 kLongestMessage = 1 << 20;

}  // namespace

LaunchHandover::LaunchHandover(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)) {}

LaunchHandover::~LaunchHandover() = default;

QString LaunchHandover::defaultSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/folder2hfs-gui.socket");
    // The user ID keeps users who share a temporary folder apart: user 1000 gets
    // folder2hfs-gui-1000.socket.
    return QDir::tempPath() + QStringLiteral("/folder2hfs-gui-%1.socket").arg(::getuid());
}

bool LaunchHandover::handToRunningApp(const std::vector<std::filesystem::path>& items, bool build) const {
    QByteArray message = build ? "build\n" : "open\n";
    for (const std::filesystem::path& item : items) {
        const std::string path = item.string();
        if (path.find('\n') != std::string::npos) return false;
        message += QByteArray(path.data(), static_cast<qsizetype>(path.size())) + '\n';
    }
    // With "/a" to build, the message is "build\n/a\n\n"; with no items it is "build\n\n", which
    // still ends in the empty line the receiver waits for.
    message += '\n';
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(kHandoverTimeout)) return false;
    socket.write(message);
    if (!socket.waitForBytesWritten(kHandoverTimeout)) return false;
    // The running app closes the connection once it has read the message.
    socket.waitForDisconnected(kHandoverTimeout);
    // The state is tested rather than the wait's result, since the peer may already have closed by
    // then; a timeout leaves the socket connected and gives false.
    return socket.state() == QLocalSocket::UnconnectedState;
}

bool LaunchHandover::listen() {
    if (server_ == nullptr) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &LaunchHandover::takeConnection);
    }
    if (server_->listen(socketPath_)) return true;
    // Nobody answered there a moment ago: the socket is an ended app's.
    QLocalServer::removeServer(socketPath_);
    return server_->listen(socketPath_);
}

void LaunchHandover::takeConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A message can arrive in pieces, so what came earlier is kept on the socket itself
            // and dies with it.
            QByteArray buffered = socket->property("buffered").toByteArray() + socket->readAll();
            if (buffered.size() > kLongestMessage) {
                socket->abort();
                return;
            }
            socket->setProperty("buffered", buffered);
            if (!buffered.endsWith("\n\n")) return;  // the empty line ends the message
            QList<QByteArray> lines = buffered.split('\n');
            const bool build = lines.value(0) == "build";
            std::vector<std::filesystem::path> items;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                if (!lines[i].isEmpty()) items.emplace_back(lines[i].toStdString());
            }
            // Closing before the signal releases the waiting launch, however long the slots take
            // to open the items.
            socket->disconnectFromServer();
            emit itemsHandedOver(items, build);
        });
    }
}

}  // namespace hfs
