#include "printers/moonraker/moonraker_client.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/logger.h"
#include "core/network_access.h"
#include "printers/print_job_values.h"
#include "printers/moonraker/snapmaker/snapmaker_u1.h"

namespace {

const QString kFilamentListFile = QStringLiteral("officiall_filas_list.cfg");

bool isFinishedState(const QString& state) {
  return state == QLatin1String("complete") || state == QLatin1String("error");
}

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Within a quoted header parameter.
QByteArray headerParameter(const QString& text) {
  QString out = text;
  out.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  out.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
  return out.toUtf8();
}

// Stops a coroutine whose client was freed, or whose run a disconnect ended.
struct Superseded : OwnerGone {};

}  // namespace

MoonrakerClient::MoonrakerClient(QString host, QString apiKey, Callbacks callbacks, Timings timings, const Clock& clock)
    : _host(std::move(host)),
      _apiKey(std::move(apiKey)),
      _callbacks(std::move(callbacks)),
      _timings(timings),
      _clock(&clock),
      _http(std::make_unique<MoonrakerHttp>(_host, _apiKey)) {}

MoonrakerClient::~MoonrakerClient() {
  _running = false;
  // Aborts what is in flight; the waiters find the client gone and end quietly.
  _http.reset();
}

QString MoonrakerClient::_label() const {
  return _callbacks.label ? _callbacks.label() : QStringLiteral("pending");
}

MoonrakerHttp& MoonrakerClient::_transport() { return *_http; }

QCoro::Task<bool> MoonrakerClient::connect() {
  if (_running) co_return true;
  if (_transportClosed) {
    _http = std::make_unique<MoonrakerHttp>(_host, _apiKey);
    _transportClosed = false;
  }
  _running = true;
  QPointer<MoonrakerClient> self(this);
  const bool answered = co_await _poll();
  if (!self) co_return false;
  if (_running) {
    runDetached(_readFirmware());
    runDetached(webcamReady());
  }
  co_return answered;
}

void MoonrakerClient::disconnect() {
  _running = false;
  ++_runGeneration;
  _pollInFlight = false;
  if (_pollTimer) {
    _pollTimer->stop();
    _pollTimer->deleteLater();
    _pollTimer = nullptr;
  }
  if (!_transportClosed) {
    _http->close();
    _transportClosed = true;
  }
}

bool MoonrakerClient::isLanConnected() const {
  if (!_lastAnswerAt) return false;
  return _clock->nowMs() - _lastAnswerAt->toMSecsSinceEpoch() < _timings.reachableWindow.count();
}

void MoonrakerClient::requestStateRefresh() {
  if (_running && !_pollInFlight) runDetached(_poll());
}

std::optional<QString> MoonrakerClient::chamberObjectFrom(const QStringList& names) {
  for (const char* exact : {"heater_generic chamber", "temperature_sensor chamber", "temperature_sensor chamber_temp"}) {
    if (names.contains(QLatin1String(exact))) return QString::fromLatin1(exact);
  }
  for (const char* prefix : {"heater_generic ", "temperature_sensor "}) {
    for (const QString& name : names) {
      if (name.startsWith(QLatin1String(prefix)) && name.toLower().contains(QLatin1String("chamber"))) return name;
    }
  }
  return std::nullopt;
}

bool MoonrakerClient::isEndRecent(std::optional<double> endTime, Clock::TimePoint now,
                                  std::chrono::milliseconds window) {
  if (!endTime || !std::isfinite(*endTime) || *endTime <= 0) return false;
  const double endMs = std::round(*endTime * 1000.0);
  const double nowMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) / 1000.0;
  const double age = nowMs - endMs;
  return age < 0 || age <= static_cast<double>(window.count());
}

