#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUdpSocket>
#include <memory>

// One UDP socket per SSDP port for the whole process, shared by every search that
// runs at the same time. Two sockets on one port would split the printers' unicast
// answers between them, so each search would miss some.
class SsdpListener : public QObject {
  Q_OBJECT
 public:
  // The listener on `port`, opened (address and port reuse, joined to `group` on every
  // local interface) when no search holds it yet. Port 0 always gives a private
  // socket on a free port. Raises SocketError when the port cannot be bound.
  static std::shared_ptr<SsdpListener> acquire(quint16 port, const QHostAddress& group);

  ~SsdpListener() override;
  quint16 localPort() const;
  // Sends `bytes` to the group (out of every local interface) or to one address.
  // Returns the error text of a failed send, or an empty text.
  QString sendToGroup(const QByteArray& bytes, quint16 port);
  QString sendTo(const QByteArray& bytes, const QHostAddress& address, quint16 port);

 signals:
  void datagram(const QByteArray& bytes, const QString& sender);

 private:
  SsdpListener(std::unique_ptr<QUdpSocket> socket, quint16 port, const QHostAddress& group);
  std::unique_ptr<QUdpSocket> _socket;
  quint16 _port;
  QHostAddress _group;
};
