#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/clock.h"
#include "printers/filament_slot_mapping.h"
#include "printers/moonraker/moonraker_info.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "printers/moonraker/qidi/qidi_box.h"

// Durations of the Moonraker client.
struct MoonrakerClientTimings {
  std::chrono::milliseconds poll{3000};              // pause between polls
  std::chrono::milliseconds reachableWindow{45000};  // reachable while an answer is this recent
  std::chrono::milliseconds request{5000};           // status, lists, metadata, history, webcams
  std::chrono::milliseconds filamentList{10000};
  std::chrono::milliseconds gcode{300000};
  std::chrono::milliseconds printCommand{90000};
  std::chrono::milliseconds upload{600000};  // until the answer begins
  std::chrono::milliseconds frame{8000};
  // A finished job seen only after the fact is shown while it ended this recently.
  std::chrono::milliseconds recentEnd{std::chrono::hours(12)};
};

struct MoonrakerClientCallbacks {
  std::function<QString()> label;  // names the printer in log lines
  std::function<void(const MoonrakerSnapshot&)> onSnapshot;
  std::function<void(bool)> onReachableChanged;
  std::function<void(const QString&)> onFirmware;
};

// Keeps the link to one Klipper printer by polling Moonraker, and carries out its
// commands, uploads and webcam snapshots. Everything runs on the event loop; work it
// starts by itself (polls, firmware, webcam, filament list, history) ends quietly when
// the client is freed.
//
// A poll without a usable answer (none in time, a refused connection, a redirect, an
// answer over the size limit or without a status) is a failed poll: the first of a
// run is logged as WARN, and only answers keep the printer reachable, so it reads
// offline once the reachability window passed without one.
class MoonrakerClient : public QObject {
  Q_OBJECT
 public:
  using Timings = MoonrakerClientTimings;
  using Callbacks = MoonrakerClientCallbacks;

  MoonrakerClient(QString host, QString apiKey, Callbacks callbacks, Timings timings = {},
                  const Clock& clock = Clock::system());
  ~MoonrakerClient() override;

  // Starts polling and completes after the first poll: true when that poll got an
  // answer (also when already running). Never fails for printer trouble.
  QCoro::Task<bool> connect();
  // Stops polling and closes the transport; a later connect makes a fresh one.
  void disconnect();

  bool isRunning() const { return _running; }
  bool isLanConnected() const;
  std::optional<MoonrakerSnapshot> effectiveSnapshot() const;
  // An immediate poll while running (dropped while one is in flight).
  void requestStateRefresh();
  void markCompletionAcknowledged() { _completionAcknowledged = true; }

  static std::optional<QString> chamberObjectFrom(const QStringList& names);
  // Whether a job that ended at `endTime` (seconds since the epoch) ended recently
  // enough to still await the operator.
  static bool isEndRecent(std::optional<double> endTime, Clock::TimePoint now,
                          std::chrono::milliseconds window = std::chrono::hours(12));
  // The objects query text for what is known of the printer.
  QString objectsQuery() const;

  const std::optional<QString>& softwareVersion() const { return _softwareVersion; }
  bool unauthorized() const { return _unauthorized; }
  const std::optional<QDateTime>& lastAnswerAt() const { return _lastAnswerAt; }
  const std::optional<MoonrakerSnapshot>& lastSnapshot() const { return _lastSnapshot; }
  const std::optional<QidiBox>& qidiBox() const { return _qidiBox; }
  const std::optional<QList<FilamentSlot>>& u1Tools() const { return _u1Tools; }
  bool isU1() const { return _isU1; }
  const std::optional<QString>& chamberObject() const { return _chamberObject; }
  const QStringList& extraExtruders() const { return _extraExtruders; }
  const QStringList& boxSlotObjects() const { return _boxSlotObjects; }
  const std::optional<QidiFilamentList>& filamentList() const { return _filamentList; }
  const std::optional<QUrl>& webcamUrl() const { return _webcamUrl; }
  bool completionAcknowledged() const { return _completionAcknowledged; }
  std::optional<bool> awaitingOperator() const { return _awaitingOperator; }
  bool sawActive() const { return _sawActive; }
  // Why the last poll got no answer, when it did not.
  const QString& lastPollFailure() const { return _lastPollFailure; }

