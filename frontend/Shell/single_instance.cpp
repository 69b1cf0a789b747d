#include "Shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QUuid>

namespace orvane::app {
namespace {
// The longest link a later launch may hand over: the core takes texts of up to 8 MiB, and written
// into a link every byte of a text takes at most three. Anything longer the core would refuse.
constexpr qint64 kMaxMessage = 3 * (qint64(8) << 20) + 4096;
// Room for the forward's id, the space and the line feed around the link.
constexpr qint64 kMaxLine = kMaxMessage + 128;
constexpr size_t kRememberedIDs = 4096;

QString LockPath(const QString& name) {
  return QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".lock");
}

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::NameFor(const QString& dataDirectory) {
  QByteArray digest =
      QCryptographicHash::hash(dataDirectory.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("orvane-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

bool SingleInstance::Claim() {
  if (lockFd_ >= 0) return true;
  QByteArray path = QFile::encodeName(LockPath(name_));
  // Close-on-exec: the core the app starts must not keep the app's lock alive after the app.
  int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

SingleInstance::Forward SingleInstance::ForwardToRunning(const QString& message, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  QByteArray id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
  QByteArray text = message.toUtf8();
  // Refused here and now: the running instance would refuse it too, and waiting gains nothing.
  if (text.size() > kMaxMessage) return Forward::TooLong;
  QByteArray line = id + ' ' + text + '\n';
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(
            int(std::min<qint64>(2000, std::max<qint64>(1, deadline.remainingTime()))))) {
      // Nobody listens: either the running instance is still starting, or it has gone. When it
      // has gone its lock is free and this launch becomes the running instance.
      if (Claim()) return Forward::Claimed;
      QThread::msleep(50);
      continue;
    }
    socket.write(line);
    QByteArray answer;
    // A busy instance answers late; the answer comes only after the link is queued there.
    while (!answer.contains('\n') && socket.state() == QLocalSocket::ConnectedState &&
           !deadline.hasExpired()) {
      socket.waitForReadyRead(int(std::min<qint64>(1000, std::max<qint64>(1, deadline.remainingTime()))));
      answer += socket.readAll();
    }
    answer += socket.readAll();
    if (answer.startsWith("ok " + id)) return Forward::Delivered;
    if (answer.startsWith("too_long")) return Forward::TooLong;
    // The connection broke before the answer: send again with the same id.
  }
  return Forward::Failed;
}

bool SingleInstance::Remember(const QByteArray& id) {
  if (seen_.contains(id)) return false;
  seen_.insert(id);
  seenOrder_.push_back(id);
  if (seenOrder_.size() > kRememberedIDs) {
    seen_.remove(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return true;
}

bool SingleInstance::Listen() {
  if (!Claim()) return false;
  server_ = new QLocalServer(this);
  // Only this user may connect: another user's launch must not drive this app.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Holding the lock proves no running instance owns a socket of this name: one that is there
  // was left by an instance that ended without cleaning up.
  QLocalServer::removeServer(name_);
  if (!server_->listen(name_)) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine() && socket->bytesAvailable() > kMaxLine) {
          // Said, not just dropped: the launch stops waiting at once.
          socket->write("too_long\n");
          socket->flush();
          socket->disconnectFromServer();
          return;
        }
        while (socket->canReadLine()) {
          QByteArray line = socket->readLine();
          line.chop(1);
          qsizetype space = line.indexOf(' ');
          if (space <= 0) {
            socket->abort();
            return;
          }
          QByteArray id = line.left(space);
          QString message = QString::fromUtf8(line.mid(space + 1)).trimmed();
          // Handled before the answer: when the launch hears "ok" the link is queued here.
          if (Remember(id)) emit Received(message);
          socket->write("ok " + id + '\n');
          socket->flush();
        }
      });
    }
  });
  return true;
}

}  // namespace orvane::app
