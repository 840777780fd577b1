#include "ui/printers/printer_dialog_models.h"

#include <QPointer>

#include "core/errors.h"
#include "printers/brand_guide.h"
#include "printers/printer_family.h"
#include "ui/theme.h"

bool isMoonrakerPrinter(const PrinterConfig& printer) { return isKlipperPrinter(printer); }

QString dialogNameLine(const PrinterConfig& printer) { return printer.cloudOrLanSerial(); }

QString failureText(const std::exception_ptr& error) { return describeException(error); }

// ---------------------------------------------------------------------------------------
// Access code

AccessCodeDialogModel::AccessCodeDialogModel(const PrinterConfig& printer, Save save, QObject* parent)
    : QObject(parent), _printer(printer), _save(std::move(save)) {}

QString AccessCodeDialogModel::title() const {
  return isMoonrakerPrinter(_printer) ? QStringLiteral("API key required") : QStringLiteral("Access code rejected");
}

QString AccessCodeDialogModel::nameLine() const {
  return dialogNameLine(_printer) + QStringLiteral(" \u00B7 ") + _printer.ipAddress;
}

QString AccessCodeDialogModel::explanation() const {
  if (isMoonrakerPrinter(_printer)) {
    return QStringLiteral("The printer's Moonraker API now requires a key. Copy the API key from the printer's web "
                          "page (http://") +
           _printer.ipAddress + QStringLiteral(") settings.");
  }
  // Only Elegoo printers have a protocol; the Centauri Carbon 2 shows its code on its screen.
  if (_printer.elegooProtocol == ElegooProtocol::cc2) {
    return QStringLiteral("The printer refused the saved access code. Read the current code on the printer's LAN "
                          "Only Mode screen.");
  }
  return QStringLiteral("The printer refused the saved access code. It changes whenever Developer Mode or LAN Only "
                        "Mode is toggled. Read the current code on the printer (Settings \u2192 Network / WLAN).");
}

QString AccessCodeDialogModel::fieldLabel() const {
  return isMoonrakerPrinter(_printer) ? QStringLiteral("API key") : QStringLiteral("Access code");
}

QCoro::Task<> AccessCodeDialogModel::save(QString code) {
  if (_busy || !_save) co_return;
  const QPointer<AccessCodeDialogModel> self(this);
  _busy = true;
  _error.reset();
  emit changed();
  // Copied out of the model: the operation runs to its end even if the dialog goes.
  const Save run = _save;
  std::optional<QString> failure;
  try {
    co_await run(std::move(code));
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  if (!self) co_return;
  _busy = false;
  if (failure) {
    _error = failure;
    emit changed();
  } else {
    emit changed();
    emit succeeded();
  }
}

// ---------------------------------------------------------------------------------------
// Find printer

FindPrinterDialogModel::FindPrinterDialogModel(const PrinterConfig& printer, SetAddress setAddress, Search search,
                                               QObject* parent)
    : QObject(parent), _printer(printer), _setAddress(std::move(setAddress)), _search(std::move(search)) {}

QString FindPrinterDialogModel::nameLine() const {
  return dialogNameLine(_printer) + QStringLiteral(" \u00B7 last seen at ") + _printer.ipAddress;
}

QCoro::Task<> FindPrinterDialogModel::saveAddress(QString address) {
  if (busy() || !_setAddress) co_return;
  // Kept out of the co_await expression: GCC 12 mishandles temporaries there.
  std::function<QCoro::Task<std::optional<QString>>()> action =
      [run = _setAddress, address = std::move(address)]() -> QCoro::Task<std::optional<QString>> {
    co_await run(address);
    co_return std::nullopt;
  };
  co_await _run(savingText, std::move(action));
}

QCoro::Task<> FindPrinterDialogModel::searchAgain() {
  if (busy() || !_search) co_return;
  std::function<QCoro::Task<std::optional<QString>>()> action =
      [run = _search]() -> QCoro::Task<std::optional<QString>> {
    const bool found = co_await run();
    if (found) co_return std::nullopt;
    co_return notFoundText;
  };
  co_await _run(searchingText, std::move(action));
}

QCoro::Task<> FindPrinterDialogModel::_run(QString label,
                                           std::function<QCoro::Task<std::optional<QString>>()> action) {
  const QPointer<FindPrinterDialogModel> self(this);
  _busyLabel = std::move(label);
  _error.reset();
  emit changed();
  std::optional<QString> error;
  try {
    error = co_await action();
  } catch (...) {
    error = failureText(std::current_exception());
  }
  if (!self) co_return;
  _busyLabel.reset();
  _error = error;
  emit changed();
  if (!error) emit succeeded();
}

// ---------------------------------------------------------------------------------------
// Model picker

ModelPickerModel ModelPickerModel::forPrinter(const PrinterConfig& printer) {
  ModelPickerModel picker;
  const PrinterModelChoices choices = modelChoicesFor(printer);
  picker.names = choices.names;
  const QString fallback = choices.fallback;
  const bool hasModel = !printer.model.value_or(QString()).trimmed().isEmpty();
  const QString wanted = hasModel ? displayModel(printer) : fallback;
  picker.initialIndex = std::max(0, int(picker.names.indexOf(wanted)));
  return picker;
}

// ---------------------------------------------------------------------------------------
// Camera issue

CameraIssueDialogModel CameraIssueDialogModel::from(const PrinterConfig& printer, const CameraHealth& health) {
  CameraIssueDialogModel model;
  model.iconColor = health.kind == CameraIssueKind::liveviewOff ? ThemeColors::amber : ThemeColors::red;
  model.title = health.message;
  model.nameLine = dialogNameLine(printer);
  model.ipLine = QStringLiteral("IP: ") + printer.ipAddress;
  if (!health.detail.isEmpty()) model.detail = health.detail;
  if (!health.hint.isEmpty()) model.hint = health.hint;
  return model;
}
