#include "printers/lan_families.h"

#include <algorithm>

namespace {

// In the order discovery runs ask them. A new family is one line here.
QList<PrinterFamilyKind> standardKinds() {
  return {
      {&BambuFamily::guides,
       [](const LanFamilyTimings& t) -> std::shared_ptr<PrinterFamily> {
         return std::make_shared<BambuFamily>(std::make_shared<LanBambuNetwork>(t.bambu));
       }},
      {&ElegooFamily::guides,
       [](const LanFamilyTimings& t) -> std::shared_ptr<PrinterFamily> {
         return std::make_shared<ElegooFamily>(std::make_shared<LanElegooNetwork>(t.elegoo));
       }},
      {&MoonrakerFamily::guides,
       [](const LanFamilyTimings& t) -> std::shared_ptr<PrinterFamily> {
         return std::make_shared<MoonrakerFamily>(std::make_shared<LanMoonrakerNetwork>(t.moonraker));
       }},
      {&PrusaFamily::guides,
       [](const LanFamilyTimings& t) -> std::shared_ptr<PrinterFamily> {
         return std::make_shared<PrusaFamily>(std::make_shared<LanPrusaNetwork>(t.prusa));
       }},
  };
}

PrinterFamiliesPtr tableOf(const QList<PrinterFamilyKind>& kinds, const LanFamilyTimings& timings) {
  std::vector<std::shared_ptr<PrinterFamily>> families;
  for (const PrinterFamilyKind& kind : kinds) families.push_back(kind.overLan(timings));
  return std::make_shared<PrinterFamilies>(std::move(families), std::make_shared<SystemLocalNetworks>());
}

struct Registry {
  QList<PrinterFamilyKind> kinds = standardKinds();
  // The families for the questions that reach no printer; made again when the kinds change.
  PrinterFamiliesPtr known = tableOf(kinds, {});
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

const QList<PrinterFamilyKind>& printerFamilyKinds() { return registry().kinds; }

void setPrinterFamilyKinds(QList<PrinterFamilyKind> kinds) {
  registry().kinds = std::move(kinds);
  registry().known = tableOf(registry().kinds, {});
}

PrinterFamiliesPtr lanPrinterFamilies(LanFamilyTimings timings) { return tableOf(registry().kinds, timings); }

QList<BrandGuide> brandGuides() {
  QList<BrandGuide> guides;
  for (const PrinterFamilyKind& kind : printerFamilyKinds()) guides += kind.guides();
  std::stable_sort(guides.begin(), guides.end(),
                   [](const BrandGuide& a, const BrandGuide& b) { return a.order < b.order; });
  return guides;
}

std::optional<BrandGuide> brandGuide(PrinterType brand) {
  for (const BrandGuide& guide : brandGuides()) {
    if (guide.brand == brand) return guide;
  }
  return std::nullopt;
}

bool isKlipperDevice(const DiscoveredDevice& device) {
  const std::shared_ptr<PrinterFamily> family = registry().known->of(device);
  return family && family->userPicksMake();
}

bool isKlipperPrinter(const PrinterConfig& printer) {
  const std::shared_ptr<PrinterFamily> family = registry().known->of(printer);
  return family && family->userPicksMake();
}
