#pragma once

// A fake Elegoo Centauri Carbon on an address of its own with the printer's real ports:
// 3030 serves the SDCP WebSocket "/websocket", the chunked upload
// "POST /uploadFile/upload" and "HEAD /local/<name>" (one listener; upgrades go to a
// WebSocket server), 3031 the MJPEG camera "/video". Scripted through its members:
// status pushes, attributes, task history, a print that runs to completion, stops with
// and without the stopping status, and faults (silence, closed sockets, rejected
// chunks, files never served). Header-only so that benchmarks can use it too.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/json.h"
#include "support/fake_mjpeg_camera.h"
#include "support/fake_upload_server.h"

class FakeCentauriCarbon : public QObject {
 public:
  static constexpr quint16 controlPort = 3030;
  static constexpr quint16 cameraPort = 3031;

  // One text the printer received, with its arrival time since the fake started.
  struct Received {
    qint64 atMs = 0;
    QString text;
    std::optional<Json> json;
    int cmd() const {
      if (!json || !json->contains("Data") || !(*json)["Data"].is_object()) return -1;
      return (*json)["Data"].value("Cmd", -1);
    }
    Json data() const { return cmd() < 0 ? Json() : (*json)["Data"].value("Data", Json()); }
  };

  // One chunk of an upload as received.
  struct Chunk {
    std::map<QByteArray, QByteArray> fields;  // the text fields by name
    QByteArray fileName;                      // of the "File" part
    qint64 size = 0;                          // bytes in the "File" part
    QByteArray contentType;
    std::vector<QByteArray> fieldOrder;       // names of every part, in order
    QByteArray accept;                        // the request's headers
    QByteArray contentTypeHeader;
    QByteArray content;                       // the file part's bytes, when files are kept
  };

  struct HttpAnswer {
    int status = 200;  // 0: no answer at all
    QByteArray body;
  };

  // A finished print as the task history reports it.
  struct Task {
    QString id;
    int status = 1;       // 1: completed
    qint64 endTime = 0;   // printer clock, seconds
  };

