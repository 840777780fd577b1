#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>

// How an Elegoo printer is reached: SDCP (Centauri Carbon), the Centauri Carbon 2's
// MQTT, or Moonraker (Neptune 4 family). A printer without one counts as cc1.
class ElegooProtocol {
 public:
  enum Value { cc1, cc2, moonraker };

  constexpr ElegooProtocol(Value value) : _value(value) {}  // NOLINT: used like an enum
  constexpr operator Value() const { return _value; }

  static constexpr std::array<Value, 3> values() { return {cc1, cc2, moonraker}; }

  // Value name, as in "cc2".
  QString name() const;
  // The text written to stored and exchanged JSON.
  QString wireText() const;
  // "ElegooProtocol.cc2", the form used inside messages.
  QString toString() const;

  // The value whose wire text equals the trimmed text exactly; none otherwise.
  static std::optional<ElegooProtocol> fromWire(const QString& text);
  // Like fromWire, but also reads the "elegoo_"-prefixed texts that earlier
  // configurations stored.
  static std::optional<ElegooProtocol> fromStored(const QString& text);

 private:
  Value _value;
};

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
