#include "printers/lan_families.h"

PrinterFamiliesPtr lanPrinterFamilies(LanFamilyTimings timings) {
  return std::make_shared<PrinterFamilies>(
      std::vector<std::shared_ptr<PrinterFamily>>{
          std::make_shared<BambuFamily>(std::make_shared<LanBambuNetwork>(timings.bambu)),
          std::make_shared<ElegooFamily>(std::make_shared<LanElegooNetwork>(timings.elegoo)),
          std::make_shared<MoonrakerFamily>(std::make_shared<LanMoonrakerNetwork>(timings.moonraker)),
          std::make_shared<PrusaFamily>(std::make_shared<LanPrusaNetwork>(timings.prusa)),
      },
      std::make_shared<SystemLocalNetworks>());
}
