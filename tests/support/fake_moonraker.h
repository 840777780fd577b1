#pragma once

// A Klipper printer's Moonraker on port 7125 of its own address, with the printer's web
// server (webcam snapshots) on port 80 of the same address. In process, header-only so
// benchmarks can use it; the address is a parameter so tests can run it inside a
// network namespace.
//
// It answers the routes the bridge reads with Moonraker's JSON shapes, records every
// request with its exact query text, and plays a print: an upload with print=true (or
// the Snapmaker U1 start command) starts the file, the print commands pause, resume and
// cancel it, and SDCARD_RESET_FILE clears a finished job. Faults: an API key to demand,
// an error status for the status query, silence, non-JSON 2xx answers, and any answer
// written raw through `intercept`.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/json.h"
#include "support/fake_upload_server.h"

namespace fake_moonraker {

// One request as it arrived. For an upload, `rawBody` holds at most the first
// `FakeMoonraker::keptBodyBytes` of a larger body; `bodyLength` counts all of it.
struct Request : FakeUpload {
  quint16 port = 0;
  QByteArray path;   // before "?", as sent
  QByteArray query;  // after "?", as sent (no decoding)
  qint64 bodyLength = 0;

  // Form-decoded value of a query parameter ("+" is a space).
  std::optional<QString> param(const QByteArray& name) const {
    for (const QByteArray& pair : query.split('&')) {
      const auto eq = pair.indexOf('=');
      const QByteArray key = eq < 0 ? pair : pair.left(eq);
      if (formDecode(key) == QString::fromUtf8(name)) return formDecode(eq < 0 ? QByteArray() : pair.mid(eq + 1));
    }
    return std::nullopt;
  }
  QByteArray header(const QByteArray& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? QByteArray() : it->second;
  }
  bool hasHeader(const QByteArray& lowerName) const { return headers.count(lowerName) > 0; }
  // A form field of a multipart body, by name.
  const FakeUploadPart* part(const QByteArray& name) const {
    const QByteArray wanted = "name=\"" + name + "\"";
    for (const auto& p : parts) {
      for (const QByteArray& item : p.disposition.split(';')) {
        if (item.trimmed() == wanted) return &p;
      }
    }
    return nullptr;
  }
  QByteArray field(const QByteArray& name) const {
    const FakeUploadPart* p = part(name);
    return p ? p->body : QByteArray();
  }
  // The file name of a part ("filename=" of its disposition), or empty.
  QByteArray fileNameOf(const QByteArray& name) const {
    const FakeUploadPart* p = part(name);
    if (!p) return {};
    const QByteArray marker = "filename=\"";
    const auto at = p->disposition.indexOf(marker);
    if (at < 0) return {};
    const auto end = p->disposition.lastIndexOf('"');
    return p->disposition.mid(at + marker.size(), end - at - marker.size());
  }

  static QString formDecode(QByteArray text) {
    text.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
  }
};

struct Reply {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json";
  bool silent = false;  // never answer
  // When set, writes the answer itself instead (a misbehaving one, see hostile_http.h).
  std::function<void(QTcpSocket*)> writeRaw = {};