QString MoonrakerClient::objectsQuery() const {
  QStringList parts = {QStringLiteral("webhooks"), QStringLiteral("print_stats"),
                       QStringLiteral("virtual_sdcard=progress,file_size,is_active"),
                       QStringLiteral("display_status=progress"), QStringLiteral("extruder=temperature,target"),
                       QStringLiteral("toolhead=extruder")};
  for (const QString& extruder : _extraExtruders) parts << extruder + QStringLiteral("=temperature,target");
  parts << QStringLiteral("heater_bed=temperature,target");
  if (_chamberObject) {
    parts << QString::fromLatin1(MoonrakerHttp::uriComponent(*_chamberObject)) + QStringLiteral("=temperature,target");
  }
  if (!_boxSlotObjects.isEmpty()) {
    parts << QStringLiteral("save_variables");
    for (const QString& slot : _boxSlotObjects) {
      parts << QString::fromLatin1(MoonrakerHttp::uriComponent(slot)) + QStringLiteral("=runout_button");
    }
  }
  if (_isU1) parts << QStringLiteral("print_task_config=filament_type,filament_color_rgba,filament_exist");
  return parts.join(QLatin1Char('&'));
}

QCoro::Task<bool> MoonrakerClient::_poll() {
  if (_pollInFlight) co_return false;
  _pollInFlight = true;
  QPointer<MoonrakerClient> self(this);
  const quint64 run = _runGeneration;
  const auto check = [&] {
    if (!self || _runGeneration != run) throw Superseded();
  };

  // `failed`: no usable answer (no answer in time, a refused connection, a redirect,
  // an answer too large or without a status); only answers keep the printer reachable.
  enum class Failure { none, unauthorized, http, failed };
  Failure failure = Failure::none;
  QString error;
  bool answered = false;
  try {
    co_await _listObjectsOnce();
    check();
    const std::optional<Json> result = co_await _transport().getRawQuery(objectsQuery(), _timings.request);
    check();
    const Json* status = nullptr;
    if (result && result->is_object()) {
      if (auto it = result->find("status"); it != result->end() && it->is_object()) status = &*it;
    }
    if (!status) {
      throw MoonrakerTransportError(result ? QStringLiteral("the status answer holds no status object")
                                           : QStringLiteral("the status answer is not JSON"));
    }
    _lastAnswerAt = _clock->nowDateTime();
    answered = true;
    std::optional<QString> file;
    if (auto stats = status->find("print_stats"); stats != status->end() && stats->is_object()) {
      file = json::memberText(*stats, "filename");
    }
    co_await _loadMetadata(file);
    check();
    if (!_boxSlotObjects.isEmpty()) {
      if (!_filamentListRequested) runDetached(_loadFilamentList());
      _qidiBox = QidiBox::fromStatus(*status, _filamentList);
    }
    if (_isU1) _u1Tools = SnapmakerU1::toolsFromStatus(*status);
    _accept(MoonrakerSnapshot::fromStatus(*status, _chamberObject, _metadataEstimate));
    check();
  } catch (const OwnerGone&) {
    co_return false;
  } catch (const MoonrakerUnauthorized&) {
    failure = Failure::unauthorized;
  } catch (const MoonrakerHttpError& e) {
    if (e.status() >= 300 && e.status() < 400) {
      // Moonraker never redirects its API: whatever answers so is not the printer.
      failure = Failure::failed;
      error = QStringLiteral("answered with a redirect (HTTP %1), not followed").arg(e.status());
    } else {
      failure = Failure::http;
    }
  } catch (const std::exception& e) {
    failure = Failure::failed;
    error = errorText(e);
  }
  if (!self || _runGeneration != run) co_return false;

  switch (failure) {
    case Failure::none:
      _lastPollFailure.clear();
      break;
    case Failure::unauthorized:
      _lastAnswerAt = _clock->nowDateTime();
      answered = true;
      if (!_unauthorized) {
        appLog().warn(QStringLiteral("Moonraker %1 refused the request — API key missing or wrong").arg(_label()));
      }
      _unauthorized = true;
      _lastPollFailure.clear();
      if (_lastSnapshot) _emitSnapshot();
      break;
    case Failure::http:
      _lastAnswerAt = _clock->nowDateTime();
      answered = true;
      _lastPollFailure.clear();
      co_await _readKlippyState();
      break;
    case Failure::failed: {
      _lastPollFailure = error;
      // The first failed poll in a row is told; the ones after it go to the debug log
      // only (the offline line follows once the reachability window has passed).
      const QString line = QStringLiteral("Moonraker %1 poll failed: %2").arg(_label(), error);
      if (_failedPolls++ == 0) {
        appLog().warn(line);
      } else {
        appLog().debug(line);
      }
      break;
    }
  }
  if (!self || _runGeneration != run) co_return false;
  if (answered && _failedPolls > 0) {
    appLog().info(QStringLiteral("Moonraker %1 answers again after %2 failed polls").arg(_label()).arg(_failedPolls));
    _failedPolls = 0;
  }
  _pollInFlight = false;
  _updateReachable();
  if (!self || _runGeneration != run) co_return answered;
  _scheduleNext();
  co_return answered;
}

