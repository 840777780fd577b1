#include "printers/mqtt_client.h"

#include <QNetworkProxy>
#include <algorithm>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>

#include "core/logger.h"
#include "platform/socket_buffers.h"
#include "printers/printer_errors.h"

namespace {

// Bambu full reports are tens of kilobytes; anything near this is not a report.
constexpr qsizetype maxPacketSize = 16 * 1024 * 1024;

// Bytes taken from the socket per turn of the event loop, and what the socket may hold
// ahead of us. A peer that sends faster than we read is slowed by TCP instead of
// filling memory, and a flood of tiny packets never lands in large blocks that
// fragment the heap; other links get the loop between slices.
constexpr qint64 readSlice = 64 * 1024;
constexpr qint64 socketReadBuffer = 4 * readSlice;

enum PacketType : quint8 {
  connectPacket = 1,
  connackPacket = 2,
  publishPacket = 3,
  pubackPacket = 4,
  subscribePacket = 8,
  subackPacket = 9,
  unsubackPacket = 11,
  pingreqPacket = 12,
  pingrespPacket = 13,
  disconnectPacket = 14,
};

void appendLength(QByteArray& out, qsizetype length) {
  do {
    quint8 digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.append(static_cast<char>(digit));
  } while (length > 0);
}

void appendUInt16(QByteArray& out, quint16 value) {
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value & 0xFF));
}

void appendString(QByteArray& out, const QByteArray& bytes) {
  if (bytes.size() > 0xFFFF) throw MqttError(QStringLiteral("MQTT text longer than 65535 bytes"));
  appendUInt16(out, static_cast<quint16>(bytes.size()));
  out.append(bytes);
}

QByteArray packet(quint8 header, const QByteArray& body) {
  QByteArray out;
  out.reserve(body.size() + 5);
  out.append(static_cast<char>(header));
  appendLength(out, body.size());
  out.append(body);
  return out;
}

quint16 readUInt16(const QByteArray& bytes, qsizetype at) {
  return static_cast<quint16>((static_cast<quint8>(bytes[at]) << 8) | static_cast<quint8>(bytes[at + 1]));
}

// Hands the outcome to the waiter on the next turn of the loop, so the waiter never
// runs inside one of our socket handlers (it may delete us).
void settle(std::shared_ptr<async_detail::Outcome<void>>& slot, std::exception_ptr failure) {
  auto waiter = std::move(slot);
  slot.reset();
  if (!waiter) return;
  if (failure) {
    waiter->value = failure;
  } else {
    waiter->value.emplace<1>();
  }
  QTimer::singleShot(0, &waiter->completion, [waiter] { waiter->completion.finish(); });
}

QCoro::Task<> waitFor(std::shared_ptr<async_detail::Outcome<void>> waiter) {
  co_await async_detail::untilDone(&waiter->completion);
  waiter->take();
}

QString mqttSeconds(std::chrono::milliseconds d) {
  return QString::number(static_cast<double>(d.count()) / 1000.0, 'g', 6);
}

}  // namespace

MqttConnectRefused::MqttConnectRefused(int returnCode)
    : MqttError(QStringLiteral("MQTT login refused (%1, return code %2)")
                    .arg(mqttReturnCodeName(returnCode))
                    .arg(returnCode)),
      _returnCode(returnCode) {}

