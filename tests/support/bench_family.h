#pragma once

// A printer family that exists only in tests: its printers are records in memory and
// its wizard guide is its own. Registering it (one entry, as a real family registers
// in lan_families.cpp) is all the wizard and the manager need to offer it.

#include <QHash>

#include "core/errors.h"
#include "printers/family_table.h"
#include "printers/lan_families.h"

namespace testing_support {

// The core data model has a closed set of brands, so the bench family speaks for one
// of them (Snapmaker) in a registry where it stands alone.
class BenchFamily : public PrinterFamily {
 public:
  static constexpr PrinterType brand = PrinterType::snapmaker;

  // The printers on the bench, by address.
  QHash<QString, DiscoveredDevice> printers;
  QStringList calls;

  static DiscoveredDevice printer(const QString& serial, const QString& ip) {
    return DiscoveredDevice{brand, serial, QStringLiteral("bench ") + serial, ip, QStringLiteral("T1"), std::nullopt};
  }

  static QList<BrandGuide> guides() {
    BrandGuide g;
    g.brand = brand;
    g.name = QStringLiteral("Bench");
    g.models = QStringLiteral("T1, T2");
    g.color = 0xFF336699;
    g.dialogTitle = QStringLiteral("Add Bench Printer");
    g.setupTitle = QStringLiteral("How to set up a bench printer");
    g.setupSubtitle = QStringLiteral("Bench (T1, T2)");
    g.setupLines = {QStringLiteral("1. Put it on the bench")};
    g.scanHint = QStringLiteral("Bench: switch it on");
    g.credentialStep = BrandGuide::CredentialStep::afterFind;
    g.credentialLabel = QStringLiteral("Bench key");
    g.validSerial = [](const QString& serial) { return serial.startsWith(QStringLiteral("BENCH")); };
    g.notFoundAt = [](const QString& address) { return QStringLiteral("No bench printer at ") + address; };
    return {g};
  }

  QString key() const override { return QStringLiteral("bench"); }
  QList<PrinterType> brands() const override { return {brand}; }
  bool owns(PrinterType type, std::optional<ElegooProtocol>) const override { return type == brand; }
  bool searchedFor(std::optional<PrinterType> asked) const override { return !asked || *asked == brand; }

  QCoro::Task<QList<DiscoveredDevice>> discover(DiscoveryStage stage, FamilyContextPtr) override {
    calls << QStringLiteral("discover");
    stage.progress(QStringLiteral("Searching the bench\u2026"), 0.5);
    co_return printers.values();
  }
  QCoro::Task<AddressProbe> probeAddress(AddressProbe probe, AddressProbe::Round round, FamilyContextPtr) override {
    if (round == AddressProbe::Round::direct && printers.contains(probe.ip)) probe.found << printers.value(probe.ip);
    co_return probe;
  }
  QCoro::Task<PrinterConfig> prepareAdd(AddPrinterRequest request, FamilyContextPtr) override {
    calls << QStringLiteral("prepareAdd ") + request.accessCredential;
    if (request.accessCredential.isEmpty()) throw StateError(QStringLiteral("Enter the bench key."));
    co_return family_detail::newPrinterSettings(request, request.device.serial, QStringLiteral("Bench T1"));
  }
  QCoro::Task<std::optional<QString>> checkAccessCode(PrinterConfigPtr printer, QString code, FamilyContextPtr) override {
    calls << QStringLiteral("checkAccessCode ") + printer->lanSerial + u' ' + code;
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<DiscoveredDevice>> identifyAt(PrinterConfigPtr, QString ip, bool, FamilyContextPtr) override {
    if (!printers.contains(ip)) co_return std::nullopt;
    co_return printers.value(ip);
  }
  QCoro::Task<std::optional<QString>> findBySerial(PrinterConfigPtr printer, FamilyContextPtr) override {
    for (const DiscoveredDevice& device : printers) {
      if (device.serial == printer->lanSerial) co_return device.ip;
    }
    co_return std::nullopt;
  }
};

// Puts the bench family alone in the registry for the life of this object.
class BenchFamilyRegistration {
 public:
  explicit BenchFamilyRegistration(std::shared_ptr<BenchFamily> family) : _saved(printerFamilyKinds()) {
    setPrinterFamilyKinds({PrinterFamilyKind{&BenchFamily::guides, [family](const LanFamilyTimings&) {
                                               return std::static_pointer_cast<PrinterFamily>(family);
                                             }}});
  }
  ~BenchFamilyRegistration() { setPrinterFamilyKinds(_saved); }

 private:
  QList<PrinterFamilyKind> _saved;
};

}  // namespace testing_support
