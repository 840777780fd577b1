#include "printers/prusa/prusalink_client.h"

#include <QFileInfo>
#include <cmath>

#include "core/logger.h"
#include "printers/print_job_values.h"
#include "printers/prusa/prusa_halcy_make.h"

namespace {

const QString storagePath = QStringLiteral("/api/v1/files/usb/");
const QString bedcleanFile = QStringLiteral("halcy_bedclean.gcode");
const QString dash = QStringLiteral("—");

// The three scripts that ask a printer to leave its finished screen, in the order tried.
const char* const bedcleanScripts[] = {
    "M1200 ; Halcy bridge set ready\n",
    "G4 P1000\nM1200 ; Halcy bridge set ready\n",
    "M72 S1 ; Halcy bridge set ready\n",
};

// The job actions that may clear the finished screen, in the order tried.
const char* const jobActions[] = {"continue", "cancel"};

std::optional<QString> textOf(const Json& object, const char* key) {
  const Json* value = jobvalue::present(object, key);
  if (!value) return std::nullopt;
  return jobvalue::text(*value);
}

// A real read through the value's text form: 215 and "215" both give 215.0.
std::optional<double> realOf(const Json& object, const char* key) {
  const Json* value = jobvalue::present(object, key);
  if (!value || value->is_boolean() || value->is_object() || value->is_array()) return std::nullopt;
  const std::optional<double> parsed = jobvalue::parseDecimal(jobvalue::text(*value));
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return parsed;
}

// An integer read through the text form: 12.5 and 12.0 give none.
std::optional<qint64> intOf(const Json& object, const char* key) {
  const Json* value = jobvalue::present(object, key);
  if (!value) return std::nullopt;
  return jobvalue::intOf(*value);
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

QString orDash(const std::optional<QString>& text) { return text ? *text : dash; }

}  // namespace

PrusaLinkClient::PrusaLinkClient(PrusaLinkCredentials credentials, QString host, PrusaLinkClientCallbacks callbacks,
                                 Timings timings, QObject* parent)
    : QObject(parent),
      _host(std::move(host)),
      _credentials(std::move(credentials)),
      _callbacks(std::move(callbacks)),
      _timings(timings) {}

PrusaLinkClient::~PrusaLinkClient() = default;

QString PrusaLinkClient::logTag() const {
  if (_callbacks.logLabel) {
    if (const std::optional<QString> label = _callbacks.logLabel(); label && !label->isEmpty()) return *label;
  }
  if (_info) return _info->serial;
  return _host;
}

QString PrusaLinkClient::_uploadLabel() const {
  if (_callbacks.logLabel) {
    if (const std::optional<QString> label = _callbacks.logLabel(); label && !label->isEmpty()) return *label;
  }
  return _host;
}

// ---------------------------------------------------------------------------------------
// Mode and request layer

QCoro::Task<PrusaAuthMode> PrusaLinkClient::_resolveMode() {
  co_return co_await PrusaLinkAuth::resolve(_host, _credentials.secret, _credentials.username,
                                            _timings.requestTimeout);
}

QCoro::Task<> PrusaLinkClient::_ensureAuth() {
  if (_credentials.mode) co_return;
  QPointer<PrusaLinkClient> self(this);
  // Operations that meet here share one resolution.
  if (!_resolving.valid() || _resolving.isFinished()) _resolving = SharedTask<PrusaAuthMode>(_resolveMode());
  const SharedTask<PrusaAuthMode> resolving = _resolving;
  const PrusaAuthMode mode = co_await resolving.wait();
  ensureAlive(self);
  if (_credentials.mode) co_return;  // another waiter got here first
  _credentials = _credentials.copyWith(mode);
  _dropHttp();
  if (_callbacks.onAuthModeResolved) {
    try {
      co_await _callbacks.onAuthModeResolved(mode);
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
    ensureAlive(self);
  }
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkClient::_authorizedGet(QString path) {
  QPointer<PrusaLinkClient> self(this);
  co_await _ensureAuth();
  ensureAlive(self);
  PrusaLinkHttpResponse answer = co_await _ensureHttp().get(path, _timings.requestTimeout);
  ensureAlive(self);
  co_return answer;
}

PrusaLinkHttp& PrusaLinkClient::_ensureHttp() {
  if (!_credentials.mode) throw StateError(QStringLiteral("PrusaLink auth mode not resolved for ") + logTag());
  if (!_http) _http = std::make_unique<PrusaLinkHttp>(_host, _credentials);
  return *_http;
}

void PrusaLinkClient::_dropHttp() {
  if (_http) _http->close();
  _http.reset();
}

// ---------------------------------------------------------------------------------------
// Identity

QCoro::Task<PrusaLinkInfo> PrusaLinkClient::fetchInfo() {
  QPointer<PrusaLinkClient> self(this);
  const PrusaLinkHttpResponse answer = co_await _authorizedGet(QStringLiteral("/api/v1/info"));
  ensureAlive(self);
  if (answer.status == 401 || answer.status == 403) {
    throw StateError(QStringLiteral("PrusaLink rejected the credential (HTTP %1)").arg(answer.status));
  }
  if (answer.status != 200) throw StateError(QStringLiteral("PrusaLink info failed (HTTP %1)").arg(answer.status));
  const Json infoDoc = PrusaLinkAuth::parseObject(answer.body, QStringLiteral("PrusaLink ") + logTag());

  Json version;
  try {
    const PrusaLinkHttpResponse v = co_await _ensureHttp().get(QStringLiteral("/api/version"), _timings.requestTimeout);
    if (v.status == 200) {
      if (std::optional<Json> doc = json::tryParse(v.body.toUtf8(), QStringLiteral("PrusaLink ") + logTag());
          doc && doc->is_object()) {
        version = *doc;
      }
    }
  } catch (const std::exception&) {
    // The identity then comes from the info document alone.
  }
  ensureAlive(self);

  PrusaLinkInfo info;
  info.serial = textOf(infoDoc, "serial").value_or(QString());
  info.hostName = textOf(infoDoc, "hostname");
  info.printerType = PrusaHalcyMake::resolveLanModel(infoDoc, version);
  if (!info.printerType) info.printerType = textOf(infoDoc, "printer_type");
  info.firmware = textOf(version, "firmware");
  if (!info.firmware) info.firmware = textOf(infoDoc, "firmware");
  _info = info;
  if (info.serial.trimmed().isEmpty()) throw StateError(QStringLiteral("PrusaLink info did not include a serial number"));
  co_return info;
}

// ---------------------------------------------------------------------------------------
// Polling

QCoro::Task<> PrusaLinkClient::startPolling() {
  QPointer<PrusaLinkClient> self(this);
  co_await pollOnce();
  ensureAlive(self);
  if (_pollTimer) _pollTimer->deleteLater();
  _pollTimer = new QTimer(this);
  connect(_pollTimer, &QTimer::timeout, this, &PrusaLinkClient::_onTick);
  _pollTimer->start(_timings.pollInterval);
}

void PrusaLinkClient::_onTick() {
  // A poll still running makes this tick redundant.
  if (_polling.valid() && !_polling.isFinished()) return;
  runDetached(pollOnce());
}

QCoro::Task<> PrusaLinkClient::pollOnce() {
  QPointer<PrusaLinkClient> self(this);
  while (_polling.valid() && !_polling.isFinished()) {
    const SharedTask<void> running = _polling;
    co_await running.wait();
    ensureAlive(self);
  }
  _polling = SharedTask<void>(_poll());
  const SharedTask<void> mine = _polling;
  co_await mine.wait();
}

QCoro::Task<> PrusaLinkClient::_poll() {
  if (_pollingPaused) co_return;
  QPointer<PrusaLinkClient> self(this);
  const quint64 generation = _generation;
  std::optional<QString> failure;
  try {
    const PrusaLinkHttpResponse answer = co_await _authorizedGet(QStringLiteral("/api/v1/status"));
    ensureAlive(self);
    if (generation != _generation) co_return;
    if (answer.status != 200) {
      _recordFailure(QStringLiteral("PrusaLink status HTTP %1 for %2").arg(answer.status).arg(logTag()));
      co_return;
    }
    const Json status = PrusaLinkAuth::parseObject(answer.body, QStringLiteral("PrusaLink ") + logTag());
    if (statusJsonHasCamera(status)) _cameraReported = true;

    Json printer = Json();
    Json job = Json();
    if (const Json* p = jobvalue::present(status, "printer")) {
      if (!p->is_object()) throw PrusaLinkFormatError(QStringLiteral("status \"printer\" is not an object"));
      printer = *p;
    }
    if (const Json* j = jobvalue::present(status, "job")) {
      if (!j->is_object()) throw PrusaLinkFormatError(QStringLiteral("status \"job\" is not an object"));
      job = *j;
    }
    if (!_hasTemperatureData(printer)) {
      const std::optional<Json> legacy = co_await _fetchLegacyPrinterState();
      ensureAlive(self);
      if (generation != _generation) co_return;
      if (legacy) {
        Json merged = printer.is_object() ? printer : Json::object();
        for (const auto& [key, value] : legacy->items()) merged[key] = value;
        printer = merged;
      }
    }

    PrusaPrinterSnapshot snapshot;
    snapshot.printerState = _resolveStateText(printer);
    const bool finished = snapshot.printerState.toUpper() == QLatin1String("FINISHED");
    snapshot.nozzleTemp = realOf(printer, "temp_nozzle");
    snapshot.nozzleTarget = realOf(printer, "target_nozzle");
    snapshot.bedTemp = realOf(printer, "temp_bed");
    snapshot.bedTarget = realOf(printer, "target_bed");
    const std::optional<double> progress = realOf(job, "progress");
    const std::optional<qint64> printSeconds = intOf(job, "time_printing");
    const std::optional<qint64> jobId = intOf(job, "id");
    snapshot.progress = progress ? progress : (finished ? _rememberedProgress : std::nullopt);
    snapshot.timeRemaining = intOf(job, "time_remaining");
    snapshot.printSeconds = printSeconds ? printSeconds : (finished ? _rememberedPrintSeconds : std::nullopt);
    snapshot.jobId = jobId ? jobId : (finished ? _rememberedJobId : std::nullopt);
    snapshot.jobState = textOf(job, "state");
    snapshot.statusMessage = _statusPrinterMessage(printer);

    _lastSnapshot = snapshot;
    if (printSeconds) _rememberedPrintSeconds = printSeconds;
    if (progress) _rememberedProgress = progress;
    if (jobId) _rememberedJobId = jobId;
    if (job.is_null() && !finished) _forgetFinishedJob();

    _currentJobId = snapshot.jobId;
    _hasPolled = true;
    if (_failureCount > 0) {
      appLog().info(QStringLiteral("PrusaLink %1 answers again after %2 failed polls").arg(logTag()).arg(_failureCount));
    }
    _failureCount = 0;
    _setLanConnected(true);
    ensureAlive(self);
    _pollCount += 1;
    if (_bedCleanAcknowledged && !_isFinished(snapshot)) _bedCleanAcknowledged = false;
    _logPrusaStatus(_pollCount == 1 || _pollCount % statusLineEvery == 0, job, printer, snapshot);
    if (_callbacks.onSnapshot) _callbacks.onSnapshot(*_lastSnapshot);
  } catch (const OwnerGone&) {
    throw;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure) {
    ensureAlive(self);
    if (generation == _generation) _recordFailure(QStringLiteral("Prusa poll error for ") + logTag() + QStringLiteral(": ") + *failure);
  }
}

QCoro::Task<std::optional<Json>> PrusaLinkClient::_fetchLegacyPrinterState() {
  try {
    const PrusaLinkHttpResponse answer =
        co_await _ensureHttp().get(QStringLiteral("/api/printer"), _timings.requestTimeout);
    if (answer.status != 200) co_return std::nullopt;
    const std::optional<Json> doc = json::tryParse(answer.body.toUtf8(), QStringLiteral("PrusaLink ") + logTag());
    if (!doc || !doc->is_object()) co_return std::nullopt;
    co_return _legacyPrinterFields(*doc);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Json PrusaLinkClient::_legacyPrinterFields(const Json& doc) {
  const Json* telemetry = jobvalue::present(doc, "telemetry");
  const Json* temperature = jobvalue::present(doc, "temperature");
  const Json* tool0 = temperature ? jobvalue::present(*temperature, "tool0") : nullptr;
  const Json* bed = temperature ? jobvalue::present(*temperature, "bed") : nullptr;
  const Json* state = jobvalue::present(doc, "state");
  const Json* flags = state ? jobvalue::present(*state, "flags") : nullptr;
  const Json empty = Json::object();
  const auto real = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };

  Json fields = Json::object();
  if (flags && flags->is_object() && flags->contains("link_state")) fields["state"] = flags->at("link_state");
  std::optional<double> nozzle = realOf(tool0 ? *tool0 : empty, "actual");
  if (!nozzle) nozzle = realOf(telemetry ? *telemetry : empty, "temp-nozzle");
  std::optional<double> bedTemp = realOf(bed ? *bed : empty, "actual");
  if (!bedTemp) bedTemp = realOf(telemetry ? *telemetry : empty, "temp-bed");
  fields["temp_nozzle"] = real(nozzle);
  fields["target_nozzle"] = real(realOf(tool0 ? *tool0 : empty, "target"));
  fields["temp_bed"] = real(bedTemp);
  fields["target_bed"] = real(realOf(bed ? *bed : empty, "target"));
  return fields;
}

bool PrusaLinkClient::_hasTemperatureData(const Json& printer) {
  return printer.is_object() && (printer.contains("temp_nozzle") || printer.contains("temp_bed"));
}

QString PrusaLinkClient::_resolveStateText(const Json& printer) {
  const std::optional<QString> state = textOf(printer, "state");
  return state && !state->isEmpty() ? *state : QStringLiteral("IDLE");
}

std::optional<QString> PrusaLinkClient::_statusPrinterMessage(const Json& printer) {
  const Json* status = jobvalue::present(printer, "status_printer");
  if (!status || !status->is_object()) return std::nullopt;
  return textOf(*status, "message");
}

void PrusaLinkClient::_recordFailure(const QString& text) {
  _failureCount += 1;
  // The first failed poll in a row is told; the ones after it go to the debug log
  // only, and losing the printer is told once more.
  if (_failureCount == 1) {
    appLog().warn(text);
  } else {
    appLog().debug(text);
  }
  if (_failureCount < lanLostAfterFailures) return;
  if (_lanConnected) {
    appLog().warn(QStringLiteral("PrusaLink %1 offline — %2 polls in a row failed").arg(logTag()).arg(_failureCount));
  }
  _setLanConnected(false);
}

void PrusaLinkClient::_setLanConnected(bool connected) {
  if (connected == _lanConnected) return;
  _lanConnected = connected;
  QPointer<PrusaLinkClient> self(this);
  if (_callbacks.onConnectionChanged) _callbacks.onConnectionChanged(connected);
  if (self && !connected && _lastSnapshot && _callbacks.onSnapshot) _callbacks.onSnapshot(*_lastSnapshot);
}

void PrusaLinkClient::_forgetFinishedJob() {
  _rememberedPrintSeconds.reset();
  _rememberedProgress.reset();
  _rememberedJobId.reset();
}

bool PrusaLinkClient::_isFinished(const std::optional<PrusaPrinterSnapshot>& snapshot) {
  if (!snapshot) return false;
  return snapshot->printerState.toUpper() == QLatin1String("FINISHED") ||
         snapshot->jobState.value_or(QString()).toUpper() == QLatin1String("FINISHED");
}

PrusaPrinterSnapshot PrusaLinkClient::_halcySnapshot(const PrusaPrinterSnapshot& snapshot) const {
  if (!_bedCleanAcknowledged || !_isFinished(snapshot)) return snapshot;
  PrusaPrinterSnapshot idle = snapshot;
  idle.printerState = QStringLiteral("IDLE");
  return idle;
}

std::optional<PrusaPrinterSnapshot> PrusaLinkClient::effectiveSnapshot() const {
  if (!_lastSnapshot) return std::nullopt;
  return _halcySnapshot(*_lastSnapshot);
}

void PrusaLinkClient::_logPrusaStatus(bool forced, const Json& job, const Json& printer,
                                      const PrusaPrinterSnapshot& snapshot) {
  const QString tag = logTag();
  const CloudStatus code = PrusaStatusMapper::statusCode(_halcySnapshot(snapshot));
  const QString label = PrusaStatusMapper::label(code);
  const std::optional<QString> jobId = snapshot.jobId ? std::optional(QString::number(*snapshot.jobId)) : std::nullopt;
  const std::optional<QString> progress =
      snapshot.progress ? std::optional(oneDecimal(*snapshot.progress)) : std::nullopt;
  const QString signature = QStringList{snapshot.printerState, snapshot.jobState.value_or(QString()),
                                        jobId.value_or(QString()), progress.value_or(QString()),
                                        snapshot.statusMessage.value_or(QString()), QString::number(wireCode(code))}
                                .join(u'|');
  if (!forced && _lastStatusLine == signature) return;
  _lastStatusLine = signature;
  QString line = tag + QStringLiteral(" Prusa LAN") + (forced && _pollCount > 1 ? QStringLiteral(" (snapshot)") : QString()) +
                 QStringLiteral(": printer.state=") + snapshot.printerState + QStringLiteral(" job.state=") +
                 orDash(snapshot.jobState) + QStringLiteral(" job.id=") + orDash(jobId) +
                 QStringLiteral(" progress=") + (progress ? *progress + u'%' : dash) +
                 QStringLiteral(" status_printer=") + orDash(snapshot.statusMessage) +
                 QStringLiteral(" → Halcy code=") + QString::number(wireCode(code)) + QStringLiteral(" (") + label + u')';
  if (_bedCleanAcknowledged && _isFinished(snapshot)) line += QStringLiteral(" [cloud idle after bedclean]");
  appLog().event(line);
  appLog().debug(tag + QStringLiteral(" Prusa /api/v1/status: printer=") + jobvalue::text(printer) +
                 QStringLiteral(" job=") + jobvalue::text(job));
}

bool PrusaLinkClient::statusJsonHasCamera(const Json& status) {
  const Json* camera = jobvalue::present(status, "camera");
  if (!camera || !camera->is_object()) return false;
  const std::optional<QString> id = textOf(*camera, "id");
  return id && !id->trimmed().isEmpty();
}

QCoro::Task<bool> PrusaLinkClient::probeCameraAvailable() {
  QPointer<PrusaLinkClient> self(this);
  const QString tag = logTag();
  if (_cameraReported) {
    appLog().info(tag + QStringLiteral(": PrusaLink camera present (Halcy hello camOff=0)"));
    co_return true;
  }
  try {
    const PrusaLinkHttpResponse answer = co_await _authorizedGet(QStringLiteral("/api/v1/cameras"));
    ensureAlive(self);
    if (answer.status == 200) {
      const std::optional<Json> doc = json::tryParse(answer.body.toUtf8(), QStringLiteral("PrusaLink ") + tag);
      if (doc && doc->is_array() && !doc->empty()) {
        _cameraReported = true;
        appLog().info(tag + QStringLiteral(": PrusaLink camera detected (%1) (Halcy hello camOff=0)").arg(doc->size()));
        co_return true;
      }
    }
  } catch (const OwnerGone&) {
    throw;
  } catch (const std::exception& e) {
    appLog().debug(tag + QStringLiteral(": /api/v1/cameras probe: ") + QString::fromUtf8(e.what()));
  }
  ensureAlive(self);
  _cameraReported = false;
  appLog().info(tag + QStringLiteral(": no PrusaLink camera (Halcy hello camOff=1)"));
  co_return false;
}

void PrusaLinkClient::markBedCleanAcknowledged() {
  _forgetFinishedJob();
  _bedCleanAcknowledged = true;
  _lastStatusLine.reset();
}

CloudStatusFigures PrusaLinkClient::cloudStatusFigures(const GcodeInfo& gcode,
                                                       const std::optional<QString>& cloudJobId) const {
  return _mapper.figures(_halcySnapshot(_lastSnapshot.value_or(PrusaPrinterSnapshot{})), cloudJobId, gcode);
}

void PrusaLinkClient::disconnect() {
  _generation += 1;
  if (_pollTimer) {
    _pollTimer->stop();
    _pollTimer->deleteLater();
    _pollTimer = nullptr;
  }
  _dropHttp();
  _pollCount = 0;
  _lastStatusLine.reset();
  _bedCleanAcknowledged = false;
  _setLanConnected(false);
}

// ---------------------------------------------------------------------------------------
// Job and file operations

QCoro::Task<PrusaLinkClient::JobLookup> PrusaLinkClient::_lookupJobId(bool refresh) {
  QPointer<PrusaLinkClient> self(this);
  if (!refresh) {
    if (_currentJobId) co_return JobLookup{_currentJobId, std::nullopt};
    co_await pollOnce();
    ensureAlive(self);
    if (_currentJobId) co_return JobLookup{_currentJobId, std::nullopt};
  }
  std::optional<QString> failure;
  try {
    const PrusaLinkHttpResponse answer = co_await _authorizedGet(QStringLiteral("/api/v1/job"));
    ensureAlive(self);
    if (answer.status == 200) {
      if (const std::optional<Json> doc = json::tryParse(answer.body.toUtf8(), QStringLiteral("PrusaLink ") + logTag());
          doc && doc->is_object()) {
        if (const std::optional<qint64> id = intOf(*doc, "id")) {
          _currentJobId = id;
          co_return JobLookup{id, std::nullopt};
        }
      }
    }
  } catch (const OwnerGone&) {
    throw;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  ensureAlive(self);
  if (failure) appLog().warn(QStringLiteral("PrusaLink job lookup failed for ") + logTag() + QStringLiteral(": ") + *failure);
  co_return JobLookup{_currentJobId, failure};
}

QCoro::Task<std::optional<qint64>> PrusaLinkClient::resolveJobId(bool refresh) {
  const JobLookup lookup = co_await _lookupJobId(refresh);
  co_return lookup.id;
}

QCoro::Task<std::optional<qint64>> PrusaLinkClient::requireJobId(bool refresh) {
  const JobLookup lookup = co_await _lookupJobId(refresh);
  if (!lookup.id && lookup.failure) throw StateError(QStringLiteral("PrusaLink job lookup failed: ") + *lookup.failure);
  co_return lookup.id;
}

QCoro::Task<> PrusaLinkClient::_request(QByteArray method, QString path, QString label) {
  QPointer<PrusaLinkClient> self(this);
  co_await _ensureAuth();
  ensureAlive(self);
  const PrusaLinkHttpResponse answer = co_await _ensureHttp().send(method, path);
  if (answer.status < 200 || answer.status > 299) {
    throw StateError(QStringLiteral("PrusaLink %1 failed (HTTP %2)").arg(label).arg(answer.status));
  }
}

QCoro::Task<> PrusaLinkClient::pauseJob(qint64 jobId) {
  return _request("PUT", QStringLiteral("/api/v1/job/%1/pause").arg(jobId), QStringLiteral("pause job %1").arg(jobId));
}

QCoro::Task<> PrusaLinkClient::resumeJob(qint64 jobId) {
  return _request("PUT", QStringLiteral("/api/v1/job/%1/resume").arg(jobId), QStringLiteral("resume job %1").arg(jobId));
}

QCoro::Task<> PrusaLinkClient::continueJob(qint64 jobId) {
  return _request("PUT", QStringLiteral("/api/v1/job/%1/continue").arg(jobId),
                  QStringLiteral("continue job %1").arg(jobId));
}

QCoro::Task<> PrusaLinkClient::cancelJob(qint64 jobId) {
  return _request("DELETE", QStringLiteral("/api/v1/job/%1").arg(jobId), QStringLiteral("cancel job %1").arg(jobId));
}

QCoro::Task<> PrusaLinkClient::stop() {
  QPointer<PrusaLinkClient> self(this);
  const std::optional<qint64> id = co_await requireJobId(true);
  ensureAlive(self);
  if (id) co_await cancelJob(*id);
}

QCoro::Task<> PrusaLinkClient::uploadGcodeCommands(QString gcode, bool printAfterUpload, QString remotePath) {
  PrusaLinkHeaders headers;
  headers.append({QByteArray("Content-Type"), QByteArray("text/x.gcode")});
  headers.append({QByteArray("Print-After-Upload"), QByteArray(printAfterUpload ? "?1" : "?0")});
  headers.append({QByteArray("Overwrite"), QByteArray("?1")});
  const PrusaLinkHttpResponse answer =
      co_await _ensureHttp().put(storagePath + remotePath, gcode.toUtf8(), headers, _timings.requestTimeout);
  if (answer.status < 200 || answer.status > 299) {
    throw StateError(QStringLiteral("PrusaLink gcode upload failed (HTTP %1)").arg(answer.status));
  }
}

QCoro::Task<PrusaLinkHttpResponse> PrusaLinkClient::_putPrintFile(QString contentType, QString localFile,
                                                                  QString fileName, qint64 size) {
  return _ensureHttp().putFile(storagePath + fileName, localFile,
                               {{"Content-Type", contentType.toUtf8()},
                                {"Content-Length", QByteArray::number(size)},
                                {"Print-After-Upload", "?1"},
                                {"Overwrite", "?1"}},
                               _timings.uploadTimeout);
}

QCoro::Task<> PrusaLinkClient::_deleteRemoteFile(QString fileName) {
  try {
    co_await _ensureHttp().send("DELETE", storagePath + fileName);
  } catch (const std::exception& e) {
    appLog().warn(QStringLiteral("PrusaLink delete of ") + fileName + QStringLiteral(" failed: ") +
                  QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> PrusaLinkClient::_sendPrintFile(QString contentType, QString localFile, QString fileName, qint64 size) {
  QPointer<PrusaLinkClient> self(this);
  const QString label = _uploadLabel();
  PrusaLinkHttpResponse answer = co_await _putPrintFile(contentType, localFile, fileName, size);
  ensureAlive(self);
  if (answer.status == 500) {
    appLog().cloudPrint(label + QStringLiteral(": upload rejected (HTTP 500) — deleting any existing ") + fileName +
                        QStringLiteral(" and retrying"));
    co_await _deleteRemoteFile(fileName);
    ensureAlive(self);
    answer = co_await _putPrintFile(contentType, localFile, fileName, size);
    ensureAlive(self);
  }
  if (answer.status >= 200 && answer.status <= 299) {
    appLog().cloudPrint(label + QStringLiteral(": upload accepted by PrusaLink"));
    co_return;
  }
  QString message = QStringLiteral("PrusaLink upload failed (HTTP %1)").arg(answer.status);
  if (const QString body = answer.body.trimmed(); !body.isEmpty()) message += QStringLiteral(" — ") + body;
  throw StateError(message);
}

QCoro::Task<> PrusaLinkClient::uploadAndPrint(QString contentType, QString localFile, QString fileName) {
  QPointer<PrusaLinkClient> self(this);
  const QFileInfo file(localFile);
  if (!file.isFile() || !file.isReadable()) throw BridgeException(QStringLiteral("Cannot read ") + localFile);
  const qint64 size = file.size();
  appLog().cloudPrint(_uploadLabel() + QStringLiteral(": PUT ") + storagePath + fileName + QStringLiteral(" (") +
                      QString::number(size) + QStringLiteral(" bytes)"));
  _pollingPaused = true;
  std::exception_ptr failure;
  try {
    co_await _sendPrintFile(contentType, localFile, fileName, size);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) _pollingPaused = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> PrusaLinkClient::dismissFinishedScreen() {
  QPointer<PrusaLinkClient> self(this);
  co_await pollOnce();
  ensureAlive(self);
  if (!_isFinished(_lastSnapshot)) co_return true;
  const QString tag = logTag();

  const std::optional<qint64> id = co_await resolveJobId(true);
  ensureAlive(self);
  appLog().cloudPrint(tag + QStringLiteral(": dismissing FINISHED (job.id=") + (id ? QString::number(*id) : dash) +
                      u')');
  if (id) {
    // Index loops: GCC 12 cannot keep a range-for over an array across co_await.
    for (std::size_t a = 0; a < std::size(jobActions); ++a) {
      const QString action = QString::fromLatin1(jobActions[a]);
      std::optional<QString> failure;
      try {
        if (action == QLatin1String("continue")) {
          co_await continueJob(*id);
        } else {
          co_await cancelJob(*id);
        }
      } catch (const OwnerGone&) {
        throw;
      } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
      }
      ensureAlive(self);
      if (failure) {
        appLog().warn(tag + QStringLiteral(": job ") + action + QStringLiteral(" did not clear FINISHED: ") + *failure);
        continue;
      }
      appLog().cloudPrint(tag + QStringLiteral(": job ") + action + QStringLiteral(" HTTP OK for job ") +
                          QString::number(*id));
      co_await sleepFor(_timings.jobActionSettle);
      ensureAlive(self);
      co_await pollOnce();
      ensureAlive(self);
      if (!_isFinished(_lastSnapshot)) {
        appLog().event(tag + QStringLiteral(": FINISHED cleared via job ") + action);
        co_return true;
      }
    }
  }
  for (std::size_t i = 0; i < std::size(bedcleanScripts); ++i) {
    std::optional<QString> failure;
    try {
      co_await uploadGcodeCommands(QString::fromUtf8(bedcleanScripts[i]), true, bedcleanFile);
    } catch (const OwnerGone&) {
      throw;
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    ensureAlive(self);
    if (failure) {
      appLog().warn(tag + QStringLiteral(": bedclean gcode failed: ") + *failure);
      continue;
    }
    appLog().cloudPrint(tag + QStringLiteral(": sent bedclean gcode script"));
    co_await sleepFor(_timings.scriptSettle);
    ensureAlive(self);
    co_await pollOnce();
    ensureAlive(self);
    if (!_isFinished(_lastSnapshot)) {
      appLog().event(tag + QStringLiteral(": FINISHED cleared via gcode"));
      co_return true;
    }
  }
  appLog().warn(tag + QStringLiteral(": printer still FINISHED — press OK / Set Ready on the printer LCD"));
  co_return false;
}
