#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "platform/printer_credential_memory.h"

class BridgeManagerApi;

// The add-printer wizard apart from its widgets: every field, gate, step order, text
// and asynchronous flow. The dialog only binds to it; tests drive it against a fake
// manager.
//
// Public API in short:
// - Fields the user edits: setIp / setSerial / setCredential / setPrusaUsernameField
//   (the dialog calls them on every edit; the model never trims what it stores).
// - Reads: the derived values (steps(), currentStep(), canAdvance(), canAdd(), …) and the
//   texts of every step, recomputed on each call from the fields and the manager.
// - Actions: selectBrand, next, back, applyDeviceSelection, toggleObscureCredential,
//   useSavedCredential, pickMoonrakerMake, and the waits scan, checkIp, lookupSerial,
//   pickModel, addPrinter and requestClose (each a task the caller may leave running:
//   they never throw and touch nothing once the wizard has closed).
// - Signals: changed() after any change of the model or the manager (many per turn;
//   the view folds them), notice(text) for a short notice, closeRequested() once when
//   the wizard is to close.
// - Questions (discard, reuse a saved credential, override a detected model) go to the
//   asker the view installs; without one every question answers no.
//
// The model counts as shown from construction until it closes (closeRequested) or is
// deleted. Closing or deleting it cancels the manager's discovery when one runs.
class AddPrinterWizardModel : public QObject {
  Q_OBJECT
 public:
  enum class Step { brand, find, credential, confirm };
  // What the credential step shows, by brand.
  enum class CredentialContent { bambu, elegooCc2, prusa };
  // What the confirm step shows, by the selected device.
  enum class ConfirmContent { noSelection, klipper, elegooResult, model };

  struct Question {
    enum class Kind { discard, reuse, overrideModel };
    Kind kind;
    QString title;
    QString text;
    QString noText;   // the text button, answers no
    QString yesText;  // the filled button, answers yes
  };
  // Shows `question` and gives true only for its confirming answer.
  using Asker = std::function<QCoro::Task<bool>(Question question)>;

  struct BrandInfo {
    PrinterType brand;
    QString label;
    QString modelLine;
    QString logo;  // resource path of our own brand artwork
  };
  struct SetupHelp {
    QString heading;
    QString title;
    QStringList lines;
  };
  struct ModelNote {
    enum class Kind { none, overriding, pickHint };
    Kind kind = Kind::none;
    QString text;
  };
  struct ResultRow {
    QString label;
    QString value;
  };

  static constexpr int inlineDeviceLimit = 6;  // more scroll inside a fixed-height list

  explicit AddPrinterWizardModel(BridgeManagerApi& manager, QObject* parent = nullptr);
  ~AddPrinterWizardModel() override;

  void setAsker(Asker asker) { _asker = std::move(asker); }
  bool shown() const { return _shown; }

  // --- Fields ------------------------------------------------------------------------
  QString ip() const { return _ip; }
  QString serial() const { return _serial; }
  QString credential() const { return _credential; }
  QString prusaUsernameField() const { return _prusaUsernameField; }
  void setIp(const QString& text);
  // Serial and credential edits also look up a remembered credential again.
  void setSerial(const QString& text);
  void setCredential(const QString& text);
  void setPrusaUsernameField(const QString& text);

  std::optional<PrinterType> brand() const { return _brand; }
  std::optional<QString> selectedKey() const { return _selectedKey; }
  QString prusaMake() const { return _prusaMake; }
  bool scanning() const { return _scanning; }
  bool hasScanned() const { return _hasScanned; }
  bool checkingIp() const { return _checkingIp; }
  bool registering() const { return _registering; }
  bool lookingUpSerial() const { return _lookingUpSerial; }
  bool obscureCredential() const { return _obscureCredential; }
  std::optional<QString> message() const { return _message; }
  std::optional<SavedLanCredential> savedCredential() const { return _savedCredential; }

  // --- Derived values ----------------------------------------------------------------
  QList<DiscoveredDevice> availableDevices() const;
  bool isAlreadyConfigured(const DiscoveredDevice& device) const;
  std::optional<DiscoveredDevice> deviceForKey(const std::optional<QString>& key) const;
  std::optional<DiscoveredDevice> selected() const;
  QString effectiveSerial() const;
  bool isMoonraker() const;
  bool isElegooCc2() const;
  bool registrationSupported() const;
  bool hasCredential() const;
  std::optional<QString> selectedBambuMake() const;
  std::optional<QString> selectedMoonrakerMake() const;
  QString prusaUsername() const;  // trimmed, "maker" when blank
  bool formBusy() const;
  bool hasUnsavedProgress() const;
  bool showScanProgress() const;
  bool searchBlockedOnPrusaSecret() const;

