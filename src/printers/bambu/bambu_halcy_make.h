#pragma once

#include <QString>
#include <QStringList>

// Bambu printer-make names as the cloud knows them.
class BambuHalcyMake {
 public:
  // The thirteen make names, in the order the user interface offers them.
  static const QStringList& makeNames();
  // Make name for a model code or model name; "Bambu A1 Mini" when nothing matches.
  static QString toHalcyName(const QString& model);
  static bool isHalcyMakeName(const QString& text);
};
