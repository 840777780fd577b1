#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <functional>
#include <memory>

#include "lan/udp_socket.h"

// A printer's discovery responder on loopback, in process: hears on the wildcard
// address (so it gets broadcasts) and answers from its own address, as a printer does.
class UdpResponder {
 public:
  struct Heard {
    QByteArray bytes;
    QString sender;
    quint16 senderPort = 0;
    qint64 atMs = 0;
  };

  // Answers datagrams equal to `request` (any datagram when empty) with `replies`,
  // sent one after another from `ownAddress`. Without `hearBroadcasts` it hears only
  // what is sent to its own address.
  UdpResponder(const QString& ownAddress, quint16 port, QByteArray request, QList<QByteArray> replies,
               bool hearBroadcasts = true)
      : _request(std::move(request)), _replies(std::move(replies)) {
    _clock.start();
    _own = openUdpSocket(QHostAddress(ownAddress), port, {.reuseAddress = true, .reusePort = false});
    if (hearBroadcasts) {
      _listen = openUdpSocket(QHostAddress(QHostAddress::AnyIPv4), port, {.reuseAddress = true, .reusePort = false});
    }
    for (QUdpSocket* socket : {_listen.get(), _own.get()}) {
      if (!socket) continue;
      QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, socket] {
        while (socket->hasPendingDatagrams()) _answer(socket->receiveDatagram());
      });
    }
  }

  const QList<Heard>& heard() const { return _heard; }
  // Datagrams heard from one sending socket (by its port), in order.
  QList<Heard> heardFromPort(quint16 port) const {
    QList<Heard> out;
    for (const auto& h : _heard) {
      if (h.senderPort == port) out << h;
    }
    return out;
  }
  void setReplies(QList<QByteArray> replies) { _replies = std::move(replies); }

 private:
  void _answer(const QNetworkDatagram& datagram) {
    if (!datagram.isValid()) return;
    _heard.append({datagram.data(), QHostAddress(datagram.senderAddress().toIPv4Address()).toString(),
                   static_cast<quint16>(datagram.senderPort()), _clock.elapsed()});
    if (!_request.isEmpty() && datagram.data() != _request) return;
    for (const QByteArray& reply : _replies) _own->writeDatagram(reply, datagram.senderAddress(), datagram.senderPort());
  }

  QByteArray _request;
  QList<QByteArray> _replies;
  std::unique_ptr<QUdpSocket> _listen;
  std::unique_ptr<QUdpSocket> _own;
  QList<Heard> _heard;
  QElapsedTimer _clock;
};
