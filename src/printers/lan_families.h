#pragma once

#include "printers/bambu/bambu_family.h"
#include "printers/elegoo/elegoo_family.h"
#include "printers/family_table.h"
#include "printers/moonraker/moonraker_family.h"
#include "printers/prusa/prusa_family.h"

// Durations of the families' real finders and checks; tests shrink them.
struct LanFamilyTimings {
  LanBambuTimings bambu;
  LanElegooTimings elegoo;
  LanMoonrakerTimings moonraker;
  LanPrusaTimings prusa;
};

// A family this build knows: the wizard's guides of its brands, and the family over the
// real LAN.
struct PrinterFamilyKind {
  std::function<QList<BrandGuide>()> guides;
  std::function<std::shared_ptr<PrinterFamily>(const LanFamilyTimings& timings)> overLan;
};

// The families this build knows, in the order discovery runs ask them (registered in
// lan_families.cpp, one line each). Tests may put others in their place.
const QList<PrinterFamilyKind>& printerFamilyKinds();
void setPrinterFamilyKinds(QList<PrinterFamilyKind> kinds);

// Every family over the real LAN and this machine's interfaces.
PrinterFamiliesPtr lanPrinterFamilies(LanFamilyTimings timings = {});
