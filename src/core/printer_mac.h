#pragma once

#include <QString>

// The pseudo MAC address a printer registers with the cloud under: six groups of two
// characters joined by ":", the first group "HC".
class PrinterMac {
 public:
  // From the MD5 digest of the id: "HC" and its first five bytes in lower-case hex.
  static QString fromStableId(const QString& stableId);
  // From the serial's last ten characters, cut into five pairs, case kept. A serial
  // shorter than that cannot be cut and gets the digest form of fromStableId.
  static QString fromSerial(const QString& serial);
};
