#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/change_notifier.h"
#include "core/json.h"
#include "core/models.h"
#include "platform/printer_credential_memory.h"
#include "printers/family_table.h"
#include "services/discovery_summary.h"

// The named inputs of a discovery run.
struct DiscoveryRequest {
  // One family, or none for all (a run for all families does not sweep for Klipper
  // printers; elegoo, qidi and snapmaker do).
  std::optional<PrinterType> brand;
  // PrusaLink password or API key for identifying the Prusa printers found.
  std::optional<QString> prusaSecret{};
  QString prusaUsername = QStringLiteral("maker");
};

// What the views read of the bridge manager and the operations they start. The views
// hold only this interface, so tests drive them with a fake whose operations stay
// pending until the test completes or fails them. Listeners hear of every change.
//
// Reads answer at once from the manager's current state; operations are asynchronous
// and fail with an exception whose text the views show.
class BridgeManagerApi : public ChangeNotifier {
  Q_OBJECT
 public:
  using ChangeNotifier::ChangeNotifier;
  ~BridgeManagerApi() override = default;

  // --- Reads ---------------------------------------------------------------------------
  // Copies of the configured printers, in configured order.
  virtual QList<PrinterConfig> printers() const = 0;
  // How many printers are configured, without copying them.
  virtual qsizetype printerCount() const { return printers().size(); }
  // The cloud account as stored (texts untrimmed).
  virtual Credentials credentials() const = 0;
  bool hasCloudCredentials() const { return credentials().isValid(); }
  // Some printer's cloud link is up.
  virtual bool cloudConnected() const = 0;
  // One line about the cloud link, for the status pill and the diagnostics.
  virtual QString cloudStatusSummary() const = 0;
  // No printer is on the LAN and at least one was refused local-network access.
  virtual bool localNetworkBlocked() const = 0;
  // The printer's last reported state, or a fresh offline state.
  virtual PrinterRuntimeState runtimeFor(const QString& id) const = 0;
  virtual std::optional<PrinterSearchStatus> searchStatusFor(const QString& id) const = 0;
  virtual QList<DiscoveredDevice> discovered() const = 0;
  virtual bool discovering() const = 0;
  virtual double discoveryProgress() const = 0;
  // The running discovery's phase text.
  virtual QString discoveryStatus() const = 0;
  virtual QDateTime startedAt() const = 0;
  // The bridge's health in one document, built afresh at each call.
  virtual Json diagnosticsSnapshot() const = 0;
  // The LAN camera server's one-line status and its port.
  virtual QString lanServerStatus() const = 0;
  virtual int lanServerPort() const = 0;

  // --- Operations ----------------------------------------------------------------------
  // True when the cloud links were reconnected.
  virtual QCoro::Task<bool> saveCredentials(Credentials credentials) = 0;
  // Stops every session, then starts one per configured printer.
  virtual QCoro::Task<> restartAll() = 0;
  virtual QCoro::Task<> unbindPrinter(QString id) = 0;
  virtual QCoro::Task<> reregisterPrinter(QString id) = 0;
  virtual QCoro::Task<> updatePrinterModel(QString id, QString model) = 0;
  virtual QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(
      QString ip, std::optional<QString> serial) = 0;

  // Adding and re-addressing printers. Every refusal is a StateError whose message is
  // the text to show as it stands.
  //
  // Adds the discovered device after its family's connection test; completes once
  // its session has started. The credential is trimmed by the caller.
  virtual QCoro::Task<> addPrinter(AddPrinterRequest request) = 0;
  // Replaces a printer's access code or API key once the printer's own check accepts
  // it; the printer's session is restarted whatever the outcome.
  virtual QCoro::Task<> updateAccessCode(QString id, QString accessCode) = 0;
  // Moves a printer to an IPv4 address typed by hand once the same printer answers there.
  virtual QCoro::Task<> setPrinterAddress(QString id, QString address) = 0;

  // Discovery. A run shows its progress in discovering(), discoveryProgress() and
  // discoveryStatus(), replaces discovered() when it completes and gives the number of
  // devices found. A cancelled run fails with DiscoveryCancelledException
  // (lan/discovery_cancellation.h) and keeps the previous results; starting a
  // run cancels the one in progress.
  virtual QCoro::Task<int> discoverPrinters(DiscoveryRequest request = {}) = 0;
  // Probes one IPv4 address (of `brand`, or of any family) and merges what answered
  // into discovered(). A malformed address fails with std::invalid_argument
  // "Invalid IPv4 address: <address>" before anything changes.
  virtual QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip, std::optional<PrinterType> brand,
                                                            std::optional<QString> secret,
                                                            QString prusaUsername = QStringLiteral("maker")) = 0;
  // Completes a discovered device's serial and model with the access code or PrusaLink
  // secret the user entered; none when no discovered device has `deviceKey`.
  virtual QCoro::Task<std::optional<DiscoveredDevice>> enrichDiscoveredDevice(
      QString secret, QString deviceKey, QString prusaUsername = QStringLiteral("maker")) = 0;
  // Cancels the running discovery run (its text turns to "Cancelling…").
  virtual void cancelDiscovery() = 0;

  // Printers that moved. Looks for the printer on the network (a quick search, then a
  // sweep of the local networks) and reconnects or moves it; true when it was found.
  // False at once for an unknown printer or one already being searched for; never fails.
  virtual QCoro::Task<bool> searchForPrinter(QString id) = 0;
  // Runs a discovery of every family, then reconnects or moves each printer that is off
  // the LAN; fails as discoverPrinters does.
  virtual QCoro::Task<DiscoverySummary> discoverAndReconnect() = 0;
};
