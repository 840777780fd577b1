// Answers of a plain-HTTP printer as the bounded exchange reads them: a server on
// loopback (in a network namespace of this program's own) answers the request
// with the input and closes. Whatever comes, the exchange ends with an answer whose
// body is within the limit, or with one of its three failures.
#include <QTcpServer>
#include <QTcpSocket>

#include "core/errors.h"
#include "core/network_access.h"
#include "support/fuzz_support.h"
#include "support/netns_lab.h"

// Before main and before any thread: loopback is then this program's own.
__attribute__((constructor)) static void enterOwnNetwork() { netns::enterPrivateNamespace(); }

namespace {

constexpr qint64 bodyLimit = 64 * 1024;

class CannedPeer : public QObject {
 public:
  QByteArray answer;

  bool listen() {
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
          *request += socket->readAll();
          if (!request->contains("\r\n\r\n")) return;
          socket->write(answer);
          socket->disconnectFromHost();
        });
      }
    });
    return _server.listen(QHostAddress(QStringLiteral("127.0.0.1")));
  }
  quint16 port() const { return _server.serverPort(); }

 private:
  QTcpServer _server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static CannedPeer* peer = nullptr;
  static bool unavailable = false;
  if (unavailable) return 0;
  if (!peer) {
    peer = new CannedPeer;
    if (!netns::unavailableReason().isEmpty() || !peer->listen()) {
      std::fprintf(stderr, "peer_http_answer: no private loopback (%s); inputs not tried\n",
                   qPrintable(netns::unavailableReason()));
      unavailable = true;
      return 0;
    }
  }
  peer->answer = fuzz::bytes(data, size);
  QUrl url(QStringLiteral("http://127.0.0.1/printer/info"));
  url.setPort(peer->port());
  PeerHttpExchange exchange(PeerHttpExchange::Request{"GET", url, {}, {}},
                            bodyLimit, std::chrono::seconds(3), std::chrono::seconds(3));
  try {
    const PeerHttpExchange::Answer answer = fuzz::run(exchange.run());
    fuzz::require(answer.body.size() <= bodyLimit);
    fuzz::require(answer.status >= 100 && answer.status <= 999);
    // What the exchange read all came from the input.
    fuzz::require(answer.body.size() <= static_cast<qsizetype>(size));
  } catch (const PeerHttpError&) {
  } catch (const AnswerTooLarge&) {
  } catch (const TimeoutError&) {
  }
  return 0;
}
