#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/models.h"

// The rules of the dialogs a printer row opens, apart from their widgets. The two
// dialogs that run a manager operation keep their state here; the others are texts.

// Qidi and Snapmaker printers, and Elegoo printers on Moonraker, speak Moonraker and
// are asked for an API key instead of an access code.
bool isMoonrakerPrinter(const PrinterConfig& printer);
// The name the dialogs give the printer: its cloud serial, else its LAN serial.
QString dialogNameLine(const PrinterConfig& printer);
// The text a failed operation shows: a state error's message, any other error's text.
QString failureText(const std::exception_ptr& error);

// A new access code or API key for a printer that refused the saved one.
class AccessCodeDialogModel : public QObject {
  Q_OBJECT
 public:
  // Checks the typed code with the printer and stores it; fails with the text to show.
  using Save = std::function<QCoro::Task<>(QString code)>;

  AccessCodeDialogModel(const PrinterConfig& printer, Save save, QObject* parent = nullptr);

  QString title() const;
  QString nameLine() const;  // "<name> · <address>"
  QString explanation() const;
  QString fieldLabel() const;
  static inline const QString busyText = QStringLiteral("Checking with the printer\u2026");

  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }
  // Save, Cancel, the field and Enter work only while idle.
  bool idle() const { return !_busy; }

  // Checks and stores `code` as typed (the manager trims it). Ignored while busy.
  // Success emits succeeded(); a failure leaves the dialog idle with its text. Nothing
  // is touched once the model is gone.
  QCoro::Task<> save(QString code);

 signals:
  void changed();
  void succeeded();

 private:
  PrinterConfig _printer;
  Save _save;
  bool _busy = false;
  std::optional<QString> _error;
};

// Help for a printer the bridge lost on the network: search again, or enter the address.
class FindPrinterDialogModel : public QObject {
  Q_OBJECT
 public:
  // Moves the printer to a typed address; fails with the text to show.
  using SetAddress = std::function<QCoro::Task<>(QString address)>;
  // Searches the network for the printer; true when found.
  using Search = std::function<QCoro::Task<bool>()>;

  FindPrinterDialogModel(const PrinterConfig& printer, SetAddress setAddress, Search search,
                         QObject* parent = nullptr);

  static inline const QString title = QStringLiteral("Can't find this printer");
  QString nameLine() const;  // "<name> · last seen at <address>"
  static inline const QString intro = QStringLiteral(
      "Make sure the printer is turned on and connected to the same network as this computer. Bridge keeps looking "
      "and reconnects on its own once it finds it.");
  static inline const QString prompt = QStringLiteral(
      "Still stuck? Enter the IP address shown on the printer's screen (usually under Settings \u2192 Network):");
  static inline const QString fieldLabel = QStringLiteral("Printer IP address");
  static inline const QString fieldHint = QStringLiteral("e.g. 192.168.1.50");
  static inline const QString tip = QStringLiteral(
      "Tip: ask whoever manages your network to reserve a fixed IP address for each printer, so it never moves.");
  static inline const QString savingText = QStringLiteral("Checking with the printer\u2026");
  static inline const QString searchingText =
      QStringLiteral("Searching the network \u2014 this takes up to a minute\u2026");
  static inline const QString notFoundText =
      QStringLiteral("Still not found. Check the printer is on, or enter its address below.");

  // Set while an action runs; the dialog is busy exactly then.
  const std::optional<QString>& busyLabel() const { return _busyLabel; }
  bool busy() const { return _busyLabel.has_value(); }
  const std::optional<QString>& error() const { return _error; }

  // "Save address" with the text as typed. Ignored while busy.
  QCoro::Task<> saveAddress(QString address);
  // "Search again". Ignored while busy.
  QCoro::Task<> searchAgain();

 signals:
  void changed();
  // The action ended without an error text: the dialog closes.
  void succeeded();

 private:
  // The action gives an error text, or none on success.
  QCoro::Task<> _run(QString label, std::function<QCoro::Task<std::optional<QString>>()> action);

  PrinterConfig _printer;
  SetAddress _setAddress;
  Search _search;
  std::optional<QString> _busyLabel;
  std::optional<QString> _error;
};

// The cloud make names a printer can be given, and the one the picker starts on.
struct ModelPickerModel {
  QStringList names;
  int initialIndex = 0;

  static ModelPickerModel forPrinter(const PrinterConfig& printer);

  static inline const QString title = QStringLiteral("Printer model");
  static inline const QString fieldLabel = QStringLiteral("Halcy Cloud model");
  static inline const QString note = QStringLiteral("Saved with this printer\u2019s serial for camera and slicing.");
};

struct UnbindDialogTexts {
  static inline const QString title = QStringLiteral("Unbind printer?");
  static inline const QString first = QStringLiteral(
      "This will permanently remove this printer from Halcy Cloud and disconnect it from the bridge.");
  static inline const QString second = QStringLiteral(
      "To use it again, add the printer back on the Printers page \u2014 it will register with a new Halcy serial "
      "number.");
  static inline const QString confirm = QStringLiteral("Unbind");
};

struct ReregisterDialogTexts {
  static inline const QString title = QStringLiteral("Registered to another computer");
  static inline const QString first = QStringLiteral(
      "Halcy Cloud did not accept this computer for this printer. This usually means Bridge on another computer "
      "added the same printer, so the cloud now trusts that computer instead.");
  static inline const QString second = QStringLiteral(
      "Re-registering moves the printer to this computer. If Bridge is still running with this printer on the "
      "other computer, remove it there first, or that computer will lose its connection to Halcy Cloud.");
  static inline const QString confirm = QStringLiteral("Re-register here");
};

// The detail behind a row's camera icon.
struct CameraIssueDialogModel {
  QColor iconColor;  // amber for a switched-off live view, else red
  QString title;     // the health's message
  QString nameLine;
  QString ipLine;  // "IP: <address>"
  std::optional<QString> detail;
  std::optional<QString> hint;

  static CameraIssueDialogModel from(const PrinterConfig& printer, const CameraHealth& health);
};

struct DevModeHelpTexts {
  static inline const QString title = QStringLiteral("Developer Mode is off");
  static inline const QString intro = QStringLiteral(
      "The printer still reports status and camera, but it refuses control commands \u2014 cloud prints upload and "
      "then never start.");
  static inline const QString steps = QStringLiteral(
      "1. On the printer: Settings \u2192 Network \u2192 turn on LAN Only Mode.\n"
      "2. Turn on Developer Mode (it appears once LAN Only Mode is on).\n"
      "3. Restart the printer \u2014 the setting only applies after a reboot.\n"
      "4. The access code changes \u2014 Bridge then shows Update Access Code next to this printer; enter the new "
      "code there.");
  static inline const QString footer =
      QStringLiteral("Developer Mode keeps the printer off Bambu Cloud and the Bambu Handy app.");
};
