#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/json.h"
#include "printers/gcode_info.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_status_mapper.h"

// The printer's identity as PrusaLink reports it.
struct PrusaLinkInfo {
  QString serial;  // may be empty
  std::optional<QString> hostName;
  std::optional<QString> printerType;  // model code ("1.4.0") or whatever PrusaLink reported
  std::optional<QString> firmware;

  bool operator==(const PrusaLinkInfo&) const = default;
};

struct PrusaLinkClientTimings {
  std::chrono::milliseconds pollInterval{10000};
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds uploadTimeout{300000};  // each wait of a print-file upload
  std::chrono::milliseconds jobActionSettle{1000};  // after a job action on the finished screen
  std::chrono::milliseconds scriptSettle{2000};     // after a finished-screen script
};

struct PrusaLinkClientCallbacks {
  // The owner's name for log lines; none (or empty) falls back to the serial or host.
  std::function<std::optional<QString>()> logLabel;
  // The mode was found working; the owner stores and persists it.
  std::function<QCoro::Task<>(PrusaAuthMode)> onAuthModeResolved;
  std::function<void(bool)> onConnectionChanged;
  std::function<void(const PrusaPrinterSnapshot&)> onSnapshot;
};

// The bridge's link to one PrusaLink printer: identity, a status poll every 10 s,
// reachability (lost after 3 failed polls in a row; a WARN for the first of them and
// one for the loss), camera presence, the job values the cloud needs around a
// finished job, and the job and file operations.
//
// Polls never overlap: a periodic tick while a poll runs is skipped, and a poll asked
// for meanwhile runs after it, so an older answer never replaces a newer snapshot.
class PrusaLinkClient : public QObject {
  Q_OBJECT
 public:
  using Timings = PrusaLinkClientTimings;

  static constexpr int lanLostAfterFailures = 3;
  static constexpr int statusLineEvery = 6;

  PrusaLinkClient(PrusaLinkCredentials credentials, QString host, PrusaLinkClientCallbacks callbacks = {},
                  Timings timings = {}, QObject* parent = nullptr);
  ~PrusaLinkClient() override;

  // Reads "/api/v1/info" and "/api/version". Raises for a rejected credential, another
  // status than 200, an unreadable answer and an empty serial (the info is kept).
  QCoro::Task<PrusaLinkInfo> fetchInfo();
  // One poll now, then one every poll interval.
  QCoro::Task<> startPolling();
  // One poll; never raises.
  QCoro::Task<> pollOnce();
  QCoro::Task<bool> probeCameraAvailable();
  static bool statusJsonHasCamera(const Json& status);

  // The last snapshot as the cloud should see it (idle once the operator cleared the
  // bed while the printer still shows its finished screen); none before the first poll.
  std::optional<PrusaPrinterSnapshot> effectiveSnapshot() const;
  // The figures of the cloud status maps, from the snapshot the cloud should see.
  CloudStatusFigures cloudStatusFigures(const GcodeInfo& gcode, const std::optional<QString>& cloudJobId) const;
  void markBedCleanAcknowledged();
  // Stops polling, closes the connection and reports the printer unreachable. The
  // client can be started again.
  void disconnect();

  const std::optional<PrusaPrinterSnapshot>& lastSnapshot() const { return _lastSnapshot; }
  const std::optional<PrusaLinkInfo>& info() const { return _info; }
  const PrusaLinkCredentials& credentials() const { return _credentials; }
  const QString& host() const { return _host; }
  bool lanConnected() const { return _lanConnected; }
  bool hasPolled() const { return _hasPolled; }
  bool cameraReported() const { return _cameraReported; }
  std::optional<qint64> currentJobId() const { return _currentJobId; }