  // --- Steps and gates ---------------------------------------------------------------
  QList<Step> steps() const;
  // Never past the end: when the order shrinks under the current step, the last step.
  int stepIndex() const;
  Step currentStep() const;
  bool isLastStep() const;
  bool canAdvance() const;
  bool hasValidSerial() const;
  bool canAdd() const;
  QString currentStepTitle() const;
  QString dialogTitle() const;
  QString stepCounterText() const;  // "STEP 2 OF 3"
  QColor activeBrandColor() const;
  static QColor brandColor(std::optional<PrinterType> brand);

  // Buttons of the bottom row.
  bool cancelEnabled() const;
  bool backShown() const;
  bool backEnabled() const;
  bool nextShown() const;
  bool nextEnabled() const;
  bool registerShown() const;
  bool registerEnabled() const;
  QString registerPrinterText() const;
  QString registerAnotherText() const;

  // --- Brand and find step -----------------------------------------------------------
  static QList<BrandInfo> brands();
  static QString brandIntro();
  SetupHelp setupHelp() const;
  static QString protocolLabel(std::optional<ElegooProtocol> protocol);
  static QString deviceTileTitle(const DiscoveredDevice& device);
  QString scanButtonText() const;
  bool scanEnabled() const;
  bool scanDeterminate() const;
  double scanProgress() const;
  QString scanStatusText() const;
  QString checkIpButtonText() const;
  QString checkingText() const;  // shown while a Check IP runs
  bool messageIsError() const;
  QColor messageColor() const;
  // The line shown instead of the list, or "" when the list (or nothing) shows.
  QString emptyListText() const;
  bool deviceListScrolls() const;

  // --- Credential and confirm steps --------------------------------------------------
  CredentialContent credentialContent() const;
  QString credentialLabel() const;
  QString credentialHelper() const;
  QString credentialToggleTooltip() const;  // "Show" while masked, else "Hide"
  QString savedCredentialLabel() const;
  // "Saved … available for …." while a remembered credential matches and the field is
  // blank, else none.
  std::optional<QString> savedCredentialBanner() const;
  bool selectedSerialKnown() const;
  QString readSerialText() const;  // "Read from the printer: …"
  QString lookupButtonText() const;
  bool showInvalidSerialHint() const;
  ConfirmContent confirmContent() const;
  std::optional<QString> detectedMake() const;
  QStringList modelOptions() const;  // Bambu or Prusa make names, by brand
  std::optional<QString> currentModelChoice() const;
  QStringList moonrakerMakeOptions() const;
  ModelNote modelNote() const;
  QList<ResultRow> elegooResultRows() const;
  QString elegooResultNote() const;

  // --- Actions -----------------------------------------------------------------------
  void selectBrand(PrinterType brand);
  void next();
  void back();
  void toggleObscureCredential();
  // Selects the device of `key` and (unless `offerReuse` is false) offers its saved
  // credential without waiting.
  void applyDeviceSelection(const QString& key, bool offerReuse = true);
  void useSavedCredential();
  void pickMoonrakerMake(const QString& make);
  QCoro::Task<> pickModel(QString make);
  QCoro::Task<> scan();
  void cancelScan();
  QCoro::Task<> checkIp();
  QCoro::Task<> lookupSerial();
  QCoro::Task<> addPrinter(bool addAnother);
  // Cancel, Escape and a click outside: closes at once without unsaved progress, else
  // asks to discard.
  QCoro::Task<> requestClose();
  // Waits for the remembered-credential lookup of the current printer.
  QCoro::Task<> refreshSavedCredential();

 signals:
  void changed();
  void notice(const QString& text);
  void closeRequested();

 private:
  QCoro::Task<> _afterDeviceContextChanged();
  QCoro::Task<> _offerReuseSavedCredential();
  QCoro::Task<bool> _ask(Question question);
  void _onManagerChanged();
  void _seedBambuMakesFromDiscovery();
  void _clearSelectionIfUnavailable();
  void _syncBambuMake(const DiscoveredDevice& device);
  void _syncPrusaMake(const DiscoveredDevice& device);
  void _syncMoonrakerMake(const DiscoveredDevice& device);
  void _resetForAnother(const DiscoveredDevice& registered);
  void _finish();
  void _emitChanged();

  QPointer<BridgeManagerApi> _manager;
  Asker _asker;
  bool _shown = true;
  bool _askingDiscard = false;

  QString _ip;
  QString _serial;
  QString _credential;
  QString _prusaUsernameField = QStringLiteral("maker");
  std::optional<PrinterType> _brand;
  int _stepIndex = 0;
  std::optional<QString> _selectedKey;
  QString _prusaMake = QStringLiteral("Prusa MK4");
  QHash<QString, std::optional<QString>> _bambuMakes;
  QHash<QString, QString> _moonrakerMakes;
  bool _scanning = false;
  bool _hasScanned = false;
  bool _checkingIp = false;
  bool _registering = false;
  std::optional<DiscoveredDevice> _registeringDevice;
  bool _lookingUpSerial = false;
  bool _obscureCredential = true;
  std::optional<QString> _message;
  std::optional<SavedLanCredential> _savedCredential;
};
