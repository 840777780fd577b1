// The manager's read-only health views: the diagnostics document and the cloud line.

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include "core/config.h"
#include "core/logger.h"
#include "platform/fd_limits.h"
#include "platform/os_info.h"
#include "printers/printer_family.h"
#include "services/bridge_manager.h"

namespace {

// Whole seconds from `then` to `now`, truncated toward zero.
qint64 ageSeconds(const QDateTime& then, const QDateTime& now) { return then.msecsTo(now) / 1000; }

Json optionalAge(const std::optional<QDateTime>& then, const QDateTime& now) {
  return then ? Json(ageSeconds(*then, now)) : Json(nullptr);
}

Json optionalAge(const std::optional<Clock::TimePoint>& then, Clock::TimePoint now) {
  if (!then) return nullptr;
  return static_cast<qint64>(std::chrono::duration_cast<std::chrono::seconds>(now - *then).count());
}

Json optionalCount(const std::optional<qint64>& value) { return value ? Json(*value) : Json(nullptr); }

// The document is served to anyone on the LAN: texts in it name a file by its name
// alone (a path shows the user's home folder) and no address but the printers' own.
QString scrubbed(QString text, const QSet<QString>& printerAddresses) {
  const QString home = QDir::homePath();
  if (home.size() > 1) text.replace(home, QStringLiteral("~"));
  static const QRegularExpression path(QStringLiteral(R"((?<![\w:/.~-])(?:~|/[^\s/'"]+)(?:/[^\s/'"]+)*/([^\s/'"]*))"));
  text.replace(path, QStringLiteral("\u2026/\\1"));
  static const QRegularExpression ipv4(QStringLiteral(R"((?<![\w.])\d{1,3}(?:\.\d{1,3}){3}(?![\w.]))"));
  static const QRegularExpression ipv6(QStringLiteral(R"((?<![\w:])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?![\w:]))"));
  for (const QRegularExpression* pattern : {&ipv4, &ipv6}) {
    QString out;
    qsizetype from = 0;
    for (auto it = pattern->globalMatch(text); it.hasNext();) {
      const auto match = it.next();
      const QString found = match.captured(0);
      if (printerAddresses.contains(found) || QHostAddress(found).isNull()) continue;
      out += QStringView(text).mid(from, match.capturedStart(0) - from);
      out += QStringLiteral("<address>");
      from = match.capturedEnd(0);
    }
    if (from > 0) text = out + text.mid(from);
  }
  return text;
}

void scrub(Json& value, const QSet<QString>& printerAddresses) {
  if (value.is_string()) {
    const QString text = json::qstr(value.get<std::string>());
    const QString clean = scrubbed(text, printerAddresses);
    if (clean != text) value = json::str(clean);
  } else if (value.is_structured()) {
    for (auto& [key, member] : value.items()) {
      if (key != "ip") scrub(member, printerAddresses);
    }
  }
}

}  // namespace

Json BridgeManager::diagnosticsSnapshot() const {
  // One moment for every age in the document.
  const Clock::TimePoint nowPoint = _seams.session.clock->now();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(nowPoint.time_since_epoch()).count());

  Json doc = Json::object();
  doc["app"] = "Ventrix Bridge";
  doc["version"] = json::str(AppConfig::version);
  doc["platform"] = json::str(platformText());
  doc["pid"] = QCoreApplication::applicationPid();
  doc["generatedAt"] = json::str(AppLogger::formatTime(nowPoint));
  doc["uptimeSeconds"] = ageSeconds(_startedAt, now);

  Json openFiles = Json::object();
  if (_fdWatchdog) {
    openFiles["open"] = optionalCount(_fdWatchdog->open() ? _fdWatchdog->open() : FdLimits::openCount());
    openFiles["limit"] = optionalCount(_fdWatchdog->limit() ? _fdWatchdog->limit() : FdLimits::softLimit());
    openFiles["pressure"] = json::str(valueName(_fdWatchdog->pressure()));
    if (auto breakdown = _fdWatchdog->breakdown()) openFiles["breakdown"] = json::str(*breakdown);
  } else {
    openFiles["open"] = optionalCount(FdLimits::openCount());
    openFiles["limit"] = optionalCount(FdLimits::softLimit());
    openFiles["pressure"] = json::str(valueName(FdPressure::unknown));
  }
  doc["openFiles"] = openFiles;

  Json cloud = Json::object();
  cloud["connected"] = _cloudConnected;
  cloud["summary"] = json::str(cloudStatusSummary());
  doc["cloud"] = cloud;

  Json printers = Json::array();
  for (const PrinterConfigPtr& config : _printers) {
    const PrinterRuntimeState state = runtimeFor(config->id);
    const BridgeSession* session = _session(config->id).get();
    Json p = Json::object();
    p["serial"] = json::str(config->cloudOrLanSerial());
    p["model"] = json::str(displayModel(*config));
    p["type"] = json::str(valueName(config->type));
    p["ip"] = json::str(config->ipAddress);
    p["registered"] = config->registered;
    p["lanConnected"] = state.lanConnected;
    p["cloudOnline"] = state.cloudConnected && state.connection == BridgeConnectionState::online;
    if (auto search = searchStatusFor(config->id)) p["search"] = json::str(valueName(*search));
    p["halcyStatusCode"] = wireCode(state.halcyStatusCode);
    p["gcodeState"] = state.gcodeState ? Json(json::str(*state.gcodeState)) : Json(nullptr);
    p["lastPrinterReportAgeSeconds"] = optionalAge(state.lastReportAt, now);
    p["lastSnapshotUploadAgeSeconds"] =
        optionalAge(session ? session->lastSnapshotUploadAt() : std::nullopt, nowPoint);
    if (session) {
      if (auto failure = session->lastSnapshotFailure()) {
        p["lastSnapshotFailure"] = json::str(*failure);
        p["lastSnapshotFailureAgeSeconds"] = optionalAge(session->lastSnapshotFailureAt(), nowPoint);
      }
    }
    if (state.cloudError && !state.cloudError->isEmpty()) p["cloudError"] = json::str(*state.cloudError);
    if (state.cloudKeyRejected) p["cloudKeyRejected"] = true;
    printers.push_back(std::move(p));
  }
  doc["printers"] = std::move(printers);
  QSet<QString> printerAddresses;
  for (const PrinterConfigPtr& config : _printers) printerAddresses.insert(config->ipAddress);
  scrub(doc, printerAddresses);
  return doc;
}

QString BridgeManager::cloudStatusSummary() const {
  if (_cloudConnected) {
    return QStringLiteral("Connected to Halcy Cloud (") + QUrl(_credentials.statusServer).host() +
           QStringLiteral(").");
  }
  if (!hasCloudCredentials()) {
    return QStringLiteral(
        "Not connected \u2014 no Halcy Cloud credentials. Add your account email and PIN under Credentials.");
  }
  if (_printers.isEmpty()) {
    return QStringLiteral(
        "Not connected \u2014 credentials saved, but no printers added yet. Add a printer to bring the bridge "
        "online.");
  }
  for (const auto& [id, state] : _runtime) {
    if (!state.cloudError) continue;
    const QString error = state.cloudError->trimmed();
    if (!error.isEmpty()) return QStringLiteral("Not connected \u2014 ") + error;
  }
  return QStringLiteral("Connecting to Halcy Cloud\u2026");
}