  static Reply json(const Json& value, int status = 200) { return Reply{status, ::json::bytes(value)}; }
  static Reply result(const Json& value) { return json(Json{{"result", value}}); }
  static Reply error(int status, const QString& message) {
    return json(Json{{"error", {{"code", status}, {"message", ::json::str(message)}}}}, status);
  }
};

// A small HTTP/1.1 server: keep-alive, Content-Length bodies, one handler.
class HttpPeer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  HttpPeer(const QHostAddress& address, quint16 port, Handler handler, qint64 keptBodyBytes)
      : _address(address), _port(port), _handler(std::move(handler)), _kept(keptBodyBytes) {
    listen();
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto state = std::make_shared<Incoming>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, state] { _read(socket, *state); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        _sockets << socket;
      }
    });
  }
  ~HttpPeer() { closeConnections(); }

  bool listening() const { return _server.isListening(); }
  QString errorString() const { return _server.errorString(); }
  void closeConnections() {
    for (const QPointer<QTcpSocket>& s : std::as_const(_sockets)) {
      if (s) s->abort();
    }
    _sockets.clear();
  }
  void stopListening() { _server.close(); }
  bool listen() { return _server.isListening() || _server.listen(_address, _port); }

 private:
  struct Incoming {
    QByteArray buffer;
    std::optional<Request> request;
    qint64 expected = 0;
  };

  void _read(QTcpSocket* socket, Incoming& in) {
    in.buffer += socket->readAll();
    for (;;) {
      if (!in.request) {
        const auto headEnd = in.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        Request r;
        r.port = socket->localPort();
        const QList<QByteArray> lines = in.buffer.left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.method = first.value(0);
        r.target = first.value(1);
        const auto q = r.target.indexOf('?');
        r.path = q < 0 ? r.target : r.target.left(q);
        r.query = q < 0 ? QByteArray() : r.target.mid(q + 1);
        for (int i = 1; i < lines.size(); ++i) {
          const auto colon = lines[i].indexOf(':');
          if (colon > 0) r.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        in.expected = r.header("content-length").toLongLong();
        in.buffer.remove(0, headEnd + 4);
        in.request = std::move(r);
      }
      Request& r = *in.request;
      const qint64 take = std::min<qint64>(in.expected - r.bodyLength, in.buffer.size());
      if (r.rawBody.size() < _kept) r.rawBody += in.buffer.left(std::min<qint64>(take, _kept - r.rawBody.size()));
      r.bodyLength += take;
      in.buffer.remove(0, take);
      if (r.bodyLength < in.expected) return;
      Request done = std::move(r);
      in.request.reset();
      FakeUploadServer::parseMultipart(done);
      const Reply reply = _handler(done);
      if (reply.silent) continue;
      if (reply.writeRaw) {
        reply.writeRaw(socket);
        continue;
      }
      socket->write("HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: " + reply.contentType +
                    "\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body);
      if (done.header("connection").toLower() == "close") socket->disconnectFromHost();
    }
  }

  QHostAddress _address;
  quint16 _port;
  QTcpServer _server;
  Handler _handler;
  qint64 _kept;
  QList<QPointer<QTcpSocket>> _sockets;
};

}  // namespace fake_moonraker

class FakeMoonraker {
 public:
  using Request = fake_moonraker::Request;
  using Reply = fake_moonraker::Reply;

  // Larger upload bodies are counted, not kept.
  static constexpr qint64 keptBodyBytes = 16 * 1024 * 1024;

  explicit FakeMoonraker(const QString& address, quint16 apiPort = 7125, std::optional<quint16> webPort = 80)
      : _address(address), _webPort(webPort) {
    const QHostAddress host(address);
    _api = std::make_unique<fake_moonraker::HttpPeer>(
        host, apiPort, [this](const Request& r) { return _record(r); }, keptBodyBytes);
    if (webPort) {
      _web = std::make_unique<fake_moonraker::HttpPeer>(
          host, *webPort, [this](const Request& r) { return _record(r); }, keptBodyBytes);
    }
    resetStatus();
  }

  bool listening() const { return _api->listening() && (!_web || _web->listening()); }
  QString errorString() const { return _api->errorString() + (_web ? QStringLiteral(" / ") + _web->errorString() : QString()); }
  const QString& host() const { return _address; }

  // Moonraker stopped: listening stops and open connections drop.
  void powerOff() {
    _api->stopListening();
    _api->closeConnections();
  }
  bool powerOn() { return _api->listen(); }

  // --- access and faults ---
  std::optional<QByteArray> apiKey;  // demanded in X-Api-Key when set
  int refusalStatus = 401;
  bool silent = false;        // the API takes requests and never answers
  bool nonJsonAnswers = false;  // every API answer is 200 with an HTML body
  int queryFailureStatus = 0;   // the status query answers this error status when set
  int systemInfoStatus = 200;   // "/machine/system_info" answers this status
  // Takes over any request (API or web) when it returns a reply.
  std::function<std::optional<Reply>(const Request&)> intercept;

