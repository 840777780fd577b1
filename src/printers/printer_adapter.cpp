#include "printers/printer_adapter.h"

#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_printer_adapter.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "printers/printer_errors.h"
#include "printers/prusa/prusa_printer_adapter.h"

namespace {

// Stands in for a family whose adapter is not part of this build: every link attempt
// fails with a clear error, which the session handles like any connect failure.
class UnavailableFamilyAdapter : public PrinterAdapter {
 public:
  explicit UnavailableFamilyAdapter(QString family) : _family(std::move(family)) {}

  QCoro::Task<> connect() override {
    _fail();
    co_return;
  }
  QCoro::Task<> disconnect() override { co_return; }
  PrinterRuntimeState runtimeState() const override { return {}; }
  std::optional<QString> firmwareVersion() const override { return std::nullopt; }
  QCoro::Task<> sendGcode(QString) override {
    _fail();
    co_return;
  }
  QCoro::Task<std::optional<QString>> captureCameraFrame() override { co_return std::nullopt; }
  QCoro::Task<> startCloudPrint(Json, QString) override {
    _fail();
    co_return;
  }
  QCoro::Task<> pause(std::optional<QString>) override {
    _fail();
    co_return;
  }
  QCoro::Task<> resume() override {
    _fail();
    co_return;
  }
  QCoro::Task<> cancel() override {
    _fail();
    co_return;
  }
  QCoro::Task<> confirmPrintRemoval() override {
    _fail();
    co_return;
  }
  QCoro::Task<> handleCustomCommand(QString) override {
    _fail();
    co_return;
  }
  QCoro::Task<> jogPrinter(Json) override {
    _fail();
    co_return;
  }
  CloudStatusFigures cloudStatusFigures(const std::optional<QString>&) const override { return {}; }
  bool cameraAvailable() const override { return false; }

 private:
  [[noreturn]] void _fail() const { throw PrinterFamilyUnavailable(_family); }

  QString _family;
};

QString familyOf(const PrinterConfig& config) {
  switch (config.type) {
    case PrinterType::bambu: return QStringLiteral("Bambu Lab");
    case PrinterType::prusa: return QStringLiteral("Prusa (PrusaLink)");
    case PrinterType::qidi: return QStringLiteral("QIDI (Moonraker)");
    case PrinterType::snapmaker: return QStringLiteral("Snapmaker (Moonraker)");
    case PrinterType::elegoo:
      if (config.elegooProtocol == ElegooProtocol::moonraker) return QStringLiteral("Elegoo (Moonraker)");
      if (config.elegooProtocol == ElegooProtocol::cc2) return QStringLiteral("Elegoo Centauri Carbon 2");
      return QStringLiteral("Elegoo Centauri Carbon");
  }
  return QStringLiteral("Unknown");
}

}  // namespace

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
  if (config->type == PrinterType::elegoo) {
    // No protocol counts as the first Centauri Carbon.
    return std::make_shared<ElegooPrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                  callbacks.onRuntimeState);
  }
  return std::make_shared<UnavailableFamilyAdapter>(familyOf(*config));
}