void MoonrakerClient::_scheduleNext() {
  if (_pollTimer) {
    _pollTimer->stop();
    _pollTimer->deleteLater();
    _pollTimer = nullptr;
  }
  if (!_running) return;
  _pollTimer = new QTimer(this);
  _pollTimer->setSingleShot(true);
  QObject::connect(_pollTimer, &QTimer::timeout, this, [this] { runDetached(_poll()); });
  _pollTimer->start(_timings.poll);
}

QCoro::Task<> MoonrakerClient::_listObjectsOnce() {
  if (_objectsListed) co_return;
  QPointer<MoonrakerClient> self(this);
  const std::optional<Json> result =
      co_await _transport().getResult(QStringLiteral("/printer/objects/list"), {}, _timings.request);
  ensureAlive(self);
  if (!result || !result->is_object()) co_return;
  auto objects = result->find("objects");
  if (objects == result->end() || !objects->is_array()) co_return;
  _objectsListed = true;
  QStringList names;
  for (const Json& entry : *objects) names << jobvalue::text(entry);

  _chamberObject = chamberObjectFrom(names);
  _boxSlotObjects = QidiBox::slotObjectsFrom(names);
  if (!_boxSlotObjects.isEmpty()) {
    appLog().debug(QStringLiteral("Moonraker %1 QIDI Box with %2 slots").arg(_label()).arg(_boxSlotObjects.size()));
  }
  static const QRegularExpression extra(QStringLiteral("^extruder[1-9][0-9]*$"));
  _extraExtruders.clear();
  for (const QString& name : names) {
    if (extra.match(name).hasMatch()) _extraExtruders << name;
  }
  std::sort(_extraExtruders.begin(), _extraExtruders.end());
  _isU1 = names.contains(QStringLiteral("print_task_config"));
  if (_chamberObject) appLog().debug(QStringLiteral("Moonraker %1 chamber via \"%2\"").arg(_label(), *_chamberObject));
}