  // --- what the printer reports ---
  Json serverInfo = {{"klippy_connected", true}, {"klippy_state", "ready"}, {"moonraker_version", "v0.9.3-1"}};
  Json systemInfo = {
      {"cpu_info", {{"serial_number", "00000000a1b2c3d4"}, {"processor_count", 4}}},
      {"network", {{"eth0", {{"mac_address", "aa:bb:cc:00:11:22"}, {"ip_addresses", Json::array()}}}}}};
  Json printerInfo = {{"hostname", "klipper-printer"}, {"software_version", "v0.12.0-1"}, {"state", "ready"}};
  QStringList objects = {QStringLiteral("webhooks"),      QStringLiteral("print_stats"),
                         QStringLiteral("virtual_sdcard"), QStringLiteral("display_status"),
                         QStringLiteral("toolhead"),       QStringLiteral("extruder"),
                         QStringLiteral("heater_bed")};
  Json status;  // object name → fields; reset by resetStatus()
  std::map<QString, Json> metadata;  // file name → Moonraker metadata
  std::optional<QByteArray> filamentList;  // the QIDI filament list file, 404 when none
  Json historyJobs = Json::array();
  Json webcams = Json::array();
  std::optional<bool> printStartedAnswer;  // forces "print_started"; none = by the request
  bool omitPrintStarted = false;

  // --- the web server on port 80 ---
  QByteArray snapshot;  // served at /webcam/?action=snapshot when not empty
  int snapshotStatus = 200;
  std::map<QByteArray, Reply> webFiles;  // other paths, e.g. job files to download
  QString webUrl(const QString& path) const { return QStringLiteral("http://") + _address + path; }

  // --- what was asked ---
  QList<Request> requests;
  QStringList scripts;  // G-code scripts run, decoded
  QList<Request> uploads;

  QList<Request> requestsTo(const QByteArray& path, std::optional<quint16> port = std::nullopt) const {
    QList<Request> out;
    for (const Request& r : requests) {
      if (r.path == path && (!port || r.port == *port)) out << r;
    }
    return out;
  }
  int countOf(const QByteArray& path) const { return static_cast<int>(requestsTo(path).size()); }
  QByteArray lastQuery() const {
    const auto list = requestsTo("/printer/objects/query");
    return list.isEmpty() ? QByteArray() : list.last().query;
  }

  // --- playing a print ---
  void resetStatus() {
    status = {{"webhooks", {{"state", "ready"}, {"state_message", "Printer is ready"}}},
              {"print_stats",
               {{"filename", ""}, {"total_duration", 0.0}, {"print_duration", 0.0}, {"filament_used", 0.0},
                {"state", "standby"}, {"message", ""}}},
              {"virtual_sdcard", {{"progress", 0.0}, {"file_size", 0}, {"is_active", false}, {"file_position", 0}}},
              {"display_status", {{"progress", 0.0}, {"message", nullptr}}},
              {"toolhead", {{"extruder", "extruder"}, {"homed_axes", ""}}},
              {"extruder", {{"temperature", 24.5}, {"target", 0.0}, {"power", 0.0}}},
              {"heater_bed", {{"temperature", 23.0}, {"target", 0.0}, {"power", 0.0}}}};
  }
  void setPrintState(const QString& state) { status["print_stats"]["state"] = json::str(state); }
  QString printState() const { return json::qstr(status["print_stats"]["state"].get<std::string>()); }
  void startPrint(const QString& file, qint64 size = 1000) {
    status["print_stats"]["filename"] = json::str(file);
    status["print_stats"]["state"] = "printing";
    status["print_stats"]["filament_used"] = 0.0;
    status["print_stats"]["print_duration"] = 0.0;
    status["virtual_sdcard"]["file_size"] = size;
    status["virtual_sdcard"]["is_active"] = true;
    status["virtual_sdcard"]["progress"] = 0.0;
    status["display_status"]["progress"] = 0.0;
  }
  // Moves the running print on: filament used, progress and time printed.
  void advance(double filamentMm, double progress, double seconds) {
    status["print_stats"]["filament_used"] = filamentMm;
    status["print_stats"]["print_duration"] = seconds;
    status["virtual_sdcard"]["progress"] = progress;
    status["display_status"]["progress"] = progress;
  }
  void finish(const QString& state = QStringLiteral("complete")) {
    status["print_stats"]["state"] = json::str(state);
    status["virtual_sdcard"]["is_active"] = false;
  }

