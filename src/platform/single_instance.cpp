#include "platform/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "core/logger.h"

namespace {

const QByteArray showRequest = "show\n";
const QByteArray shownAnswer = "shown\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, QString name) : _folder(std::move(folder)), _name(std::move(name)) {
  if (_folder.isEmpty()) _folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() const { return QDir(_folder).filePath(_name + QStringLiteral(".socket")); }

SingleInstance::Role SingleInstance::claim(std::chrono::milliseconds wait) {
  QDir().mkpath(_folder);
  _lock = std::make_unique<QLockFile>(QDir(_folder).filePath(_name + QStringLiteral(".lock")));
  // Only a dead owner frees the lock, however long the first instance runs.
  _lock->setStaleLockTime(0);
  if (_lock->tryLock(0)) {
    _listen();
    return Role::primary;
  }
  if (_lock->error() != QLockFile::LockFailedError) {
    // No lock to be had at all: run rather than refuse to start.
    appLog().warn(QStringLiteral("Could not check for another running Ventrix Bridge (lock error %1)")
                      .arg(int(_lock->error())));
    _lock.reset();
    _listen();
    return Role::primary;
  }
  _lock.reset();
  return _askToShow(wait) ? Role::handedOver : Role::unreachable;
}

bool SingleInstance::_listen() {
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by an instance that died is in the way; the lock says it is ours.
  QLocalServer::removeServer(socketPath());
  if (!_server->listen(socketPath())) {
    appLog().warn(QStringLiteral("Could not listen for other starts of Ventrix Bridge: ") + _server->errorString());
    return false;
  }
  connect(_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) return;
        const QByteArray request = socket->readLine(64);
        if (request != showRequest) {
          socket->disconnectFromServer();
          return;
        }
        emit showRequested();
        socket->write(shownAnswer);
        socket->flush();
        socket->disconnectFromServer();
      });
    }
  });
  return true;
}

bool SingleInstance::_askToShow(std::chrono::milliseconds wait) {
  const QDeadlineTimer deadline(wait);
  // The first instance may hold the lock a moment before it listens.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
      socket.write(showRequest);
      socket.flush();
      QByteArray answer;
      while (!answer.endsWith('\n') && socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
        answer += socket.readAll();
      }
      return answer == shownAnswer;
    }
    QThread::msleep(100);
  }
  return false;
}