  // ----- job and file operations ------------------------------------------------------
  // The current job's id, or none; never raises.
  QCoro::Task<std::optional<qint64>> resolveJobId(bool refresh = false);
  // Like resolveJobId, but raises when the printer could not be asked and no id is
  // known, so a command is never reported done that was never sent.
  QCoro::Task<std::optional<qint64>> requireJobId(bool refresh = false);
  QCoro::Task<> pauseJob(qint64 jobId);
  QCoro::Task<> resumeJob(qint64 jobId);
  QCoro::Task<> continueJob(qint64 jobId);
  QCoro::Task<> cancelJob(qint64 jobId);
  // Cancels the current job, when there is one.
  QCoro::Task<> stop();
  QCoro::Task<> uploadGcodeCommands(QString gcode, bool printAfterUpload,
                                    QString remotePath = QStringLiteral("halcy_cmd.gcode"));
  // Stores a print file on the printer's USB storage and starts printing it, with
  // polling paused meanwhile; the file streams from disk.
  QCoro::Task<> uploadAndPrint(QString contentType, QString localFile, QString fileName);
  // Clears the printer's finished screen; true when the printer is not (or no longer)
  // finished.
  QCoro::Task<bool> dismissFinishedScreen();

  QString logTag() const;

 private:
  struct JobLookup {
    std::optional<qint64> id;
    std::optional<QString> failure;  // the lookup could not be made
  };

  QCoro::Task<> _ensureAuth();
  QCoro::Task<PrusaAuthMode> _resolveMode();
  PrusaLinkHttp& _ensureHttp();
  // Signs in first when the printer asks for it, then GETs `path` within the request limit.
  QCoro::Task<PrusaLinkHttpResponse> _authorizedGet(QString path);
  void _dropHttp();
  QCoro::Task<> _poll();
  QCoro::Task<std::optional<Json>> _fetchLegacyPrinterState();
  static Json _legacyPrinterFields(const Json& printer);
  static bool _hasTemperatureData(const Json& printer);
  static QString _resolveStateText(const Json& printer);
  static std::optional<QString> _statusPrinterMessage(const Json& printer);
  void _recordFailure(const QString& text);
  void _setLanConnected(bool connected);
  void _forgetFinishedJob();
  static bool _isFinished(const std::optional<PrusaPrinterSnapshot>& snapshot);
  PrusaPrinterSnapshot _halcySnapshot(const PrusaPrinterSnapshot& snapshot) const;
  void _logPrusaStatus(bool forced, const Json& job, const Json& printer, const PrusaPrinterSnapshot& snapshot);
  void _onTick();

  QCoro::Task<JobLookup> _lookupJobId(bool refresh);
  QCoro::Task<> _request(QByteArray method, QString path, QString label);
  QCoro::Task<PrusaLinkHttpResponse> _putPrintFile(QString contentType, QString localFile, QString fileName,
                                                   qint64 size);
  QCoro::Task<> _sendPrintFile(QString contentType, QString localFile, QString fileName, qint64 size);
  QCoro::Task<> _deleteRemoteFile(QString fileName);
  QString _uploadLabel() const;

  QString _host;
  PrusaLinkCredentials _credentials;
  PrusaLinkClientCallbacks _callbacks;
  Timings _timings;
  PrusaStatusMapper _mapper;

  std::optional<PrusaPrinterSnapshot> _lastSnapshot;
  std::optional<PrusaLinkInfo> _info;
  QTimer* _pollTimer = nullptr;
  std::optional<qint64> _currentJobId;
  bool _hasPolled = false;
  int _failureCount = 0;
  bool _lanConnected = false;
  std::unique_ptr<PrusaLinkHttp> _http;
  std::optional<QString> _lastStatusLine;
  int _pollCount = 0;
  bool _bedCleanAcknowledged = false;
  bool _cameraReported = false;
  bool _pollingPaused = false;
  std::optional<qint64> _rememberedPrintSeconds;
  std::optional<double> _rememberedProgress;
  std::optional<qint64> _rememberedJobId;

  SharedTask<void> _polling;  // the poll in flight
  SharedTask<PrusaAuthMode> _resolving;  // a mode resolution in flight
  quint64 _generation = 0;  // bumped by disconnect: answers of older polls are dropped
};