  // --- printer kinds ---
  // A QIDI printer with `boxes` QIDI Boxes (4 slots each): slot i loaded when listed
  // in `loaded`, material index and colour index per slot from the variables.
  void makeQidiWithBox(int boxes, const QList<int>& loaded, bool enabled = true) {
    objects << QStringLiteral("box_extras") << QStringLiteral("save_variables")
            << QStringLiteral("heater_generic chamber");
    Json variables = {{"box_count", boxes}, {"enable_box", enabled ? 1 : 0}};
    for (int i = 0; i < boxes * 4; ++i) {
      const QString name = QStringLiteral("box_stepper slot%1").arg(i);
      objects << name;
      status[json::str(name)] = {{"runout_button", loaded.contains(i) ? 0 : 1}};
      variables["filament_slot" + std::to_string(i)] = 1;
      variables["color_slot" + std::to_string(i)] = 1;
    }
    status["save_variables"] = {{"variables", variables}};
    status["heater_generic chamber"] = {{"temperature", 35.0}, {"target", 0.0}};
    status["box_extras"] = Json::object();
    filamentList = QByteArrayLiteral("[colordict]\n1 = #FF0000\n2 = #00FF00\n[fila1]\ntype = PLA\n[fila2]\ntype = PETG\n");
    systemInfo["product_info"] = {{"serial_number", "qd1234abc"}, {"machine_type", "QIDI"}};
  }
  void setBoxSlot(int slot, int filamentIndex, int colorIndex, bool loaded) {
    auto& v = status["save_variables"]["variables"];
    v["filament_slot" + std::to_string(slot)] = filamentIndex;
    v["color_slot" + std::to_string(slot)] = colorIndex;
    status[json::str(QStringLiteral("box_stepper slot%1").arg(slot))] = {{"runout_button", loaded ? 0 : 1}};
  }
  // A Snapmaker U1 with four tool heads.
  void makeSnapmakerU1(const Json& exist, const Json& types, const Json& colors) {
    objects << QStringLiteral("print_task_config") << QStringLiteral("extruder1") << QStringLiteral("extruder2")
            << QStringLiteral("extruder3");
    status["print_task_config"] = {{"filament_exist", exist}, {"filament_type", types},
                                   {"filament_color_rgba", colors}};
    for (const char* e : {"extruder1", "extruder2", "extruder3"}) status[e] = {{"temperature", 25.0}, {"target", 0.0}};
  }

 private:
  Reply _record(const Request& r) {
    requests << r;
    if (intercept) {
      if (std::optional<Reply> reply = intercept(r)) return *reply;
    }
    if (_webPort && r.port == *_webPort) return _webRoute(r);
    if (silent) return Reply{0, {}, {}, true};
    if (apiKey && r.header("x-api-key") != *apiKey) {
      return Reply::error(refusalStatus, refusalStatus == 401 ? QStringLiteral("Unauthorized") : QStringLiteral("Forbidden"));
    }
    if (nonJsonAnswers) return Reply{200, "<html><body>Welcome</body></html>", "text/html"};
    return _apiRoute(r);
  }

  Reply _webRoute(const Request& r) {
    if (r.path == "/webcam/" && r.query == "action=snapshot" && !snapshot.isEmpty()) {
      return Reply{snapshotStatus, snapshot, "image/jpeg"};
    }
    if (auto it = webFiles.find(r.path); it != webFiles.end()) return it->second;
    return Reply{404, "<html>Not Found</html>", "text/html"};
  }

