#pragma once

#include <QString>
#include <QStringList>

// QIDI printer-make names as the cloud knows them.
class QidiHalcyMake {
 public:
  // In the order offered for choice; the first is the default.
  static const QStringList& makeNames();
  static QString toHalcyName(const QString& model);
  static bool isHalcyMakeName(const QString& text);
};
