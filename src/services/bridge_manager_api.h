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
};
