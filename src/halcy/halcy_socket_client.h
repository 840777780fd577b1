#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "core/models.h"
#include "halcy/halcy_cloud_hub.h"
#include "halcy/rsa_key_pair_store.h"

// What the printer's session gives the cloud client; the client reaches the session
// through these only.
struct HalcySocketClientCallbacks {
  // True after a successful hello, false at every disconnect of the client.
  std::function<void(bool connected)> onCloudConnectionChanged;
  // Carries out a cloud command on the printer; awaited.
  std::function<QCoro::Task<>(const QString& event, const Json& payload)> onCommand;
  // The printer's current "status", "statusUpdate" and "customCommandList" maps.
  std::function<Json()> statusBuilder;
  std::function<Json()> statusUpdateBuilder;
  std::function<Json()> customCommandListBuilder;
  // A temporary JPEG file of the camera (the uploader deletes it), or none.
  std::function<QCoro::Task<std::optional<QString>>()> captureFrame;
  // The finished job's timelapse video file, or none.
  std::function<QCoro::Task<std::optional<QString>>()> fetchTimelapse;
  // Stores and persists the new registration; awaited before the hello that follows.
  std::function<QCoro::Task<>(const QString& cloudSerial)> onRegistered;
  std::function<void(const QString& text)> onCloudError;
  // The cloud deleted the printer; not awaited.
  std::function<QCoro::Task<>()> onDeleted;
  // The cloud answered a hello with DELETED and the client registers again; not awaited.
  std::function<QCoro::Task<>()> onReregistering;
  // The cloud refused this computer's key.
  std::function<void(const QString& text)> onKeyRejected;
  std::function<std::optional<QString>()> firmwareVersionProvider;
  // The LAN camera stream URL to announce as "camUrl", or none.
  std::function<QCoro::Task<std::optional<QString>>()> cameraUrlProvider;
  // Set for printers whose status must wait for their LAN link: false holds sends back.
  std::function<std::optional<bool>()> lanGate;
  std::function<bool()> plateAlreadyCleared;
};

struct HalcySocketClientTimings {
  // How long "unregister" waits for the cloud's answer before the socket is closed.
  std::chrono::milliseconds unregisterAnswerWait{5000};
};

// The cloud protocol of one printer, on that printer's hub and key pair: registering
// when the printer has no usable cloud serial, answering the welcome challenge with a
// signed hello, acting on the cloud's verdict, unregistering and disconnecting. The
// client never reconnects by itself; the session builds a new one to recover.
class HalcySocketClient : public QObject {
  Q_OBJECT
 public:
  using Callbacks = HalcySocketClientCallbacks;
  using Timings = HalcySocketClientTimings;

  HalcySocketClient(HalcyCloudHub* hub, PrinterConfigPtr config, std::shared_ptr<RsaKeyPairStore> keys,
                    bool cameraAvailable, Callbacks callbacks, Timings timings = {},
                    QObject* parent = nullptr);
  ~HalcySocketClient() override;

  // From no connection to authenticated, or to a reported refusal.
  QCoro::Task<> connect();
  // Stops everything of this client; with `disposeHub` also closes the hub.
  QCoro::Task<> disconnect(bool disposeHub = true);
  // Tells the cloud to forget the printer, disconnects, deletes the key pair and
  // clears the registration.
  QCoro::Task<> unregister();

  bool isAuthenticated() const { return _authenticated; }
  std::optional<QString> cloudSerial() const { return _cloudSerial; }
  QString logLabel() const;
  std::optional<QString> jobId() const { return _jobId; }

  // Whether a refusal text names a signature problem.
  static bool isKeyRejection(const QString& text);

 private:
  // The client's serial: its own registration's, else the configuration's.
  std::optional<QString> _serial() const;
  bool _shouldRegister() const;
  void _ensureKeys();
  void _wireListeners();
  QCoro::Task<bool> _register();
  QCoro::Task<> _finishRegistration(QString serial);
  QCoro::Task<> _hello();
  void _applyHelloResponse(const Json& response);
  QCoro::Task<> _reregisterAfterDeletion();
  void _clearRegistrationState();
  void _onAuthenticated();
  static QCoro::Task<> _commandIntake(QPointer<HalcySocketClient> self, QString event, Json payload);
  QCoro::Task<> _handleCommand(QString event, Json payload);

  QPointer<HalcyCloudHub> _hub;
  PrinterConfigPtr _config;
  std::shared_ptr<RsaKeyPairStore> _keys;
  Callbacks _callbacks;
  Timings _timings;
  const bool _initialCameraAvailable;

  std::optional<QString> _cloudSerial;
  bool _authenticated = false;
  bool _registrationPending = false;
  bool _listenersWired = false;
  bool _cameraAvailable;
  std::optional<QString> _lastCameraUrl;
  std::optional<QString> _jobId;
};
