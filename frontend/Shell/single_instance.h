// One running app per user and data folder. The first launch claims a lock file for its whole life
// and listens on a local socket; a later launch finds the lock held, hands its arguments (a deep
// link, or nothing) to the running one over the socket and quits. The running one brings its
// window forward and handles the link.
//
// Every forward carries an id of its own and is answered only after the running instance has
// queued its link, so a launch that loses its connection may send again without the link being
// taken twice, and a busy instance is waited for, never replaced.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <deque>

class QLocalServer;

namespace orvane::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the instance lock; true when this process is now the running instance. The lock is
  // held until the object is destroyed (or the process ends).
  bool Claim();

  enum class Forward { Delivered, Claimed, Failed, TooLong };
  // Hands the message to the running instance, waiting up to timeoutMs for it to take it. When
  // the running instance goes away meanwhile, this launch takes its place: Claimed. A message
  // longer than any link the core would take is refused at once: TooLong.
  Forward ForwardToRunning(const QString& message, int timeoutMs = 60000);

  // Listens for later launches; needs the lock (Claim). A socket file left by an instance that
  // no longer runs is removed first; a live instance's socket is never touched, since it holds
  // the lock.
  bool Listen();

  // The socket name for a data folder: per user, and short enough for a socket path.
  static QString NameFor(const QString& dataDirectory);

 signals:
  // A later launch's message ("" when it carried no link), once per forward.
  void Received(const QString& message);

 private:
  bool Remember(const QByteArray& id);

  QString name_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
  // IDs of recent forwards, so a message sent again after a lost answer is acknowledged but not
  // handled twice.
  QSet<QByteArray> seen_;
  std::deque<QByteArray> seenOrder_;
};

}  // namespace orvane::app