QCoro::Task<> MoonrakerClient::_loadMetadata(std::optional<QString> file) {
  if (!file || file->isEmpty()) {
    _metadataFile.reset();
    _metadataEstimate.reset();
    co_return;
  }
  if (_metadataFile == file) co_return;
  _metadataFile = file;
  _metadataEstimate.reset();
  QPointer<MoonrakerClient> self(this);
  QString failure;
  try {
    // Built before the await: GCC 12 cannot keep a braced list across one.
    const MoonrakerQuery query = {{QStringLiteral("filename"), *file}};
    const std::optional<Json> result =
        co_await _transport().getResult(QStringLiteral("/server/files/metadata"), query, _timings.request);
    ensureAlive(self);
    if (result && result->is_object()) {
      if (auto it = result->find("estimated_time"); it != result->end() && it->is_number()) {
        const double estimate = it->get<double>();
        if (std::isfinite(estimate) && std::fabs(estimate) < 9e18) _metadataEstimate = std::llround(estimate);
      }
    }
    co_return;
  } catch (const OwnerGone&) {
    throw;
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  ensureAlive(self);
  // The name stays cached: a file without metadata is not asked about again.
  appLog().debug(QStringLiteral("Moonraker %1 no metadata for %2: %3").arg(_label(), *file, failure));
}

QCoro::Task<> MoonrakerClient::_loadFilamentList() {
  _filamentListRequested = true;
  QPointer<MoonrakerClient> self(this);
  QString failure;
  try {
    MoonrakerRequest request;
    request.request = QNetworkRequest(_transport().uri(QStringLiteral("/server/files/config/") + kFilamentListFile));
    const MoonrakerResponse response = co_await _transport().send(std::move(request), _timings.filamentList);
    if (!self) co_return;
    if (response.status != 200) {
      // Not there on this printer: not asked again.
      appLog().debug(QStringLiteral("Moonraker %1 %2 → HTTP %3").arg(_label(), kFilamentListFile).arg(response.status));
      co_return;
    }
    _filamentList = QidiFilamentList::parse(QString::fromUtf8(response.body));
    co_return;
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!self) co_return;
  _filamentListRequested = false;
  appLog().debug(QStringLiteral("Moonraker %1 %2 failed: %3").arg(_label(), kFilamentListFile, failure));
}

void MoonrakerClient::_accept(const MoonrakerSnapshot& snapshot) {
  _unauthorized = false;
  if (snapshot.isActive()) {
    _sawActive = true;
    _completionAcknowledged = false;
    _awaitingOperator.reset();
  } else if (snapshot.printState == QLatin1String("standby")) {
    _awaitingOperator.reset();
  }
  if (isFinishedState(snapshot.printState) && !_sawActive && !_awaitingOperator && !_historyProbeInFlight) {
    runDetached(_probeHistory());
  }
  _lastSnapshot = snapshot;
  _emitSnapshot();
}

void MoonrakerClient::_emitSnapshot() {
  if (_lastSnapshot && _callbacks.onSnapshot) _callbacks.onSnapshot(*_lastSnapshot);
}

QCoro::Task<> MoonrakerClient::_probeHistory() {
  _historyProbeInFlight = true;
  QPointer<MoonrakerClient> self(this);
  QString failure;
  bool failed = false;
  std::optional<double> endTime;
  QString rawEnd = QStringLiteral("?");
  try {
    const MoonrakerQuery query = {{QStringLiteral("limit"), QStringLiteral("1")},
                                  {QStringLiteral("order"), QStringLiteral("desc")}};
    const std::optional<Json> result =
        co_await _transport().getResult(QStringLiteral("/server/history/list"), query, _timings.request);
    if (!self) co_return;
    if (result && result->is_object()) {
      if (auto jobs = result->find("jobs"); jobs != result->end() && jobs->is_array() && !jobs->empty()) {
        const Json& newest = jobs->front();
        if (newest.is_object()) {
          if (auto end = newest.find("end_time"); end != newest.end()) {
            rawEnd = jobvalue::text(*end);
            if (end->is_number()) endTime = end->get<double>();
          }
        }
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    failure = errorText(e);
  }
  if (!self) co_return;
  if (failed) {
    _awaitingOperator = false;
    appLog().debug(QStringLiteral("Moonraker %1 history unavailable: %2").arg(_label(), failure));
  } else {
    _awaitingOperator = isEndRecent(endTime, _clock->now(), _timings.recentEnd);
    const QString state = _lastSnapshot ? _lastSnapshot->printState : QStringLiteral("null");
    appLog().info(QStringLiteral("Moonraker %1 unwitnessed %2 treated as %3 (end_time=%4)")
                      .arg(_label(), state,
                           *_awaitingOperator ? QStringLiteral("awaiting operator") : QStringLiteral("stale"), rawEnd));
  }
  _historyProbeInFlight = false;
  _emitSnapshot();
}

std::optional<MoonrakerSnapshot> MoonrakerClient::effectiveSnapshot() const {
  if (!_lastSnapshot) return std::nullopt;
  if (!isFinishedState(_lastSnapshot->printState)) return _lastSnapshot;
  if (_completionAcknowledged || (!_sawActive && _awaitingOperator != true)) {
    return _lastSnapshot->withPrintState(QStringLiteral("standby"));
  }
  return _lastSnapshot;
}

QCoro::Task<> MoonrakerClient::_readKlippyState() {
  QPointer<MoonrakerClient> self(this);
  std::optional<Json> info;
  try {
    info = co_await _transport().getResult(QStringLiteral("/server/info"), {}, _timings.request);
  } catch (const std::exception&) {
    co_return;
  }
  if (!self || !info || !info->is_object()) co_return;
  QString klippy = QStringLiteral("disconnected");
  if (auto connected = info->find("klippy_connected");
      connected != info->end() && connected->is_boolean() && connected->get<bool>()) {
    klippy = json::memberText(*info, "klippy_state").value_or(QStringLiteral("startup"));
  }
  // The status query failed, not the job: the last print state stands and only the
  // Klipper state is new, so a running job is not taken for ended.
  MoonrakerSnapshot snapshot = _lastSnapshot.value_or(MoonrakerSnapshot{});
  snapshot.klippyState = klippy;
  _lastSnapshot = snapshot;
  _emitSnapshot();
}

QCoro::Task<> MoonrakerClient::_readFirmware() {
  QPointer<MoonrakerClient> self(this);
  std::optional<Json> info;
  try {
    info = co_await _transport().getResult(QStringLiteral("/printer/info"), {}, _timings.request);
  } catch (const std::exception&) {
    co_return;
  }
  if (!self || !info || !info->is_object()) co_return;
  const QString version = json::memberText(*info, "software_version").value_or(QString());
  if (version.isEmpty() || version == _softwareVersion) co_return;
  _softwareVersion = version;
  if (_callbacks.onFirmware) _callbacks.onFirmware(version);
}

void MoonrakerClient::_updateReachable() {
  const bool reachable = isLanConnected();
  if (reachable == _lastReachable) return;
  _lastReachable = reachable;
  if (!reachable) {
    appLog().warn(QStringLiteral("Moonraker %1 offline — no answer for %2s")
                      .arg(_label())
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(_timings.reachableWindow).count()));
  }
  if (_callbacks.onReachableChanged) _callbacks.onReachableChanged(reachable);
}

// ---- commands, uploads, camera ----

QCoro::Task<> MoonrakerClient::runGcode(QString script) {
  const MoonrakerQuery query = {{QStringLiteral("script"), script.trimmed()}};
  co_await _transport().postResult(QStringLiteral("/printer/gcode/script"), _timings.gcode, query);
}

QCoro::Task<> MoonrakerClient::_command(QString path) {
  QPointer<MoonrakerClient> self(this);
  co_await _transport().postResult(path, _timings.printCommand);
  ensureAlive(self);
  requestStateRefresh();
}

QCoro::Task<> MoonrakerClient::pause() { co_await _command(QStringLiteral("/printer/print/pause")); }
QCoro::Task<> MoonrakerClient::resume() { co_await _command(QStringLiteral("/printer/print/resume")); }
QCoro::Task<> MoonrakerClient::cancel() { co_await _command(QStringLiteral("/printer/print/cancel")); }

QCoro::Task<bool> MoonrakerClient::resetFinishedJob() {
  if (!_lastSnapshot) co_return false;
  const QString& state = _lastSnapshot->printState;
  if (state != QLatin1String("complete") && state != QLatin1String("cancelled") && state != QLatin1String("error")) {
    co_return false;
  }
  QPointer<MoonrakerClient> self(this);
  QString failure;
  try {
    co_await runGcode(QStringLiteral("SDCARD_RESET_FILE"));
    ensureAlive(self);
    requestStateRefresh();
    co_return true;
  } catch (const OwnerGone&) {
    throw;
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  ensureAlive(self);
  appLog().warn(QStringLiteral("Moonraker %1 SDCARD_RESET_FILE failed: %2").arg(_label(), failure));
  co_return false;
}

QCoro::Task<> MoonrakerClient::uploadAndPrint(QString localFile, QString remoteName, QMap<int, int> toolToTray) {
  QPointer<MoonrakerClient> self(this);
  if (_isU1) {
    co_await _upload(localFile, false, remoteName);
    ensureAlive(self);
    const Json metadata = co_await _fileMetadata(remoteName);
    ensureAlive(self);
    const QString script = SnapmakerU1::startScript(remoteName, metadata, toolToTray);
    appLog().cloudPrint(QStringLiteral("Moonraker %1 %2").arg(_label(), script));
    co_await runGcode(script);
    ensureAlive(self);
  } else {
    co_await _upload(localFile, true, remoteName);
    ensureAlive(self);
  }
  _completionAcknowledged = false;
  requestStateRefresh();
}

QCoro::Task<std::optional<bool>> MoonrakerClient::_upload(QString localFile, bool print, QString remoteName) {
  auto file = std::make_unique<QFile>(localFile);
  if (!file->open(QIODevice::ReadOnly)) {
    throw BridgeException(QStringLiteral("Cannot read %1: %2").arg(localFile, file->errorString()));
  }
  const QByteArray boundary = "----VentrixBridge" + QUuid::createUuid().toByteArray(QUuid::Id128);
  auto form = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
  form->setBoundary(boundary);
  const auto field = [&form](const QByteArray& name, const QByteArray& value) {
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"" + name + "\"");
    part.setBody(value);
    form->append(part);
  };
  field("root", "gcodes");
  field("print", print ? "true" : "false");
  QHttpPart filePart;
  filePart.setRawHeader("Content-Disposition",
                        "form-data; name=\"file\"; filename=\"" + headerParameter(remoteName) + "\"");
  filePart.setRawHeader("Content-Type", "application/octet-stream");
  // Streamed from disk with its length: job files can be far larger than memory should hold.
  filePart.setBodyDevice(file.get());
  file.release()->setParent(form.get());
  form->append(filePart);

  MoonrakerRequest request;
  request.method = "POST";
  request.request = QNetworkRequest(_transport().uri(QStringLiteral("/server/files/upload")));
  request.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
  request.form = std::move(form);

  QPointer<MoonrakerClient> self(this);
  const MoonrakerResponse response = co_await _transport().send(std::move(request), _timings.upload);
  ensureAlive(self);
  const std::optional<Json> result =
      MoonrakerHttp::unwrapBody(response.status, response.body, QStringLiteral("Moonraker ") + _label());
  std::optional<bool> started;
  QString flag = QStringLiteral("null");
  if (result && result->is_object()) {
    if (auto it = result->find("print_started"); it != result->end() && !it->is_null()) {
      flag = jobvalue::text(*it);
      if (it->is_boolean()) started = it->get<bool>();
    }
  }
  appLog().cloudPrint(QStringLiteral("Moonraker %1 upload of %2 → HTTP %3 print_started=%4")
                          .arg(_label(), remoteName, QString::number(response.status), flag));
  if (print && started == false) {
    throw StateError(QStringLiteral("The printer accepted %1 but did not start it — it may be busy or Klipper is not "
                                    "ready.")
                         .arg(remoteName));
  }
  co_return started;
}

QCoro::Task<Json> MoonrakerClient::_fileMetadata(QString remoteName) {
  QPointer<MoonrakerClient> self(this);
  QString failure;
  try {
    const MoonrakerQuery query = {{QStringLiteral("filename"), remoteName}};
    const std::optional<Json> result =
        co_await _transport().getResult(QStringLiteral("/server/files/metadata"), query, _timings.request);
    ensureAlive(self);
    co_return result && result->is_object() ? *result : Json::object();
  } catch (const OwnerGone&) {
    throw;
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  ensureAlive(self);
  appLog().warn(QStringLiteral("Moonraker %1 no metadata for %2: %3").arg(_label(), remoteName, failure));
  co_return Json::object();
}

QUrl MoonrakerClient::resolveWebcamUrl(const QString& host, const QString& snapshotUrl) {
  const QUrl reference(snapshotUrl);
  if (!reference.scheme().isEmpty()) return reference;
  QUrl base;
  base.setScheme(QStringLiteral("http"));
  base.setHost(host);
  base.setPath(QStringLiteral("/"));
  return base.resolved(reference);
}

QCoro::Task<> MoonrakerClient::_resolveWebcam() {
  if (_webcamResolved) co_return;
  QPointer<MoonrakerClient> self(this);
  const QString host = _host;
  std::optional<QUrl> found;
  try {
    const std::optional<Json> result =
        co_await _transport().getResult(QStringLiteral("/server/webcams/list"), {}, _timings.request);
    if (!self) co_return;
    if (result && result->is_object()) {
      if (auto list = result->find("webcams"); list != result->end() && list->is_array()) {
        for (const Json& cam : *list) {
          if (!cam.is_object()) continue;
          if (auto enabled = cam.find("enabled"); enabled != cam.end() && *enabled == false) continue;
          const QString snapshot = json::memberText(cam, "snapshot_url").value_or(QString()).trimmed();
          if (snapshot.isEmpty()) continue;
          const QUrl url = resolveWebcamUrl(host, snapshot);
          const QString scheme = url.scheme().toLower();
          // A printer-given address is fetched over HTTP only (never file: or data:).
          if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) continue;
          found = url;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    if (!self) co_return;
  }
  if (!found) {
    QUrl fallback;
    fallback.setScheme(QStringLiteral("http"));
    fallback.setHost(host);
    fallback.setPath(QStringLiteral("/webcam/"));
    fallback.setQuery(QStringLiteral("action=snapshot"));
    const std::optional<QByteArray> frame = co_await _fetchJpeg(fallback, _timings.frame);
    if (!self) co_return;
    if (frame) found = fallback;
  }
  _webcamUrl = found;
  _webcamResolved = true;
  appLog().info(QStringLiteral("Moonraker %1 camera: %2")
                    .arg(_label(), found ? found->toString() : QStringLiteral("none")));
}

QCoro::Task<std::optional<QByteArray>> MoonrakerClient::_fetchJpeg(QUrl url, std::chrono::milliseconds timeout) {
  QNetworkRequest request(url);
  request.setRawHeader("Connection", "close");
  try {
    const MoonrakerResponse response = co_await MoonrakerHttp::fetch(request, timeout, answer_limit::cameraFrame);
    if (response.status == 200 && response.body.size() > 2 && static_cast<unsigned char>(response.body[0]) == 0xFF &&
        static_cast<unsigned char>(response.body[1]) == 0xD8) {
      co_return response.body;
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

QCoro::Task<> MoonrakerClient::webcamReady() {
  if (_webcamResolved) co_return;
  if (!_webcamLookup.valid() || _webcamLookup.isFinished()) _webcamLookup = SharedTask<void>(_resolveWebcam());
  // A copy: the client may be freed while this waits.
  const SharedTask<void> lookup = _webcamLookup;
  co_await lookup.wait();
}

QCoro::Task<std::optional<QByteArray>> MoonrakerClient::captureFrame() {
  QPointer<MoonrakerClient> self(this);
  if (!_webcamResolved) {
    co_await webcamReady();
    if (!self) co_return std::nullopt;
  }
  if (!_webcamUrl) co_return std::nullopt;
  co_return co_await _fetchJpeg(*_webcamUrl, _timings.frame);
}