MqttClient::MqttClient(Options options, QObject* parent) : QObject(parent), _options(std::move(options)) {
  _connectTimer.setSingleShot(true);
  _pingWatch.setSingleShot(true);
  _readMore.setSingleShot(true);
  QObject::connect(&_readMore, &QTimer::timeout, this, &MqttClient::_onReadyRead);
  QObject::connect(&_pingTimer, &QTimer::timeout, this, &MqttClient::_sendPing);
  QObject::connect(&_pingWatch, &QTimer::timeout, this, [this] {
    _finish(DisconnectOrigin::unsolicited,
            QStringLiteral("no ping response within %1 s").arg(mqttSeconds(_options.timings.pingResponseLimit)));
  });
  QObject::connect(&_connectTimer, &QTimer::timeout, this, [this] {
    if (_state != State::connecting) return;
    const bool open = _socket && ((_options.useTls && static_cast<QSslSocket*>(_socket)->isEncrypted()) ||
                                  (!_options.useTls && _socket->state() == QAbstractSocket::ConnectedState));
    if (open) {
      const QString reason = QStringLiteral("no CONNACK from %1:%2 within %3 s")
                                 .arg(_options.host)
                                 .arg(_options.port)
                                 .arg(mqttSeconds(_options.timings.connackTimeout));
      _finish(DisconnectOrigin::unsolicited, reason, std::make_exception_ptr(MqttNoAcknowledgement(reason)));
    } else {
      const QString reason = QStringLiteral("connection to %1:%2 timed out after %3 s")
                                 .arg(_options.host)
                                 .arg(_options.port)
                                 .arg(mqttSeconds(_options.timings.socketConnectTimeout));
      _finish(DisconnectOrigin::unsolicited, reason, std::make_exception_ptr(MqttSocketError(reason)));
    }
  });
}

MqttClient::~MqttClient() {
  _dropSocket();
  settle(_connectWaiter, std::make_exception_ptr(OwnerGone()));
  settle(_closeWaiter, {});
}

QCoro::Task<> MqttClient::connect() {
  if (_state != State::disconnected) {
    throw MqttError(QStringLiteral("MQTT client is already connected or connecting"));
  }
  _state = State::connecting;
  _returnCode.reset();
  _origin = DisconnectOrigin::none;
  _reason.clear();
  _protocolError = false;
  _buffer.clear();
  _inFlight.clear();
  auto waiter = std::make_shared<async_detail::Outcome<void>>();
  _connectWaiter = waiter;

  if (_options.useTls) {
    auto* ssl = new QSslSocket(this);
    _socket = ssl;
    ssl->setSslConfiguration(_options.tlsConfiguration);
    QObject::connect(ssl, &QSslSocket::encrypted, this, &MqttClient::_onSocketOpen);
    QObject::connect(ssl, &QSslSocket::sslErrors, this, [this, ssl](const QList<QSslError>& errors) {
      if (ssl != _socket) return;
      bool accept = false;
      try {
        accept = _options.certificateDecision && _options.certificateDecision(ssl->peerCertificate(), errors);
      } catch (...) {
        accept = false;
      }
      if (accept) ssl->ignoreSslErrors(errors);
    });
  } else {
    _socket = new QTcpSocket(this);
    QObject::connect(_socket, &QTcpSocket::connected, this, &MqttClient::_onSocketOpen);
  }
  _socket->setProxy(QNetworkProxy::NoProxy);
  _socket->setReadBufferSize(socketReadBuffer);
  QObject::connect(_socket, &QTcpSocket::readyRead, this, &MqttClient::_onReadyRead);
  QObject::connect(_socket, &QTcpSocket::disconnected, this, &MqttClient::_onSocketClosed);
  QObject::connect(_socket, &QTcpSocket::errorOccurred, this, &MqttClient::_onSocketError);

  _connectTimer.start(_options.timings.socketConnectTimeout);
  if (_options.useTls) {
    static_cast<QSslSocket*>(_socket)->connectToHostEncrypted(_options.host, _options.port);
  } else {
    _socket->connectToHost(_options.host, _options.port);
  }
  SocketBuffers::releaseWhenIdle(_socket);
  co_await waitFor(waiter);
}

