#pragma once

#include <QString>
#include <functional>

#include "core/models.h"
#include "ui/printers/printer_dialog_models.h"

class ModalSheet;
class QWidget;

// The dialogs a printer row opens, each as a sheet over the window that holds
// `anchor`. The caller decides what a confirmed choice does; the access-code and
// find-printer dialogs run their operation themselves and close on success.
namespace printer_dialogs {

// Results the confirming buttons close with (dismissed is no).
inline constexpr int confirmed = 1;

// Not closed by a click outside it; Escape and Cancel work only while idle.
ModalSheet* openAccessCode(QWidget* anchor, const PrinterConfig& printer, AccessCodeDialogModel::Save save);
// Closed by a click outside it, also while it works (the result is then dropped).
ModalSheet* openFindPrinter(QWidget* anchor, const PrinterConfig& printer, FindPrinterDialogModel::SetAddress setAddress,
                            FindPrinterDialogModel::Search search);
// "Save" hands the chosen make name to `onSave`, then closes.
ModalSheet* openModelPicker(QWidget* anchor, const PrinterConfig& printer, std::function<void(QString)> onSave);
// Only the confirming button calls `onYes`.
ModalSheet* openUnbind(QWidget* anchor, std::function<void()> onYes);
ModalSheet* openReregister(QWidget* anchor, const PrinterConfig& printer, std::function<void()> onYes);
// "Copy IP" calls `onCopyIp` and leaves the dialog open.
ModalSheet* openCameraIssue(QWidget* anchor, const PrinterConfig& printer, const CameraHealth& health,
                            std::function<void()> onCopyIp);
ModalSheet* openDevModeHelp(QWidget* anchor, const PrinterConfig& printer);

}  // namespace printer_dialogs
