#pragma once

#include <QString>
#include <QStringList>

// Snapmaker printer-make names as the cloud knows them: the U1 only.
class SnapmakerHalcyMake {
 public:
  static const QStringList& makeNames();
  static QString toHalcyName(const QString& model);
  static bool isHalcyMakeName(const QString& text);
};
