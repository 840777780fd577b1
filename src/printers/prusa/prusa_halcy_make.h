#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

// Prusa printer-make names as the cloud knows them, from whatever the bridge knows
// about a printer: a PrusaLink model code ("1.4.0"), a model text or a host name.
class PrusaHalcyMake {
 public:
  // The eight make names in the order offered for choice (letter case is exact).
  static const QStringList& makeNames();
  // Never empty; "Prusa MK4" when nothing matches.
  static QString toHalcyName(const QString& model);
  static bool isHalcyMakeName(const QString& text);
  // Three dot-separated decimal integers, the form PrusaLink reports a printer type in.
  static bool looksLikeFirmwareTriple(const QString& text);
  static std::optional<QString> halcyNameForFirmwareTriple(const QString& text);
  // Model code of a LAN printer from its "/api/v1/info" and (optional, null when
  // absent) "/api/version" documents.
  static std::optional<QString> resolveLanModel(const Json& info, const Json& version = Json());
  static std::optional<QString> suggestFromHostname(const QString& hostName);

 private:
  static std::optional<QString> _legacyOriginalToken(const QString& original);
};
