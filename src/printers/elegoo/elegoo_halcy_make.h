#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "core/models.h"

// Elegoo printer-make names as the cloud knows them.
class ElegooHalcyMake {
 public:
  static const QStringList& makeNames();
  static QString toHalcyName(const QString& model,
                             std::optional<ElegooProtocol> protocol = std::nullopt);
  static bool isHalcyMakeName(const QString& text);
  static bool hasCamera(const QString& model,
                        std::optional<ElegooProtocol> protocol = std::nullopt);
};
