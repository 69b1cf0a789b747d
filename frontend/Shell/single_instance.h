// One running app per user and data folder. A later launch hands its arguments (a deep link, or
// nothing) to the running one over a local socket and quits; the running one brings its window
// forward and handles the link.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace orvane::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // True when the message reached a running instance (which then owns it).
  bool ForwardToRunning(const QString& message, int timeoutMs = 2000);
  // Becomes the running instance; false when another one answers or listening fails.
  bool Listen();

  // The socket name for a data folder: per user, and short enough for a socket path.
  static QString NameFor(const QString& dataDirectory);

 signals:
  // A later launch's message ("" when it carried no link).
  void Received(const QString& message);

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace orvane::app
