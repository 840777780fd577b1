#include "support/cloud_double.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/errors.h"

namespace {

PeerProcess::Options peerOptions(const CloudDouble::Options& o) {
  PeerProcess::Options p;
  p.program = QStringLiteral("node");
  p.workingDirectory = QStringLiteral(VENTRIX_TESTS_DIR "/peers/cloud");
  p.arguments = {QStringLiteral("cloud.js"),
                 QStringLiteral("--port"), QString::number(o.port),
                 QStringLiteral("--ping-interval"), QString::number(o.pingIntervalMs),
                 QStringLiteral("--ping-timeout"), QString::number(o.pingTimeoutMs)};
  if (!o.tlsCertFile.isEmpty()) {
    p.arguments << QStringLiteral("--tls-cert") << o.tlsCertFile << QStringLiteral("--tls-key")
                << o.tlsKeyFile;
  }
  p.readyPattern = QStringLiteral("cloud double listening on \\d+");
  return p;
}

}  // namespace

CloudDouble::CloudDouble() : CloudDouble(Options{}) {}

CloudDouble::CloudDouble(Options options) : _options(options), _process(peerOptions(options)) {
  _process.start();
  const auto match =
      QRegularExpression(QStringLiteral("cloud double listening on (\\d+)")).match(_process.output());
  _port = static_cast<quint16>(match.captured(1).toUInt());
  if (_port == 0) throw BridgeException(QStringLiteral("cloud double gave no port"));
}

CloudDouble::~CloudDouble() { _process.stop(); }

QString CloudDouble::url() const {
  return (_options.tlsCertFile.isEmpty() ? QStringLiteral("http://127.0.0.1:")
                                         : QStringLiteral("https://127.0.0.1:")) +
         QString::number(_port);
}

Json CloudDouble::_request(const QByteArray& method, const QString& path, const Json& body) {
  if (!_options.tlsCertFile.isEmpty()) {
    throw BridgeException(QStringLiteral("control requests need the plain double"));
  }
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), _port);
  if (!socket.waitForConnected(3000)) {
    throw BridgeException(QStringLiteral("cloud double control: no connection"));
  }
  const QByteArray payload = json::bytes(body);
  QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Content-Type: application/json\r\nConnection: close\r\n" +
                       "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" +
                       payload;
  socket.write(request);
  QByteArray response;
  while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) {
    response += socket.readAll();
  }
  response += socket.readAll();
  const qsizetype split = response.indexOf("\r\n\r\n");
  if (!response.startsWith("HTTP/1.1 200") || split < 0) {
    throw BridgeException(QStringLiteral("cloud double control %1 %2 failed: %3")
                              .arg(QString::fromUtf8(method), path, QString::fromUtf8(response)));
  }
  const auto parsed = json::tryParse(response.mid(split + 4));
  if (!parsed) throw BridgeException(QStringLiteral("cloud double control: bad answer"));
  return *parsed;
}

void CloudDouble::configure(const Json& patch) { _request("POST", QStringLiteral("/control/config"), patch); }

void CloudDouble::reset() { _request("POST", QStringLiteral("/control/reset")); }

Json CloudDouble::_frames() { return _request("GET", QStringLiteral("/control/frames")); }

static QStringList framesOf(const Json& list, int connection) {
  QStringList out;
  for (const Json& f : list) {
    if (connection != 0 && f.value("conn", 0) != connection) continue;
    out << json::qstr(f.value("frame", std::string()));
  }
  return out;
}

QStringList CloudDouble::framesFromBridge(int connection) {
  return framesOf(_frames()["frames"], connection);
}

QStringList CloudDouble::framesToBridge(int connection) {
  return framesOf(_frames()["serverFrames"], connection);
}

std::vector<Json> CloudDouble::eventsFromBridge(const QString& event) {
  std::vector<Json> out;
  for (SentEvent& e : sentEvents()) {
    if (e.name == event) out.push_back(std::move(e.payload));
  }
  return out;
}

QStringList CloudDouble::eventNamesFromBridge() {
  QStringList out;
  for (const SentEvent& e : sentEvents()) out << e.name;
  return out;
}

std::vector<CloudDouble::SentEvent> CloudDouble::sentEvents() {
  std::vector<SentEvent> out;
  const Json frames = _frames();
  for (const Json& f : frames["frames"]) {
    const QString frame = json::qstr(f.value("frame", std::string()));
    if (!frame.startsWith(QStringLiteral("42"))) continue;
    const auto packet = json::tryParse(frame.mid(2).toUtf8());
    if (!packet || !packet->is_array() || packet->empty() || !(*packet)[0].is_string()) continue;
    SentEvent event;
    event.name = json::qstr((*packet)[0].get<std::string>());
    event.payload = packet->size() > 1 ? (*packet)[1] : Json();
    event.at = f.value("at", qint64(0));
    event.connection = f.value("conn", 0);
    out.push_back(std::move(event));
  }
  return out;
}

int CloudDouble::connectionCount() {
  return _request("GET", QStringLiteral("/control/connections")).value("sockets", 0);
}

Json CloudDouble::printers() { return _request("GET", QStringLiteral("/control/printers")); }

void CloudDouble::addPrinter(const Json& printer) {
  _request("POST", QStringLiteral("/control/printers"), printer);
}

void CloudDouble::markDeleted(const QString& serial) {
  _request("POST", QStringLiteral("/control/printers/delete"), {{"serialNumber", json::str(serial)}});
}

void CloudDouble::disconnectAll() { _request("POST", QStringLiteral("/control/disconnect")); }

void CloudDouble::closeTransport() { _request("POST", QStringLiteral("/control/close")); }

void CloudDouble::emitEvent(const QString& event, const Json& payload) {
  _request("POST", QStringLiteral("/control/emit"), {{"event", json::str(event)}, {"payload", payload}});
}

void CloudDouble::emitEventWithoutPayload(const QString& event) {
  _request("POST", QStringLiteral("/control/emit"), {{"event", json::str(event)}});
}

void CloudDouble::sendRaw(const QString& frame) {
  _request("POST", QStringLiteral("/control/raw"), {{"frame", json::str(frame)}});
}

void CloudDouble::sendGarbage() { _request("POST", QStringLiteral("/control/garbage")); }

SelfSignedCertificate::SelfSignedCertificate() : _dir(std::make_shared<QTemporaryDir>()) {
  certFile = _dir->filePath(QStringLiteral("cert.pem"));
  keyFile = _dir->filePath(QStringLiteral("key.pem"));
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                 QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                 QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), certFile});
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
    throw BridgeException(QStringLiteral("openssl could not make a certificate: ") +
                          QString::fromUtf8(openssl.readAllStandardError()));
  }
}
