#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/errors.h"

class QTcpSocket;

// Base of every failure of the MQTT client.
class MqttError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// The TCP or TLS connection could not be made or broke before the login finished.
class MqttSocketError : public MqttError {
 public:
  using MqttError::MqttError;
};

// The broker accepted the connection but never acknowledged the login in time.
class MqttNoAcknowledgement : public MqttError {
 public:
  using MqttError::MqttError;
};

// The broker answered CONNECT with a non-zero return code.
class MqttConnectRefused : public MqttError {
 public:
  explicit MqttConnectRefused(int returnCode);
  int returnCode() const { return _returnCode; }

 private:
  int _returnCode;
};

// CONNACK return codes of MQTT 3.1.1.
namespace mqtt_return_code {
constexpr int accepted = 0;
constexpr int unacceptableProtocolVersion = 1;
constexpr int identifierRejected = 2;
constexpr int serverUnavailable = 3;
constexpr int badUserNameOrPassword = 4;
constexpr int notAuthorized = 5;
}  // namespace mqtt_return_code

struct MqttMessage {
  QString topic;
  QByteArray payload;
  int qos = 0;
  bool retain = false;
  bool duplicate = false;
};

// One MQTT 3.1.1 session over TCP or TLS: login with user name and password, clean
// session, keep-alive pings with a limit for an unanswered ping, SUBSCRIBE, PUBLISH
// with QoS 0 and 1 both ways. Received messages arrive through `messageReceived`; a
// session that ends after it was up is announced once through `disconnected`, saying
// whether we ended it (solicited) or the peer / the link did (unsolicited).
class MqttClient : public QObject {
  Q_OBJECT
 public:
  struct Timings {
    // Interval of PINGREQ while the session is up (also announced in CONNECT).
    std::chrono::milliseconds keepAlive{30000};
    // A PINGREQ without PINGRESP for this long ends the session.
    std::chrono::milliseconds pingResponseLimit{90000};
    // Wait for CONNACK once the connection is open.
    std::chrono::milliseconds connackTimeout{5000};
    // Wait for the TCP connection (and TLS handshake) to open.
    std::chrono::milliseconds socketConnectTimeout{10000};
    // Wait for the socket to close after DISCONNECT before it is cut.
    std::chrono::milliseconds closeTimeout{2000};
  };

  // Answers whether to accept the certificate the peer presented despite `errors`.
  using CertificateDecision =
      std::function<bool(const QSslCertificate& peer, const QList<QSslError>& errors)>;

  struct Options {
    QString host;
    quint16 port = 1883;
    QString clientId;
    QString userName;
    QString password;
    bool cleanSession = true;
    bool useTls = false;
    QSslConfiguration tlsConfiguration = QSslConfiguration::defaultConfiguration();
    // Unset: certificate errors fail the handshake.
    CertificateDecision certificateDecision;
    Timings timings;
  };

  enum class State { disconnected, connecting, connected, disconnecting };
  enum class DisconnectOrigin { none, solicited, unsolicited };
  Q_ENUM(DisconnectOrigin)

  explicit MqttClient(Options options, QObject* parent = nullptr);
  ~MqttClient() override;

  Options& options() { return _options; }
  const Options& options() const { return _options; }

  // Opens the connection and logs in. Fails with MqttSocketError, MqttNoAcknowledgement
  // or MqttConnectRefused (the return code then stays readable).
  QCoro::Task<> connect();
  // Sends DISCONNECT and closes the connection. Never fails.
  QCoro::Task<> disconnect();
  // Cuts the connection at once without DISCONNECT (counts as solicited).
  void abort();

  State state() const { return _state; }
  bool isConnected() const { return _state == State::connected; }
  // Return code of the last CONNACK, none when none arrived in the last attempt.
  std::optional<int> connectReturnCode() const { return _returnCode; }
  DisconnectOrigin disconnectOrigin() const { return _origin; }
  // Why the last session or attempt ended; empty while none ended.
  QString disconnectReason() const { return _reason; }
  // The last session or attempt ended because the peer broke the protocol: a
  // malformed or oversized packet, or one that has no place where it came.
  bool endedByProtocolError() const { return _protocolError; }

  // Sends SUBSCRIBE; the answer comes through `subscribed`. Returns the packet id, or
  // 0 when not connected (nothing is sent).
  quint16 subscribe(const QString& topicFilter, int qos = 0);
  // Sends PUBLISH with QoS 0 or 1. Returns false when not connected (nothing is sent
  // or queued). A QoS 1 message stays in flight until its PUBACK (`acknowledged`).
  bool publish(const QString& topic, const QByteArray& payload, int qos = 0, bool retain = false);
  int inFlightCount() const { return static_cast<int>(_inFlight.size()); }

 signals:
  void messageReceived(const MqttMessage& message);
  // Granted QoS per filter of the SUBSCRIBE, 0x80 for a refused filter.
  void subscribed(quint16 packetId, const QList<int>& grantedQos);
  void acknowledged(quint16 packetId);
  void disconnected(MqttClient::DisconnectOrigin origin, const QString& reason);

 private:
  void _onSocketOpen();
  // Takes one slice of the received bytes and handles the whole packets in it; the
  // next slice waits for the next turn of the event loop.
  void _onReadyRead();
  // Handles every whole packet in the buffer.
  void _takePackets();
  // Ends the link for a packet that breaks the protocol.
  void _failProtocol(const QString& reason, const QString& error);
  void _onSocketClosed();
  void _onSocketError();
  bool _handlePacket(quint8 header, const QByteArray& body);
  void _handleConnack(const QByteArray& body);
  // False for a malformed packet; the receiver may have deleted us when it returns.
  bool _handlePublish(quint8 header, const QByteArray& body);
  void _sendPing();
  void _write(const QByteArray& packet);
  quint16 _nextPacketId();
  // Ends the socket; settles a pending connect with `failure`, or announces the end
  // of an established session.
  void _finish(DisconnectOrigin origin, const QString& reason, std::exception_ptr failure = {});
  void _settleConnect(std::exception_ptr failure);
  void _dropSocket();

  Options _options;
  State _state = State::disconnected;
  QTcpSocket* _socket = nullptr;
  QByteArray _buffer;
  std::optional<int> _returnCode;
  DisconnectOrigin _origin = DisconnectOrigin::none;
  QString _reason;
  bool _protocolError = false;
  QTimer _connectTimer;
  QTimer _readMore;
  QTimer _pingTimer;
  QTimer _pingWatch;
  quint16 _packetId = 0;
  QHash<quint16, QByteArray> _inFlight;
  std::shared_ptr<async_detail::Outcome<void>> _connectWaiter;
  std::shared_ptr<async_detail::Outcome<void>> _closeWaiter;

  // The fuzz target (fuzz/targets/mqtt_packet.cpp) feeds the decoder directly.
  friend struct MqttClientFeed;
};