QCoro::Task<> MqttClient::disconnect() {
  if (_state == State::disconnected) co_return;
  if (_state != State::connected) {
    if (_state == State::connecting) {
      _finish(DisconnectOrigin::solicited, QStringLiteral("connect abandoned"),
              std::make_exception_ptr(MqttSocketError(QStringLiteral("connect abandoned by disconnect"))));
    } else if (_closeWaiter) {
      co_await waitFor(_closeWaiter);
    }
    co_return;
  }
  _state = State::disconnecting;
  _pingTimer.stop();
  _pingWatch.stop();
  auto waiter = std::make_shared<async_detail::Outcome<void>>();
  _closeWaiter = waiter;
  _write(packet(disconnectPacket << 4, {}));
  QTimer::singleShot(_options.timings.closeTimeout, this, [this] {
    if (_state == State::disconnecting) _finish(DisconnectOrigin::solicited, QStringLiteral("disconnected"));
  });
  _socket->disconnectFromHost();
  co_await waitFor(waiter);
}

void MqttClient::abort() {
  if (_state == State::disconnected) return;
  _finish(DisconnectOrigin::solicited, QStringLiteral("aborted"),
          std::make_exception_ptr(MqttSocketError(QStringLiteral("connect abandoned by abort"))));
}

quint16 MqttClient::subscribe(const QString& topicFilter, int qos) {
  if (_state != State::connected) return 0;
  const quint16 id = _nextPacketId();
  QByteArray body;
  appendUInt16(body, id);
  appendString(body, topicFilter.toUtf8());
  body.append(static_cast<char>(qBound(0, qos, 1)));
  _write(packet((subscribePacket << 4) | 0x02, body));
  return id;
}

bool MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain) {
  if (_state != State::connected) return false;
  qos = qBound(0, qos, 1);
  QByteArray body;
  appendString(body, topic.toUtf8());
  quint16 id = 0;
  if (qos > 0) {
    id = _nextPacketId();
    appendUInt16(body, id);
  }
  body.append(payload);
  const QByteArray bytes = packet((publishPacket << 4) | (qos << 1) | (retain ? 1 : 0), body);
  if (qos > 0) _inFlight.insert(id, bytes);
  _write(bytes);
  return true;
}

quint16 MqttClient::_nextPacketId() {
  do {
    _packetId = _packetId == 0xFFFF ? 1 : _packetId + 1;
  } while (_inFlight.contains(_packetId));
  return _packetId;
}

void MqttClient::_write(const QByteArray& bytes) {
  if (_socket) _socket->write(bytes);
}

void MqttClient::_onSocketOpen() {
  if (_state != State::connecting) return;
  // Small request/answer packets: do not hold them back waiting for ACKs.
  _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  QByteArray body;
  appendString(body, QByteArrayLiteral("MQTT"));
  body.append(static_cast<char>(4));  // protocol level 3.1.1
  quint8 flags = 0;
  const bool withUser = !_options.userName.isEmpty();
  if (withUser) flags |= 0x80;
  if (withUser && !_options.password.isNull()) flags |= 0x40;
  if (_options.cleanSession) flags |= 0x02;
  body.append(static_cast<char>(flags));
  const auto keepAliveMs = _options.timings.keepAlive.count();
  const qint64 keepAliveSeconds = keepAliveMs <= 0 ? 0 : std::clamp<qint64>((keepAliveMs + 999) / 1000, 1, 0xFFFF);
  appendUInt16(body, static_cast<quint16>(keepAliveSeconds));
  try {
    appendString(body, _options.clientId.toUtf8());
    if (withUser) appendString(body, _options.userName.toUtf8());
    if (withUser && !_options.password.isNull()) appendString(body, _options.password.toUtf8());
  } catch (...) {
    _finish(DisconnectOrigin::solicited, QStringLiteral("invalid login"), std::current_exception());
    return;
  }
  _write(packet(connectPacket << 4, body));
  _connectTimer.start(_options.timings.connackTimeout);
}

