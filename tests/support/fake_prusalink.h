#pragma once

// A fake PrusaLink printer: the HTTP API of a Prusa printer on port 80 of an address
// the caller gives (127.0.7.x in tests, any address inside a test's own network
// namespace), with API-key, Digest (MD5, MD5-sess, SHA-256; with and without qop;
// stale nonces) or Basic-only authentication (the info page protected like every other
// unless `openInfo`), a record of every request it receives, a small printer state
// machine behind the status, job and file endpoints, and scripted faults. Header-only,
// so benchmark programs can use it too; tests/peers/prusalink runs it as a program of
// its own.
//
// Upload bodies are counted as they arrive and only their first bytes are kept, so a
// 200 MB upload costs the fake no memory.

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/json.h"
#include "printers/prusa/http_digest.h"

namespace fake_prusalink {

enum class Auth { none, apiKey, digest, basicOnly };

struct Request {
  QByteArray method;
  QByteArray target;  // as sent
  QByteArray path;    // target without the query
  QList<std::pair<QByteArray, QByteArray>> headers;  // names as sent, in order
  qint64 bodySize = 0;
  QByteArray body;  // the first bytes of the body (see Options::keepBodyBytes)
  bool authorized = false;

  // The scheme of the Authorization header ("Digest", "Basic"), or empty.
  QByteArray authorizationScheme() const { return header("authorization").split(' ').value(0); }
  // Whether a secret travelled in clear: an API key or a Basic authorization.
  bool carriesClearSecret() const {
    return hasHeader("x-api-key") || authorizationScheme().compare("basic", Qt::CaseInsensitive) == 0;
  }

