#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class QLocalServer;

// One running bridge per user. The first start takes a lock and listens on a local
// socket in the user's private runtime folder; a later start finds the lock taken,
// asks the first over that socket to show its window, and ends.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    primary,      // this process runs the bridge
    handedOver,   // another instance runs it and was asked to show its window
    unreachable,  // another instance holds the lock but did not answer
  };

  // `folder` empty: the user's runtime folder (owner-only).
  explicit SingleInstance(QString folder = {}, QString name = QStringLiteral("ventrix_bridge"));
  ~SingleInstance() override;

  // Decides this process's role; blocks at most `wait` while asking another instance.
  Role claim(std::chrono::milliseconds wait = std::chrono::seconds(5));

  QString socketPath() const;

 signals:
  // Another start asked this instance to show its window.
  void showRequested();

 private:
  bool _listen();
  bool _askToShow(std::chrono::milliseconds wait);

  QString _folder;
  QString _name;
  std::unique_ptr<QLockFile> _lock;
  QLocalServer* _server = nullptr;
};