void MqttClient::_onReadyRead() {
  if (!_socket) return;
  QPointer<MqttClient> guard(this);
  QTcpSocket* socket = _socket;
  // Exactly what arrived, a slice at a time: readAll reserves a whole read chunk, which
  // the buffer would keep for the life of the link.
  const qint64 available = std::min<qint64>(_socket->bytesAvailable(), readSlice);
  if (available > 0) _buffer.append(_socket->read(available));
  _takePackets();
  if (!guard || _socket != socket) return;
  // An idle link holds no buffer (with many printers their sum is what counts); what is
  // left is the start of one packet, kept in no larger block than it needs.
  if (_buffer.isEmpty()) {
    if (_buffer.capacity() > 0) _buffer = QByteArray();
  } else if (_buffer.size() <= readSlice && _buffer.data_ptr().constAllocatedCapacity() > 2 * readSlice) {
    _buffer = QByteArray(_buffer.constData(), _buffer.size());
  }
  if (_socket->bytesAvailable() > 0 && !_readMore.isActive()) _readMore.start(0);
}

void MqttClient::_failProtocol(const QString& reason, const QString& error) {
  _protocolError = true;
  _finish(DisconnectOrigin::unsolicited, reason, std::make_exception_ptr(MqttSocketError(error)));
}

void MqttClient::_takePackets() {
  QPointer<MqttClient> guard(this);
  QTcpSocket* socket = _socket;
  while (guard && _socket == socket && _state != State::disconnected) {
    if (_buffer.size() < 2) return;
    qsizetype length = 0;
    int multiplier = 1;
    qsizetype at = 1;
    bool complete = false;
    for (; at < _buffer.size() && at <= 4; ++at) {
      const quint8 digit = static_cast<quint8>(_buffer[at]);
      length += (digit & 0x7F) * multiplier;
      multiplier *= 128;
      if ((digit & 0x80) == 0) {
        complete = true;
        ++at;
        break;
      }
    }
    if (!complete) {
      if (at > 4) {
        _failProtocol(QStringLiteral("malformed packet length from broker"), QStringLiteral("malformed packet from broker"));
      }
      return;
    }
    if (length > maxPacketSize) {
      _failProtocol(QStringLiteral("packet of %1 bytes from broker is too large").arg(length),
                    QStringLiteral("oversized packet from broker"));
      return;
    }
    if (_buffer.size() < at + length) return;
    const quint8 header = static_cast<quint8>(_buffer[0]);
    const QByteArray body = _buffer.mid(at, length);
    _buffer.remove(0, at + length);
    if (!_handlePacket(header, body)) return;
  }
}

bool MqttClient::_handlePacket(quint8 header, const QByteArray& body) {
  const quint8 type = header >> 4;
  auto protocolError = [this](const QString& what) {
    _failProtocol(QStringLiteral("protocol error: ") + what, QStringLiteral("MQTT protocol error: ") + what);
    return false;
  };
  if (_state == State::connecting) {
    if (type != connackPacket) return protocolError(QStringLiteral("expected CONNACK"));
    if (body.size() != 2) return protocolError(QStringLiteral("malformed CONNACK"));
    _handleConnack(body);
    return _state == State::connected;
  }
  switch (type) {
    case publishPacket: {
      QPointer<MqttClient> guard(this);
      if (_handlePublish(header, body)) return static_cast<bool>(guard);
      return guard && protocolError(QStringLiteral("malformed PUBLISH"));
    }
    case pubackPacket:
      if (body.size() < 2) return protocolError(QStringLiteral("malformed PUBACK"));
      if (_inFlight.remove(readUInt16(body, 0)) > 0) {
        QPointer<MqttClient> guard(this);
        emit acknowledged(readUInt16(body, 0));
        return static_cast<bool>(guard);
      }
      return true;
    case subackPacket: {
      if (body.size() < 3) return protocolError(QStringLiteral("malformed SUBACK"));
      QList<int> granted;
      for (qsizetype i = 2; i < body.size(); ++i) granted.append(static_cast<quint8>(body[i]));
      QPointer<MqttClient> guard(this);
      emit subscribed(readUInt16(body, 0), granted);
      return static_cast<bool>(guard);
    }
    case unsubackPacket: return true;
    case pingrespPacket: _pingWatch.stop(); return true;
    default: return protocolError(QStringLiteral("unexpected packet type %1").arg(type));
  }
}