  Reply _apiRoute(const Request& r) {
    const QByteArray& p = r.path;
    if (r.method == "GET" && p == "/server/info") return Reply::result(serverInfo);
    if (r.method == "GET" && p == "/machine/system_info") {
      if (systemInfoStatus != 200) return Reply::error(systemInfoStatus, QStringLiteral("Not Found"));
      return Reply::result(Json{{"system_info", systemInfo}});
    }
    if (r.method == "GET" && p == "/printer/info") return Reply::result(printerInfo);
    if (r.method == "GET" && p == "/printer/objects/list") {
      Json list = Json::array();
      for (const QString& o : objects) list.push_back(json::str(o));
      return Reply::result(Json{{"objects", list}});
    }
    if (r.method == "GET" && p == "/printer/objects/query") {
      if (queryFailureStatus) return Reply::error(queryFailureStatus, QStringLiteral("Internal Server Error"));
      return Reply::result(Json{{"eventtime", 12345.6}, {"status", _queried(r.query)}});
    }
    if (r.method == "GET" && p == "/server/files/metadata") {
      const QString name = r.param("filename").value_or(QString());
      auto it = metadata.find(name);
      if (it == metadata.end()) return Reply::error(404, QStringLiteral("Metadata not available for ") + name);
      return Reply::result(it->second);
    }
    if (r.method == "GET" && p == "/server/files/config/officiall_filas_list.cfg") {
      if (!filamentList) return Reply::error(404, QStringLiteral("File not found"));
      return Reply{200, *filamentList, "text/plain"};
    }
    if (r.method == "GET" && p == "/server/history/list") {
      return Reply::result(Json{{"count", historyJobs.size()}, {"jobs", historyJobs}});
    }
    if (r.method == "GET" && p == "/server/webcams/list") return Reply::result(Json{{"webcams", webcams}});
    if (r.method == "POST" && p == "/printer/gcode/script") {
      const QString script = r.param("script").value_or(QString());
      scripts << script;
      _runScript(script);
      return Reply::result("ok");
    }
    if (r.method == "POST" && p == "/printer/print/pause") {
      if (printState() == QLatin1String("printing")) setPrintState(QStringLiteral("paused"));
      return Reply::result("ok");
    }
    if (r.method == "POST" && p == "/printer/print/resume") {
      if (printState() == QLatin1String("paused")) setPrintState(QStringLiteral("printing"));
      return Reply::result("ok");
    }
    if (r.method == "POST" && p == "/printer/print/cancel") {
      finish(QStringLiteral("cancelled"));
      return Reply::result("ok");
    }
    if (r.method == "POST" && p == "/server/files/upload") {
      uploads << r;
      const QString name = QString::fromUtf8(r.fileNameOf("file"));
      bool started = false;
      if (r.field("print") == "true" && printState() != QLatin1String("printing") &&
          printState() != QLatin1String("paused")) {
        startPrint(name);
        started = true;
      }
      if (printStartedAnswer) started = *printStartedAnswer;
      Json result = {{"item", {{"path", json::str(name)}, {"root", "gcodes"}}}, {"action", "create_file"}};
      if (!omitPrintStarted) result["print_started"] = started;
      result["print_queued"] = false;
      return Reply::json(result, 201);
    }
    return Reply::error(404, QStringLiteral("Not Found"));
  }

  void _runScript(const QString& script) {
    if (script == QLatin1String("SDCARD_RESET_FILE")) {
      resetStatus();
      return;
    }
    static const QRegularExpression start(QStringLiteral("^SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"((?:[^\"\\\\]|\\\\.)*)\""));
    if (const auto m = start.match(script); m.hasMatch()) {
      QString name = m.captured(1);
      name.replace(QStringLiteral("\\\""), QStringLiteral("\"")).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
      startPrint(name);
    }
  }

  // The status objects a query names, with only the fields it asks for.
  Json _queried(const QByteArray& query) const {
    Json out = Json::object();
    for (const QByteArray& part : query.split('&')) {
      if (part.isEmpty()) continue;
      const auto eq = part.indexOf('=');
      const std::string name = QByteArray::fromPercentEncoding(eq < 0 ? part : part.left(eq)).toStdString();
      auto it = status.find(name);
      if (it == status.end()) continue;
      if (eq < 0 || !it->is_object()) {
        out[name] = *it;
        continue;
      }
      Json fields = Json::object();
      for (const QByteArray& f : part.mid(eq + 1).split(',')) {
        auto v = it->find(f.toStdString());
        if (v != it->end()) fields[f.toStdString()] = *v;
      }
      out[name] = fields;
    }
    return out;
  }

  QString _address;
  std::optional<quint16> _webPort;
  std::unique_ptr<fake_moonraker::HttpPeer> _api;
  std::unique_ptr<fake_moonraker::HttpPeer> _web;
};
