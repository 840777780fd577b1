#pragma once

#include <QString>

// Identification of Bambu printers on the LAN.
class BambuMqttProbe {
 public:
  // True when the text has the shape of the serial a Bambu printer shows under
  // Settings → WLAN → LAN, as opposed to a cloud id (BMBU…) or another brand's serial.
  static bool looksLikeBambuLanSerial(const QString& text);
};
