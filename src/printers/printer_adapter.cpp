#include "printers/printer_adapter.h"

#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_printer_adapter.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "printers/prusa/prusa_printer_adapter.h"

std::shared_ptr<PrinterAdapter> createAdapter(PrinterConfigPtr config, AdapterCallbacks callbacks) {
  if (config->type == PrinterType::bambu) {
    return std::make_shared<BambuPrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                 callbacks.onRuntimeState);
  }
  if (config->type == PrinterType::prusa) {
    return std::make_shared<PrusaPrinterAdapter>(config, callbacks.onConfigChanged, callbacks.onFirmware,
                                                 callbacks.onModel, callbacks.onRuntimeState);
  }
  if (config->type == PrinterType::elegoo && config->elegooProtocol == ElegooProtocol::cc2) {
    return std::make_shared<ElegooCc2PrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                     callbacks.onRuntimeState);
  }
  if (config->type == PrinterType::qidi || config->type == PrinterType::snapmaker ||
      (config->type == PrinterType::elegoo && config->elegooProtocol == ElegooProtocol::moonraker)) {
    return std::make_shared<MoonrakerPrinterAdapter>(config, callbacks.onFirmware, callbacks.onRuntimeState);
  }
  // Elegoo over SDCP (cc1, and a printer with no protocol): the first Centauri Carbon.
  return std::make_shared<ElegooPrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                callbacks.onRuntimeState);
}