  // Commands. Failures reach the caller (MoonrakerUnauthorized, MoonrakerHttpError,
  // TimeoutError, MoonrakerTransportError).
  QCoro::Task<> runGcode(QString script);
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  QCoro::Task<> cancel();
  // Clears a finished, cancelled or failed job from the printer; false when there was
  // none or the printer refused (logged, not raised).
  QCoro::Task<bool> resetFinishedJob();
  // Uploads `localFile` as `remoteName` and starts it (the U1 with its own start
  // command and the tool map).
  QCoro::Task<> uploadAndPrint(QString localFile, QString remoteName, QMap<int, int> toolToTray);
  // The webcam's current JPEG, or none. Never fails.
  QCoro::Task<std::optional<QByteArray>> captureFrame();
  // Completes once the webcam address was looked up (one lookup per client, shared by
  // every waiter). Never fails.
  QCoro::Task<> webcamReady();
  // A snapshot address from Moonraker's webcam list, relative ones against the
  // printer's web server on port 80.
  static QUrl resolveWebcamUrl(const QString& host, const QString& snapshotUrl);

 private:
  QCoro::Task<bool> _poll();
  QCoro::Task<> _listObjectsOnce();
  QCoro::Task<> _loadMetadata(std::optional<QString> file);
  QCoro::Task<> _loadFilamentList();
  QCoro::Task<> _probeHistory();
  QCoro::Task<> _readKlippyState();
  QCoro::Task<> _readFirmware();
  QCoro::Task<> _resolveWebcam();
  static QCoro::Task<std::optional<QByteArray>> _fetchJpeg(QUrl url, std::chrono::milliseconds timeout);
  QCoro::Task<> _command(QString path);
  QCoro::Task<std::optional<bool>> _upload(QString localFile, bool print, QString remoteName);
  QCoro::Task<Json> _fileMetadata(QString remoteName);
  void _accept(const MoonrakerSnapshot& snapshot);
  void _updateReachable();
  void _scheduleNext();
  void _emitSnapshot();
  QString _label() const;
  MoonrakerHttp& _transport();

  QString _host;
  QString _apiKey;
  Callbacks _callbacks;
  Timings _timings;
  const Clock* _clock;

  std::unique_ptr<MoonrakerHttp> _http;
  QPointer<QTimer> _pollTimer;
  bool _running = false;
  bool _transportClosed = false;
  bool _pollInFlight = false;
  quint64 _runGeneration = 0;  // a disconnect ends the polls of the run before
  std::optional<QDateTime> _lastAnswerAt;
  bool _lastReachable = false;
  bool _unauthorized = false;
  std::optional<MoonrakerSnapshot> _lastSnapshot;
  std::optional<QString> _softwareVersion;
  QString _lastPollFailure;
  int _failedPolls = 0;  // failed polls in a row

  bool _objectsListed = false;
  std::optional<QString> _chamberObject;
  QStringList _extraExtruders;
  QStringList _boxSlotObjects;
  bool _isU1 = false;
  std::optional<QidiBox> _qidiBox;
  std::optional<QidiFilamentList> _filamentList;
  bool _filamentListRequested = false;
  std::optional<QList<FilamentSlot>> _u1Tools;
  std::optional<QString> _metadataFile;
  std::optional<qint64> _metadataEstimate;

  std::optional<QUrl> _webcamUrl;
  bool _webcamResolved = false;
  SharedTask<void> _webcamLookup;

  bool _sawActive = false;
  bool _completionAcknowledged = false;
  std::optional<bool> _awaitingOperator;
  bool _historyProbeInFlight = false;
};