  explicit FakeCentauriCarbon(QString address)
      : camera(address, cameraPort, "/video"),
        _address(std::move(address)),
        _ws(QStringLiteral("fake-centauri-carbon"), QWebSocketServer::NonSecureMode) {
    _started.start();
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] { _accept(); });
    QObject::connect(&_ws, &QWebSocketServer::newConnection, this, [this] { _acceptWebSocket(); });
    _steps.setSingleShot(false);
    QObject::connect(&_steps, &QTimer::timeout, this, [this] { _step(); });
    status = idleStatus();
  }
  ~FakeCentauriCarbon() override { stop(); }

  void start() {
    if (!_server.listen(QHostAddress(_address), controlPort)) {
      throw std::runtime_error("fake Centauri Carbon cannot listen: " + _server.errorString().toStdString());
    }
  }
  // Also starts the camera on its port.
  void startWithCamera() {
    start();
    camera.start();
  }
  void stop() {
    _steps.stop();
    _server.close();
    camera.stop();
    abortClients();
    for (const auto& socket : _http) {
      if (socket) socket->abort();
    }
    _http.clear();
  }

  // ------------------------------------------------------------ SDCP script

  QString mainboardId = QStringLiteral("a1b2c3d4e5f60718");
  Json attributes = Json{{"Name", "Centauri Carbon"},
                         {"MachineName", "Elegoo Centauri Carbon"},
                         {"BrandName", "ELEGOO"},
                         {"FirmwareVersion", "V1.1.29"},
                         {"CameraStatus", 1},
                         {"MainboardID", "a1b2c3d4e5f60718"}};
  // The object sent under "Status".
  Json status;
  // The printer's clock runs this many seconds ahead of this computer's.
  qint64 clockOffset = 0;

  // Whether the printer takes the WebSocket handshake at all, and answers once open.
  bool answerHandshake = true;
  // The handshake is answered this long after it arrived.
  std::chrono::milliseconds handshakeDelay{0};
  bool answerCommands = true;
  bool answerPing = true;
  bool answerAttributes = true;
  bool answerHistory = true;
  // Each command's "Ack"; absent: 0.
  std::map<int, int> ack;
  // Run after the built-in handling of each command.
  std::function<void(int cmd, const Json& data)> onCommand;

  // The task history answers (ids newest first).
  QList<Task> tasks;

  // The print that Cmd 128 starts: its length and pace, and how a stop ends.
  struct PrintScript {
    std::chrono::milliseconds step{40};
    int totalTicks = 120;
    int ticksPerStep = 30;
    bool stopsThroughStopping = true;  // Cmd 130: status 7 for one step, then idle
    int stoppedStatus = 8;
  } script;

  static Json idleStatus() {
    return Json::parse(R"({"CurrentStatus": [0], "PreviousStatus": 0, "TempOfNozzle": 26.5, "TempTargetNozzle": 0,
      "TempOfHotbed": 25.1, "TempTargetHotbed": 0, "TempOfBox": 24.0, "TempTargetBox": 0,
      "PrintInfo": {"Status": 0, "CurrentLayer": 0, "TotalLayer": 0, "CurrentTicks": 0, "TotalTicks": 0,
                    "Filename": "", "ErrorNumber": 0, "TaskId": "", "PrintSpeedPct": 100, "Progress": 0}})");
  }

  qint64 printerNow() const { return QDateTime::currentSecsSinceEpoch() + clockOffset; }
  qint64 elapsedMs() const { return _started.elapsed(); }

  // Sets the print information's status (and the machine states) and pushes it.
  void setPrintStatus(int printStatus, QList<int> machineStates = {}) {
    status["PrintInfo"]["Status"] = printStatus;
    if (!machineStates.isEmpty()) {
      Json list = Json::array();
      for (int s : machineStates) list.push_back(s);
      status["CurrentStatus"] = list;
    }
    pushStatus();
  }
  void pushStatus() {
    sendToAll(frame("Status", status, QStringLiteral("sdcp/status/")));
  }
  void pushAttributes() { sendToAll(frame("Attributes", attributes, QStringLiteral("sdcp/attributes/"))); }
  void sendToAll(const QString& text) {
    for (const auto& client : _clients) {
      if (client && client->state() == QAbstractSocket::ConnectedState) client->sendTextMessage(text);
    }
  }
  QString frame(const char* key, const Json& body, const QString& topicPrefix) const {
    Json f = Json::object();
    f[key] = body;
    f["MainboardID"] = json::str(mainboardId);
    f["TimeStamp"] = printerNow();
    f["Topic"] = json::str(topicPrefix + mainboardId);
    return QString::fromUtf8(json::bytes(f));
  }
  // Closes every control connection with a close frame, or drops them (reset).
  void closeClients() {
    for (const auto& client : _clients) {
      if (client) client->close();
    }
  }
  void abortClients() {
    for (const auto& client : _clients) {
      if (client) client->abort();
    }
    _clients.clear();
  }

  QList<Received> received;
  QList<int> commands() const {
    QList<int> out;
    for (const Received& r : received) {
      if (r.cmd() >= 0) out << r.cmd();
    }
    return out;
  }
  QList<Received> commandsOf(int cmd) const {
    QList<Received> out;
    for (const Received& r : received) {
      if (r.cmd() == cmd) out << r;
    }
    return out;
  }
  int handshakes() const { return _handshakes; }
  int tcpConnections() const { return _tcpConnections; }
  int openClients() const {
    int open = 0;
    for (const auto& c : _clients) open += (c && c->state() == QAbstractSocket::ConnectedState) ? 1 : 0;
    return open;
  }
  bool printing() const { return _steps.isActive(); }

  // ------------------------------------------------------------ HTTP

  // Decides the answer to a chunk at its offset; none: the built-in checks.
  std::function<std::optional<HttpAnswer>(const Chunk&, qint64 offset)> chunkAnswer;
  // Every HEAD request answers 404.
  bool headNotFound = false;
  // Keeps the bytes of complete files (off for large files).
  bool keepFiles = true;

  QList<Chunk> chunks;
  std::set<QString> servedFiles;           // complete files with a matching MD5
  std::map<QString, QByteArray> files;     // their bytes, when kept
  QList<qint64> headTimesMs;
  // When each TCP connection to the control port arrived.
  QList<qint64> tcpTimesMs;

  static QByteArray chunkAccepted() { return R"({"code":"000000","messages":null,"data":{},"success":true})"; }
  static QByteArray chunkRejected(int message) {
    return R"({"code":"111111","messages":[{"field":"common_field","message":)" + QByteArray::number(message) +
           R"(}],"data":null,"success":false})";
  }

  FakeMjpegCamera camera;

 private:
  struct UploadState {
    qint64 received = 0;
    QCryptographicHash md5{QCryptographicHash::Md5};
    QByteArray bytes;
  };

  void _accept() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      ++_tcpConnections;
      tcpTimesMs << elapsedMs();
      _http.append(socket);
      auto buffer = std::make_shared<QByteArray>();
      auto routed = std::make_shared<bool>(false);
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer, routed] {
        if (!*routed) {
          const QByteArray head = socket->peek(64 * 1024);
          if (!head.contains("\r\n\r\n")) return;
          const bool upgrade = head.startsWith("GET ") && head.toLower().contains("upgrade: websocket");
          if (upgrade) {
            *routed = true;
            QObject::disconnect(socket, &QIODevice::readyRead, socket, nullptr);
            if (!answerHandshake) {
              QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
              socket->readAll();
              return;
            }
            QObject::disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
            _http.removeAll(socket);
            QPointer<QTcpSocket> held(socket);
            QTimer::singleShot(handshakeDelay, this, [this, held] {
              if (held && held->state() == QAbstractSocket::ConnectedState) _ws.handleConnection(held);
            });
            return;
          }
          *routed = true;
        }
        *buffer += socket->readAll();
        _serveHttp(socket, *buffer);
      });
    }
  }

  void _acceptWebSocket() {
    while (QWebSocket* client = _ws.nextPendingConnection()) {
      ++_handshakes;
      _clients.append(client);
      QObject::connect(client, &QWebSocket::textMessageReceived, this,
                       [this, client](const QString& text) { _onText(client, text); });
      QObject::connect(client, &QWebSocket::disconnected, client, &QObject::deleteLater);
    }
  }

  void _onText(QWebSocket* client, const QString& text) {
    Received r;
    r.atMs = elapsedMs();
    r.text = text;
    r.json = json::tryParse(text.toUtf8());
    received << r;
    if (text == QStringLiteral("ping")) {
      if (answerPing && answerCommands) client->sendTextMessage(QStringLiteral("pong"));
      return;
    }
    const int cmd = r.cmd();
    if (cmd < 0 || !answerCommands) return;
    const Json data = r.data();
    Json payload = Json::object();
    payload["Ack"] = ack.count(cmd) ? ack[cmd] : 0;
    if (cmd == 320 && answerHistory) {
      Json ids = Json::array();
      for (const Task& t : tasks) ids.push_back(json::str(t.id));
      payload["HistoryData"] = ids;
    }
    if (cmd == 321 && answerHistory) {
      Json details = Json::array();
      const QString wanted = data.contains("Id") && data["Id"].is_array() && !data["Id"].empty() &&
                                     data["Id"][0].is_string()
                                 ? json::qstr(data["Id"][0].get<std::string>())
                                 : QString();
      for (const Task& t : tasks) {
        if (t.id == wanted) {
          details.push_back(Json{{"TaskId", json::str(t.id)}, {"TaskStatus", t.status}, {"EndTime", t.endTime}});
        }
      }
      payload["HistoryDetailList"] = details;
    }
    if ((cmd == 320 || cmd == 321) && !answerHistory) return;
    Json inner = Json::object();
    inner["Cmd"] = cmd;
    inner["Data"] = payload;
    inner["RequestID"] = (*r.json)["Data"].value("RequestID", "");
    inner["MainboardID"] = json::str(mainboardId);
    inner["TimeStamp"] = printerNow();
    Json response = Json::object();
    response["Id"] = (*r.json).value("Id", "");
    response["Data"] = inner;
    response["Topic"] = json::str(QStringLiteral("sdcp/response/") + mainboardId);
    client->sendTextMessage(QString::fromUtf8(json::bytes(response)));

    if (cmd == 0) client->sendTextMessage(frame("Status", status, QStringLiteral("sdcp/status/")));
    if (cmd == 1 && answerAttributes) {
      client->sendTextMessage(frame("Attributes", attributes, QStringLiteral("sdcp/attributes/")));
    }
    if (cmd == 128 && payload["Ack"] == 0) _startPrint(data);
    if (cmd == 129 && _steps.isActive()) {
      _steps.stop();
      _paused = true;
      setPrintStatus(6, {1});
    }
    if (cmd == 131 && _paused) {
      _paused = false;
      setPrintStatus(13, {1});
      _steps.start(script.step);
    }
    if (cmd == 130 && (_steps.isActive() || _paused)) _stopPrint();
    if (onCommand) onCommand(cmd, data);
  }

  void _startPrint(const Json& data) {
    const QString path = json::qstr(data.value("Filename", ""));
    _stopping = false;
    _paused = false;
    Json& info = status["PrintInfo"];
    info["Filename"] = json::str(path.section(QLatin1Char('/'), -1));
    info["TaskId"] = json::str(QUuid::createUuid().toString(QUuid::WithoutBraces));
    info["CurrentTicks"] = 0;
    info["TotalTicks"] = script.totalTicks;
    info["Progress"] = 0;
    info["ErrorNumber"] = 0;
    status["TempTargetNozzle"] = 220;
    status["TempTargetHotbed"] = 60;
    setPrintStatus(1, {1});
    _steps.start(script.step);
  }

  void _stopPrint() {
    _paused = false;
    if (script.stopsThroughStopping) {
      _stopping = true;
      setPrintStatus(7, {1});
      if (!_steps.isActive()) _steps.start(script.step);
      return;
    }
    _steps.stop();
    _toIdle(script.stoppedStatus, 2);
  }

  void _toIdle(int printStatus, int taskStatus) {
    _steps.stop();
    _stopping = false;
    Json& info = status["PrintInfo"];
    tasks.prepend(Task{json::qstr(info.value("TaskId", "")), taskStatus, printerNow()});
    status["TempTargetNozzle"] = 0;
    status["TempTargetHotbed"] = 0;
    setPrintStatus(printStatus, {0});
  }

  void _step() {
    if (_stopping) {
      _toIdle(script.stoppedStatus, 2);
      return;
    }
    Json& info = status["PrintInfo"];
    if (info["Status"] != 13) {
      setPrintStatus(13, {1});
      return;
    }
    const int ticks = std::min(info["CurrentTicks"].get<int>() + script.ticksPerStep, script.totalTicks);
    info["CurrentTicks"] = ticks;
    info["Progress"] = script.totalTicks > 0 ? ticks * 100 / script.totalTicks : 100;
    if (ticks >= script.totalTicks) {
      info["Progress"] = 100;
      _toIdle(9, 1);
      return;
    }
    pushStatus();
  }

  // ------------------------------------------------------------ HTTP serving

  static void _reply(QTcpSocket* socket, int status, const QByteArray& body, bool head = false,
                     qint64 length = -1) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(length >= 0 ? length : body.size()) + "\r\n\r\n" + (head ? QByteArray() : body));
  }

  void _serveHttp(QTcpSocket* socket, QByteArray& buffer) {
    for (;;) {
      const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      FakeUpload request;
      const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
      const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
      request.method = requestLine.value(0);
      request.target = requestLine.value(1);
      for (int i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
      }
      const qsizetype length = request.headers["content-length"].toLongLong();
      if (buffer.size() < headEnd + 4 + length) return;
      request.rawBody = buffer.mid(headEnd + 4, length);
      buffer.remove(0, headEnd + 4 + length);
      const QString path = QUrl::fromPercentEncoding(request.target);
      if (request.method == "HEAD" && path.startsWith(QStringLiteral("/local/"))) {
        headTimesMs << elapsedMs();
        const QString name = path.mid(7);
        if (headNotFound || !servedFiles.count(name)) {
          _reply(socket, 404, {}, true);
        } else {
          _reply(socket, 200, {}, true, _sizes[name]);
        }
      } else if (request.method == "POST" && path == QStringLiteral("/uploadFile/upload")) {
        const HttpAnswer answer = _takeChunk(request);
        if (answer.status != 0) _reply(socket, answer.status, answer.body);
      } else {
        _reply(socket, 404, "{}");
      }
    }
  }

  HttpAnswer _takeChunk(FakeUpload& request) {
    FakeUploadServer::parseMultipart(request);
    request.rawBody.clear();
    Chunk chunk;
    chunk.accept = request.headers["accept"];
    chunk.contentTypeHeader = request.headers["content-type"];
    const QByteArray* content = nullptr;
    for (FakeUploadPart& part : request.parts) {
      const QByteArray prefix = "form-data; name=\"";
      if (!part.disposition.startsWith(prefix)) continue;
      const QByteArray rest = part.disposition.mid(prefix.size());
      const QByteArray name = rest.left(rest.indexOf('"'));
      chunk.fieldOrder.push_back(name);
      const qsizetype file = rest.indexOf("filename=\"");
      if (file >= 0) {
        const QByteArray fileName = rest.mid(file + 10);
        chunk.fileName = fileName.left(fileName.lastIndexOf('"'));
        chunk.size = part.body.size();
        chunk.contentType = part.contentType;
        if (keepFiles) chunk.content = part.body;
        content = &part.body;
      } else {
        chunk.fields[name] = part.body;
      }
    }
    chunks << chunk;
    if (!request.wellFormed || !content) return {400, "malformed"};
    const qint64 offset = chunk.fields["Offset"].toLongLong();
    if (chunkAnswer) {
      if (std::optional<HttpAnswer> answer = chunkAnswer(chunk, offset)) return *answer;
    }
    UploadState& upload = _uploads[chunk.fields["Uuid"]];
    if (offset != upload.received) return {200, chunkRejected(-2)};
    upload.received += content->size();
    upload.md5.addData(*content);
    if (keepFiles) upload.bytes += *content;
    if (upload.received == chunk.fields["TotalSize"].toLongLong()) {
      if (upload.md5.result().toHex() != chunk.fields["S-File-MD5"]) return {200, chunkRejected(-4)};
      const QString name = QString::fromUtf8(chunk.fileName);
      servedFiles.insert(name);
      _sizes[name] = upload.received;
      if (keepFiles) files[name] = upload.bytes;
      _uploads.erase(chunk.fields["Uuid"]);
    }
    return {200, chunkAccepted()};
  }

  QString _address;
  QTcpServer _server;
  QWebSocketServer _ws;
  QList<QPointer<QWebSocket>> _clients;
  QList<QPointer<QTcpSocket>> _http;
  QElapsedTimer _started;
  QTimer _steps;
  bool _stopping = false;
  bool _paused = false;
  int _handshakes = 0;
  int _tcpConnections = 0;
  std::map<QByteArray, UploadState> _uploads;
  std::map<QString, qint64> _sizes;
};
