#pragma once

#include <QString>

#include "core/models.h"

// The serial as users see it: Elegoo serials lose a trailing run of four or more
// zeros (unless nothing would remain); other brands show theirs unchanged.
QString displaySerial(PrinterType brand, const QString& serial);

// Title of a found printer in lists: its cloud make name, or for Klipper printers the
// family label with the host name.
QString discoveredListTitle(const DiscoveredDevice& device);
// How an Elegoo printer was reached ("SDCP (UDP :3000)").
QString elegooProtocolLabel(std::optional<ElegooProtocol> protocol);

// "<ip> • <serial>", or "<ip> • serial not found yet" while the serial is a placeholder.
QString discoveredListSubtitle(const DiscoveredDevice& device);