  QByteArray header(const QByteArray& name) const {
    for (const auto& [n, v] : headers) {
      if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
  }
  bool hasHeader(const QByteArray& name) const {
    for (const auto& h : headers) {
      if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
  }
  // Names of the headers, lower-cased, in the order sent.
  QList<QByteArray> headerNames() const {
    QList<QByteArray> out;
    for (const auto& h : headers) out << h.first.toLower();
    return out;
  }
};

struct Reply {
  int status = 200;
  QByteArray body;
  QList<std::pair<QByteArray, QByteArray>> headers;
  bool silent = false;  // never answer
  int delayMs = 0;      // answer this much later

  static Reply json(const Json& doc, int status = 200) { return Reply{status, json::bytes(doc), {}, false}; }
  static Reply silence() { return Reply{0, {}, {}, true}; }
};

struct StoredFile {
  QByteArray name;
  qint64 size = 0;
  QByteArray body;  // first bytes
  Request request;
};

struct Options {
  QHostAddress address = QHostAddress(QStringLiteral("127.0.7.1"));
  quint16 port = 80;
  Auth auth = Auth::apiKey;
  QByteArray apiKey = "key-1234";
  QByteArray user = "maker";
  QByteArray password = "pass-1234";
  QByteArray realm = "Printer API";  // may be empty
  QByteArray algorithm = "MD5";      // "", "MD5", "MD5-sess", "SHA-256"
  bool qop = true;
  int staleAfter = 0;  // > 0: a nonce serves this many requests, then is answered stale
  bool openInfo = false;  // "/api/v1/info" answers without credentials, whatever `auth` says
  qint64 keepBodyBytes = 1024 * 1024;
};

class FakePrusaLink {
 public:
  explicit FakePrusaLink(Options options = {}) : _options(std::move(options)) {
    info = Json{{"serial", "CZPX4720X004XK12345"},
                {"hostname", "prusa-mk4"},
                {"printer_type", "1.4.0"},
                {"firmware", "6.1.3+7898"}};
    version = Json{{"api", "2.0.0"}, {"server", "2.1.2"}, {"text", "PrusaLink"}, {"firmware", "6.1.3+7898"}};
    if (!_server.listen(_options.address, _options.port)) {
      throw std::runtime_error("fake PrusaLink cannot listen on " + _options.address.toString().toStdString() + ":" +
                               std::to_string(_options.port) + ": " + _server.errorString().toStdString());
    }
    QObject::connect(&_server, &QTcpServer::newConnection, [this] { _accept(); });
  }
  ~FakePrusaLink() { _server.close(); }
  FakePrusaLink(const FakePrusaLink&) = delete;
  FakePrusaLink& operator=(const FakePrusaLink&) = delete;

  QString host() const { return _options.address.toString(); }
  const Options& options() const { return _options; }
  Options& options() { return _options; }

  // ----- the printer ------------------------------------------------------------------
  Json info;
  Json version;           // null: "/api/version" answers 404
  QString state = QStringLiteral("IDLE");
  std::optional<double> tempNozzle = 24.5, targetNozzle = 0.0, tempBed = 23.0, targetBed = 0.0;
  bool legacyTemperatures = false;  // v1 printer object without temperatures; "/api/printer" has them
  Json job;                         // null: no job; else the v1 job object
  Json statusCamera;                // null: no "camera" in the status document
  Json cameras = Json::array();     // "/api/v1/cameras"
  std::optional<int> lastJobId;     // "/api/v1/job" answers it while FINISHED without a job
  int nextJobId = 100;
  // Which ways clear the finished screen: "continue", "cancel", "script".
  QSet<QString> clearsFinished = {QStringLiteral("continue")};
  QMap<QByteArray, StoredFile> files;

  // ----- scripting --------------------------------------------------------------------
  // Answers a request before the printer does; none lets the printer answer.
  std::function<std::optional<Reply>(const Request&)> intercept;
  // Statuses of the next file uploads, consumed one per upload (default 201).
  QList<int> uploadStatuses;
  bool silent = false;  // accept connections, never answer

  // ----- records ----------------------------------------------------------------------
  // Every request as it arrived (method, target, every header), answered or not.
  QList<Request> requests;
  // Called with each request as it is recorded.
  std::function<void(const Request&)> onRequest;
  bool sawBasicAuthorization = false;
  // Requests being answered late right now, and the most there ever were at once.
  int openRequests() const { return _open; }
  int mostOpenAtOnce() const { return _mostOpen; }

  int count(const QByteArray& method, const QByteArray& path) const {
    int n = 0;
    for (const Request& r : requests) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }
  int countPrefix(const QByteArray& method, const QByteArray& prefix) const {
    int n = 0;
    for (const Request& r : requests) n += r.method == method && r.path.startsWith(prefix) ? 1 : 0;
    return n;
  }
  QList<QByteArray> paths() const {
    QList<QByteArray> out;
    for (const Request& r : requests) out << r.method + ' ' + r.path;
    return out;
  }

  // ----- lifecycle helpers -------------------------------------------------------------
  void startJob(const QByteArray& fileName = "job.gcode") {
    state = QStringLiteral("PRINTING");
    job = Json{{"id", nextJobId++},
               {"state", "PRINTING"},
               {"progress", 0.0},
               {"time_remaining", 600},
               {"time_printing", 0},
               {"file", {{"name", fileName.toStdString()}}}};
    lastJobId = job["id"].get<int>();
  }
  void setProgress(double percent, int printSeconds) {
    if (job.is_null()) return;
    job["progress"] = percent;
    job["time_printing"] = printSeconds;
    job["time_remaining"] = static_cast<int>((100.0 - percent) * 6);
  }
  void finishJob() {
    state = QStringLiteral("FINISHED");
    job = Json();
  }
  void stopAtPrinter() {
    state = QStringLiteral("STOPPED");
    job = Json();
  }

  Json statusDocument() const {
    Json printer = Json::object();
    printer["state"] = state.toStdString();
    if (!legacyTemperatures) {
      printer["temp_nozzle"] = optional(tempNozzle);
      printer["target_nozzle"] = optional(targetNozzle);
      printer["temp_bed"] = optional(tempBed);
      printer["target_bed"] = optional(targetBed);
    }
    printer["axis_z"] = 0.2;
    Json doc = Json::object();
    if (!job.is_null()) doc["job"] = job;
    doc["printer"] = printer;
    if (!statusCamera.is_null()) doc["camera"] = statusCamera;
    return doc;
  }

 private:
  struct Connection {
    QByteArray buffer;
    std::optional<Request> pending;  // head read, body arriving
    qint64 bodyLeft = 0;
    bool close = false;
  };

  static Json optional(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

  void _accept() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      auto connection = std::make_shared<Connection>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
        connection->buffer += socket->readAll();
        _serve(socket, *connection);
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  }

  void _serve(QTcpSocket* socket, Connection& c) {
    for (;;) {
      if (!c.pending) {
        const auto headEnd = c.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        Request r;
        const QList<QByteArray> lines = c.buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        r.method = requestLine.value(0);
        r.target = requestLine.value(1);
        r.path = r.target.split('?').value(0);
        for (int i = 1; i < lines.size(); ++i) {
          const auto colon = lines[i].indexOf(':');
          if (colon > 0) r.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        c.buffer.remove(0, headEnd + 4);
        c.bodyLeft = r.header("content-length").toLongLong();
        c.close = r.header("connection").compare("close", Qt::CaseInsensitive) == 0;
        c.pending = std::move(r);
      }
      const qint64 take = std::min<qint64>(c.bodyLeft, c.buffer.size());
      if (take > 0) {
        Request& r = *c.pending;
        const qint64 keep = std::min<qint64>(take, _options.keepBodyBytes - r.body.size());
        if (keep > 0) r.body += c.buffer.left(keep);
        r.bodySize += take;
        c.bodyLeft -= take;
        c.buffer.remove(0, take);
      }
      if (c.bodyLeft > 0) return;
      Request r = std::move(*c.pending);
      c.pending.reset();
      const Reply reply = _handle(r);
      requests << r;
      if (onRequest) onRequest(r);
      if (reply.silent || silent) continue;
      QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reason(reply.status) + "\r\n";
      bool hasType = false;
      for (const auto& [n, v] : reply.headers) {
        out += n + ": " + v + "\r\n";
        hasType = hasType || n.compare("content-type", Qt::CaseInsensitive) == 0;
      }
      if (!hasType && !reply.body.isEmpty()) out += "Content-Type: application/json\r\n";
      out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
      if (c.close) out += "Connection: close\r\n";
      out += "\r\n" + reply.body;
      if (reply.delayMs > 0) {
        // Qt never pipelines, so nothing else is waiting on this connection meanwhile.
        _open += 1;
        _mostOpen = std::max(_mostOpen, _open);
        QPointer<QTcpSocket> guard(socket);
        const bool close = c.close;
        QTimer::singleShot(reply.delayMs, &_server, [this, guard, out, close] {
          _open -= 1;
          if (!guard) return;
          guard->write(out);
          if (close) guard->disconnectFromHost();
        });
        if (c.close) return;
        continue;
      }
      socket->write(out);
      if (c.close) {
        socket->disconnectFromHost();
        return;
      }
    }
  }

  static QByteArray reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 204: return "No Content";
      case 401: return "Unauthorized";
      case 404: return "Not Found";
      case 409: return "Conflict";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  // ----- authentication --------------------------------------------------------------
  std::optional<Reply> _authenticate(Request& r) {
    const QByteArray authorization = r.header("authorization");
    if (authorization.startsWith("Basic")) sawBasicAuthorization = true;
    switch (_options.auth) {
      case Auth::none: r.authorized = true; return std::nullopt;
      case Auth::apiKey:
        r.authorized = !_options.apiKey.isEmpty() && r.header("x-api-key") == _options.apiKey;
        if (r.authorized) return std::nullopt;
        // As an API-key printer answers: no challenge, a body that names the key.
        return Reply::json(Json{{"title", "Unauthorized"},
                                {"message", r.hasHeader("x-api-key") ? "Invalid API key" : "Missing API key"}},
                           401);
      case Auth::basicOnly:
        // Never accepts anything: a bridge that answered would have sent a password in clear.
        return Reply{401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"" + _options.realm + "\""}}, false};
      case Auth::digest: break;
    }
    bool stale = false;
    if (authorization.startsWith("Digest ")) {
      const QList<http_digest::Challenge> parsed = http_digest::parseChallenges(authorization);
      if (!parsed.isEmpty()) {
        const http_digest::Challenge& a = parsed.first();
        const QByteArray nonce = a.param("nonce");
        const auto known = _nonces.find(nonce);
        const QByteArray qop = _options.qop ? QByteArray("auth") : QByteArray();
        const QByteArray expected =
            http_digest::response(_options.algorithm, _options.user, _options.realm, _options.password, nonce,
                                  a.param("nc"), a.param("cnonce"), qop, r.method, r.target);
        const bool ncOk = !_options.qop || a.param("nc").toUInt(nullptr, 16) > (known != _nonces.end() ? known->second.lastNc : 0);
        const bool match = known != _nonces.end() && a.param("username") == _options.user &&
                           a.param("realm") == _options.realm && a.param("uri") == r.target &&
                           a.param("response") == expected && ncOk && a.param("qop") == qop;
        if (match) {
          if (_options.staleAfter > 0 && known->second.uses >= _options.staleAfter) {
            stale = true;
          } else {
            known->second.uses += 1;
            known->second.lastNc = a.param("nc").toUInt(nullptr, 16);
            r.authorized = true;
            return std::nullopt;
          }
        }
      }
    }
    QByteArray nonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    _nonces[nonce] = NonceUse{};
    QByteArray challenge = "Digest realm=\"" + _options.realm + "\", nonce=\"" + nonce + "\", opaque=\"0p4qu3\"";
    if (_options.qop) challenge += ", qop=\"auth\"";
    if (!_options.algorithm.isEmpty()) challenge += ", algorithm=" + _options.algorithm;
    if (stale) challenge += ", stale=true";
    return Reply{401, "Unauthorized", {{"WWW-Authenticate", challenge}}, false};
  }

  // ----- endpoints --------------------------------------------------------------------
  Reply _handle(Request& r) {
    if (_options.openInfo && r.method == "GET" && r.path == "/api/v1/info") return Reply::json(info);
    if (auto denied = _authenticate(r)) return *denied;
    if (intercept) {
      if (auto scripted = intercept(r)) return *scripted;
    }
    const QByteArray& p = r.path;
    if (r.method == "GET" && p == "/api/v1/info") return Reply::json(info);
    if (r.method == "GET" && p == "/api/version") {
      return version.is_null() ? Reply{404, "Not Found", {}, false} : Reply::json(version);
    }
    if (r.method == "GET" && p == "/api/v1/status") return Reply::json(statusDocument());
    if (r.method == "GET" && p == "/api/printer") return Reply::json(_legacyPrinter());
    if (r.method == "GET" && p == "/api/v1/cameras") return Reply::json(cameras);
    if (r.method == "GET" && p == "/api/v1/job") {
      if (!job.is_null()) return Reply::json(job);
      if (lastJobId && state == QStringLiteral("FINISHED")) {
        return Reply::json(Json{{"id", *lastJobId}, {"state", "FINISHED"}});
      }
      return Reply{204, {}, {}, false};
    }
    if (p.startsWith("/api/v1/job/")) return _jobCommand(r);
    if (p.startsWith("/api/v1/files/usb/")) return _file(r);
    return Reply{404, "Not Found", {}, false};
  }

  Json _legacyPrinter() const {
    return Json{{"telemetry", {{"temp-nozzle", optional(tempNozzle)}, {"temp-bed", optional(tempBed)}}},
                {"temperature",
                 {{"tool0", {{"actual", optional(tempNozzle)}, {"target", optional(targetNozzle)}}},
                  {"bed", {{"actual", optional(tempBed)}, {"target", optional(targetBed)}}}}},
                {"state", {{"text", state.toStdString()}, {"flags", {{"link_state", state.toStdString()}}}}}};
  }

  Reply _jobCommand(const Request& r) {
    const QList<QByteArray> parts = r.path.mid(QByteArray("/api/v1/job/").size()).split('/');
    const int id = parts.value(0).toInt();
    const QByteArray action = parts.value(1);
    const bool current = !job.is_null() && job["id"].get<int>() == id;
    const bool finishedJob = state == QStringLiteral("FINISHED") && lastJobId == id;
    if (!current && !finishedJob) return Reply{404, "Not Found", {}, false};
    if (r.method == "DELETE" && action.isEmpty()) {
      if (finishedJob) {
        if (clearsFinished.contains(QStringLiteral("cancel"))) state = QStringLiteral("IDLE");
        return Reply{204, {}, {}, false};
      }
      stopAtPrinter();
      return Reply{204, {}, {}, false};
    }
    if (r.method != "PUT") return Reply{405, {}, {}, false};
    if (action == "pause" && current) {
      state = QStringLiteral("PAUSED");
      job["state"] = "PAUSED";
    } else if (action == "resume" && current) {
      state = QStringLiteral("PRINTING");
      job["state"] = "PRINTING";
    } else if (action == "continue" && finishedJob) {
      if (clearsFinished.contains(QStringLiteral("continue"))) state = QStringLiteral("IDLE");
    } else {
      return Reply{409, "Conflict", {}, false};
    }
    return Reply{204, {}, {}, false};
  }

  Reply _file(Request& r) {
    const QByteArray name = r.path.mid(QByteArray("/api/v1/files/usb/").size());
    if (r.method == "DELETE") {
      return files.remove(name) > 0 ? Reply{204, {}, {}, false} : Reply{404, "Not Found", {}, false};
    }
    if (r.method != "PUT") return Reply{405, {}, {}, false};
    if (!uploadStatuses.isEmpty()) {
      const int status = uploadStatuses.takeFirst();
      if (status < 200 || status > 299) return Reply{status, "{\"title\":\"Upload failed\"}", {}, false};
    }
    if (files.contains(name) && r.header("overwrite") != "?1") return Reply{409, "Conflict", {}, false};
    const bool print = r.header("print-after-upload") == "?1";
    if (print && (state == QStringLiteral("PRINTING") || state == QStringLiteral("PAUSED"))) {
      return Reply{409, "{\"title\":\"Printer is busy\"}", {}, false};
    }
    files[name] = StoredFile{name, r.bodySize, r.body, r};
    if (print && name == "halcy_bedclean.gcode") {
      if (state == QStringLiteral("FINISHED") && clearsFinished.contains(QStringLiteral("script"))) {
        state = QStringLiteral("IDLE");
      }
    } else if (print && name != "halcy_cmd.gcode") {
      startJob(name);
    }
    return Reply{201, {}, {}, false};
  }

  struct NonceUse {
    int uses = 0;
    quint32 lastNc = 0;
  };

  int _open = 0;
  int _mostOpen = 0;
  Options _options;
  QTcpServer _server;
  std::map<QByteArray, NonceUse> _nonces;
};

}  // namespace fake_prusalink
