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

// Every family over the real LAN and this machine's interfaces, in the order discovery
// runs ask them. A new family is one line here.
PrinterFamiliesPtr lanPrinterFamilies(LanFamilyTimings timings = {});