void MqttClient::_handleConnack(const QByteArray& body) {
  _connectTimer.stop();
  const int code = static_cast<quint8>(body[1]);
  _returnCode = code;
  if (code != mqtt_return_code::accepted) {
    _finish(DisconnectOrigin::unsolicited,
            QStringLiteral("login refused (%1)").arg(mqttReturnCodeName(code)),
            std::make_exception_ptr(MqttConnectRefused(code)));
    return;
  }
  _state = State::connected;
  if (_options.timings.keepAlive.count() > 0) _pingTimer.start(_options.timings.keepAlive);
  settle(_connectWaiter, {});
}

bool MqttClient::_handlePublish(quint8 header, const QByteArray& body) {
  const int qos = (header >> 1) & 0x03;
  if (qos > 1) return false;  // we never subscribe above QoS 1
  if (body.size() < 2) return false;
  const quint16 topicLength = readUInt16(body, 0);
  qsizetype at = 2 + topicLength;
  if (body.size() < at + (qos > 0 ? 2 : 0)) return false;
  QStringDecoder decoder(QStringDecoder::Utf8);
  MqttMessage message;
  message.topic = decoder(body.mid(2, topicLength));
  if (decoder.hasError()) return false;
  message.qos = qos;
  message.retain = (header & 0x01) != 0;
  message.duplicate = (header & 0x08) != 0;
  if (qos > 0) {
    const quint16 id = readUInt16(body, at);
    at += 2;
    QByteArray ack;
    appendUInt16(ack, id);
    _write(packet(pubackPacket << 4, ack));
  }
  message.payload = body.mid(at);
  emit messageReceived(message);
  return true;
}

void MqttClient::_sendPing() {
  if (_state != State::connected) return;
  _write(packet(pingreqPacket << 4, {}));
  if (!_pingWatch.isActive()) _pingWatch.start(_options.timings.pingResponseLimit);
}

void MqttClient::_onSocketClosed() {
  if (_state == State::disconnecting) {
    _finish(DisconnectOrigin::solicited, QStringLiteral("disconnected"));
  } else {
    _finish(DisconnectOrigin::unsolicited, QStringLiteral("connection closed by peer"));
  }
}

void MqttClient::_onSocketError() {
  if (!_socket) return;
  const QString text = _socket->errorString();
  if (_state == State::disconnecting) {
    _finish(DisconnectOrigin::solicited, QStringLiteral("disconnected"));
  } else {
    _finish(DisconnectOrigin::unsolicited, text, std::make_exception_ptr(MqttSocketError(text)));
  }
}

void MqttClient::_dropSocket() {
  if (!_socket) return;
  QTcpSocket* socket = _socket;
  _socket = nullptr;
  QObject::disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();
}

void MqttClient::_finish(DisconnectOrigin origin, const QString& reason, std::exception_ptr failure) {
  if (_state == State::disconnected) return;
  const bool wasUp = _state == State::connected || _state == State::disconnecting;
  _state = State::disconnected;
  _origin = origin;
  _reason = reason;
  _connectTimer.stop();
  _readMore.stop();
  _pingTimer.stop();
  _pingWatch.stop();
  _inFlight.clear();
  _buffer.clear();
  _dropSocket();
  if (_connectWaiter) {
    settle(_connectWaiter, failure ? failure : std::make_exception_ptr(MqttSocketError(reason)));
  }
  settle(_closeWaiter, {});
  if (wasUp) {
    appLog().debug(QStringLiteral("MQTT %1:%2 session ended (%3): %4")
                       .arg(_options.host)
                       .arg(_options.port)
                       .arg(origin == DisconnectOrigin::solicited ? QStringLiteral("solicited")
                                                                  : QStringLiteral("unsolicited"),
                            reason));
    emit disconnected(origin, reason);
  }
}
