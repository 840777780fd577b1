#include "printers/elegoo/elegoo_connection_test.h"

#include <QDateTime>
#include <QUrl>
#include <QWebSocket>
#include <memory>

#include "core/async.h"
#include "core/json.h"
#include "core/logger.h"

namespace {

// The same message limit as the printer link itself.
QWebSocket* limited(QWebSocket* socket) {
  socket->setMaxAllowedIncomingFrameSize(16 * 1024 * 1024);
  socket->setMaxAllowedIncomingMessageSize(16 * 1024 * 1024);
  return socket;
}

struct SocketCloser {
  void operator()(QWebSocket* socket) const {
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
  }
};

// One test's socket and the two moments it waits for: the socket opened (or could
// not), and the first event that decides the answer.
struct Probe {
  std::unique_ptr<QWebSocket, SocketCloser> socket{limited(new QWebSocket)};
  async_detail::Completion opened;
  async_detail::Completion decided;
  bool connected = false;
  QString openError;
  std::optional<QString> reason;

  void openEnded(bool ok, const QString& error) {
    if (opened.done) return;
    connected = ok;
    openError = error;
    opened.finish();
  }
  void decide(std::optional<QString> why) {
    if (decided.done) return;
    reason = std::move(why);
    decided.finish();
  }
};

QByteArray attributesRequest() {
  Json inner = Json::object();
  inner["Cmd"] = 1;
  inner["Data"] = Json::object();
  inner["RequestID"] = "connectiontest";
  inner["MainboardID"] = "";
  inner["TimeStamp"] = QDateTime::currentMSecsSinceEpoch();
  inner["From"] = 0;
  Json request = Json::object();
  request["Id"] = "";
  request["Data"] = inner;
  return json::bytes(request);
}

bool carriesAttributes(const QString& text) {
  const std::optional<Json> frame = json::tryParse(text.toUtf8(), QStringLiteral("Elegoo connection test"));
  if (!frame || !frame->is_object()) return false;
  const auto it = frame->find("Attributes");
  return it != frame->end() && it->is_object();
}

}  // namespace

QCoro::Task<std::optional<QString>> ElegooConnectionTest::verifyFailureReason(QString ip, Timings timings) {
  const QString url = QStringLiteral("ws://") + ip + QLatin1Char(':') + QString::number(port) +
                      QStringLiteral("/websocket");
  auto probe = std::make_shared<Probe>();
  Probe* p = probe.get();
  QWebSocket* socket = p->socket.get();
  QObject::connect(socket, &QWebSocket::connected, &p->opened, [p] { p->openEnded(true, {}); });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &p->opened, [p, socket](QAbstractSocket::SocketError) {
    if (!p->opened.done) {
      p->openEnded(false, socket->errorString());
    } else {
      p->decide(QStringLiteral("Control connection error: ") + socket->errorString());
    }
  });
  QObject::connect(socket, &QWebSocket::disconnected, &p->opened, [p, socket] {
    if (!p->opened.done) {
      p->openEnded(false, socket->errorString());
    } else {
      p->decide(QStringLiteral("The printer closed the control connection before answering."));
    }
  });
  QObject::connect(socket, &QWebSocket::textMessageReceived, &p->opened, [p](const QString& text) {
    if (carriesAttributes(text)) p->decide(std::nullopt);
  });
  socket->open(QUrl(url));

  if (!co_await async_detail::waitFor(probe, &p->opened, timings.connect)) {
    co_return QStringLiteral("No response from ") + ip + QStringLiteral(" on port ") + QString::number(port) +
        QStringLiteral(". Check the printer is on the same network and not in a sleep state.");
  }
  if (!p->connected) {
    appLog().warn(QStringLiteral("Elegoo connection test failed ") + ip + QStringLiteral(": ") + p->openError);
    co_return QStringLiteral("Could not open the printer control connection (") + url + QStringLiteral("): ") +
        p->openError;
  }
  socket->sendTextMessage(QString::fromUtf8(attributesRequest()));
  if (!co_await async_detail::waitFor(probe, &p->decided, timings.answer)) {
    co_return QStringLiteral(
        "The printer accepted the connection but did not report its attributes. It may be busy or running "
        "unexpected firmware.");
  }
  co_return p->reason;
}
