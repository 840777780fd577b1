#pragma once

#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "halcy/halcy_camera_uploader.h"
#include "halcy/halcy_socket_client.h"
#include "platform/credential_store.h"
#include "platform/secret_store.h"
#include "services/bridge_manager.h"
#include "support/cloud_double.h"
#include "support/fake_upload_server.h"
#include "support/test_support.h"

// The bridge as the application builds it: the real manager, sessions, adapters (the
// real createAdapter), cloud clients, hubs and uploaders, against the cloud double, a
// storage endpoint for the uploads and a credential store whose secrets live in
// memory. The cloud link's timings are shrunk.
//
// A family's end-to-end test shrinks its own timers by giving
// `seams.session.adapterFactory` a factory that builds its real adapter with shrunk
// timings (and falls back to createAdapter), then configures its printer and starts:
//
//   EndToEndBridge bridge;
//   bridge.seams.session.adapterFactory = [](PrinterConfigPtr c, AdapterCallbacks cb) { ... };
//   bridge.start({printer});
//   const QString serial = bridge.waitUntilOnline(printer.id);
class EndToEndBridge {
 public:
  EndToEndBridge() {
    using namespace std::chrono_literals;
    link.hubTimings.connectPoll = 10ms;
    link.clientTimings.statusActiveInterval = 200ms;
    link.clientTimings.statusIdleInterval = 500ms;
    link.clientTimings.announceJitterSpan = 100ms;
    link.clientTimings.capabilitiesDelay = 10ms;
    link.clientTimings.customCommandListDelay = 20ms;
    link.clientTimings.setVersionDelay = 30ms;
    link.clientTimings.uploaderStartDelay = 40ms;
    uploaderTimings.staggerUnit = 10ms;
    seams.session.cloudWebDomain = QStringLiteral("halcy.example");
  }
  ~EndToEndBridge() { stop(); }

  static Credentials account(const QString& server) {
    return Credentials{QStringLiteral("me@example.org"), QStringLiteral("1234"), server};
  }

  // Saves the printers and the cloud account in the store, then starts the manager
  // with the seams and timings as the test left them.
  void start(const QList<PrinterConfig>& printers) {
    using namespace std::chrono_literals;
    runTask(store.savePrinters(printers));
    runTask(store.saveCredentials(account(cloud.url())));
    link.clientSeams.uploaderFactory = halcyCameraUploaderFactory(uploaderTimings);
    seams.session.cloudClientFactory = halcyCloudClientFactory(link);
    manager = std::make_unique<BridgeManager>(store, seams);
    runTask(manager->initialize(), 30s);
  }

  // Waits until the printer's session is on the LAN and linked to the cloud with a
  // registration kept in the store; its cloud serial (empty on time-out).
  QString waitUntilOnline(const QString& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const bool online = waitUntil([&] {
      BridgeSession* session = manager->sessionFor(id);
      return session && session->isCloudConnected() && manager->runtimeFor(id).lanConnected;
    }, limit);
    if (!online) return {};
    const auto serialOf = [&]() -> std::optional<QString> {
      for (const PrinterConfig& p : manager->printers()) {
        if (p.id == id) return p.cloudSerial;
      }
      return std::nullopt;
    };
    if (!waitUntil([&] { return serialOf().has_value(); })) return {};
    const QString serial = *serialOf();
    const auto stored = [&] {
      for (const PrinterConfig& p : runTask(store.loadPrinters())) {
        if (p.id == id) return p.cloudSerial == serial;
      }
      return false;
    };
    return waitUntil(stored) ? serial : QString();
  }

  // Stops every session and frees the manager (also done at destruction).
  void stop() {
    using namespace std::chrono_literals;
    if (!manager) return;
    for (const PrinterConfig& p : manager->printers()) {
      if (BridgeSession* session = manager->sessionFor(p.id)) runTask(session->stop(), 30s);
    }
    manager.reset();
    spin(200ms);
  }

  CloudDouble cloud;
  FakeUploadServer storage;
  QTemporaryDir base;
  CredentialStore store{std::make_shared<MemorySecretStore>(), base.path(), cloud.url()};
  HalcyCloudLinkOptions link;
  HalcyCameraUploaderTimings uploaderTimings;
  // The manager's seams; the session's adapter factory is the real createAdapter.
  BridgeManager::Seams seams;
  std::unique_ptr<BridgeManager> manager;
};
