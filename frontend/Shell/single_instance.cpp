#include "Shell/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace orvane::app {
namespace {
// Deep links are short; anything longer is not from our own launcher.
constexpr qint64 kMaxMessage = 64 * 1024;
}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

QString SingleInstance::NameFor(const QString& dataDirectory) {
  QByteArray digest = QCryptographicHash::hash(dataDirectory.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("orvane-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

bool SingleInstance::ForwardToRunning(const QString& message, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  QByteArray data = message.toUtf8() + '\n';
  socket.write(data);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The running instance answers once it has the whole message, so this launch may quit.
  if (!socket.waitForReadyRead(timeoutMs)) return false;
  return socket.readAll().startsWith("ok");
}

bool SingleInstance::Listen() {
  // Probe first: with access options set, listening replaces an existing socket file, which
  // would take the name away from a live instance.
  {
    QLocalSocket probe;
    probe.connectToServer(name_);
    if (probe.waitForConnected(500)) return false;
  }
  server_ = new QLocalServer(this);
  // Only this user may connect: another user's launch must not drive this app.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    // A socket left behind by a crashed instance answers nobody; take its place.
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (socket->bytesAvailable() > kMaxMessage) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        QString message = QString::fromUtf8(socket->readLine()).trimmed();
        socket->write("ok\n");
        socket->flush();
        emit Received(message);
      });
    }
  });
  return true;
}

}  // namespace orvane::app
