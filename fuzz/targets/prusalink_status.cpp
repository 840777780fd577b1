// PrusaLink status answers, taken by the real client in one poll: "/api/v1/status" is
// answered with the input (and "/api/printer", asked for when the status has no
// temperatures, with the part after a line "----"), over HTTP on loopback port 80 in a
// network namespace of this program's own. The snapshot is then mapped as the adapter
// maps it.
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>

#include "printers/prusa/prusalink_client.h"
#include "support/fuzz_support.h"
#include "support/netns_lab.h"

// Before main and before any thread: port 80 on loopback is then this program's own.
__attribute__((constructor)) static void enterOwnNetwork() { netns::enterPrivateNamespace(); }

namespace {

// Answers every GET on one keep-alive connection after another: 200 with the body
// the path asks for.
class CannedPrusaLink : public QObject {
 public:
  QByteArray status;
  QByteArray legacy;

  bool listen() {
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          *buffer += socket->readAll();
          for (qsizetype end = buffer->indexOf("\r\n\r\n"); end >= 0; end = buffer->indexOf("\r\n\r\n")) {
            const QByteArray head = buffer->left(end);
            buffer->remove(0, end + 4);
            const QByteArray& body = head.startsWith("GET /api/printer ") ? legacy : status;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
          }
        });
      }
    });
    return _server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 80);
  }

 private:
  QTcpServer _server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static CannedPrusaLink* printer = nullptr;
  static bool unavailable = false;
  if (unavailable) return 0;
  if (!printer) {
    printer = new CannedPrusaLink;
    if (!netns::unavailableReason().isEmpty() || !printer->listen()) {
      std::fprintf(stderr, "prusalink_status: no private loopback port 80 (%s); inputs not tried\n",
                   qPrintable(netns::unavailableReason()));
      unavailable = true;
      return 0;
    }
  }
  const QByteArray input = fuzz::bytes(data, size);
  const qsizetype split = input.indexOf("\n----\n");
  printer->status = split < 0 ? input : input.left(split);
  printer->legacy = split < 0 ? QByteArray("{}") : input.mid(split + 6);
  {
    PrusaLinkClient client(PrusaLinkCredentials{QStringLiteral("fuzz-key"), QString(), PrusaAuthMode::apiKey},
                           QStringLiteral("127.0.0.1"));
    fuzz::run(client.pollOnce());
    // A status object (in UTF-8, which the client insists on) whose printer and job are
    // objects or absent always gives a snapshot.
    QStringDecoder strict(QStringDecoder::Utf8);
    const QString decoded = strict(printer->status);
    const std::optional<Json> status = strict.hasError() ? std::nullopt : json::read(printer->status).value;
    const auto objectOrNone = [&](const char* key) {
      const Json* value = json::member(*status, key);
      return !value || value->is_null() || value->is_object();
    };
    if (status && status->is_object() && objectOrNone("printer") && objectOrNone("job")) {
      fuzz::require(client.lastSnapshot().has_value());
    }
    if (const std::optional<PrusaPrinterSnapshot> snapshot = client.effectiveSnapshot()) {
      fuzz::require(fuzz::isCloudStatusCode(PrusaStatusMapper::statusCode(*snapshot)));
      fuzz::requireCloudFigures(client.cloudStatusFigures(GcodeInfo(), QStringLiteral("7")),
                                client.cloudStatusFigures(GcodeInfo(), std::nullopt), size);
    }
    client.disconnect();
  }
  fuzz::drain();
  return 0;
}
