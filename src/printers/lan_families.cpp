#include "printers/lan_families.h"

#include <algorithm>

namespace {

// A family this build knows: the wizard's guides of its brands, and the family over the
// real LAN.
struct FamilyKind {
  QList<BrandGuide> (*guides)();
  std::shared_ptr<PrinterFamily> (*overLan)(const LanFamilyTimings& timings);
};

// In the order discovery runs ask them. A new family is one line here.
const QList<FamilyKind>& familyKinds() {
  static const QList<FamilyKind> kinds = {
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
  return kinds;
}

// The families without their networks, for the questions that need none.
const PrinterFamilies& knownFamilies() {
  static const PrinterFamiliesPtr families = lanPrinterFamilies();
  return *families;
}

}  // namespace

PrinterFamiliesPtr lanPrinterFamilies(LanFamilyTimings timings) {
  std::vector<std::shared_ptr<PrinterFamily>> families;
  for (const FamilyKind& kind : familyKinds()) families.push_back(kind.overLan(timings));
  return std::make_shared<PrinterFamilies>(std::move(families), std::make_shared<SystemLocalNetworks>());
}

QList<BrandGuide> brandGuides() {
  QList<BrandGuide> guides;
  for (const FamilyKind& kind : familyKinds()) guides += kind.guides();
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
  const std::shared_ptr<PrinterFamily> family = knownFamilies().of(device);
  return family && family->userPicksMake();
}

bool isKlipperPrinter(const PrinterConfig& printer) {
  const std::shared_ptr<PrinterFamily> family = knownFamilies().of(printer);
  return family && family->userPicksMake();
}
