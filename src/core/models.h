#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "core/cloud_status.h"
#include "core/errors.h"
#include "core/json.h"

// Enumerations. Value names are also their stored and logged texts; the declaration
// order is the index every per-family choice uses.
enum class PrinterType { bambu, prusa, elegoo, qidi, snapmaker };
enum class PrusaAuthMode { apiKey, digest };
enum class BridgeConnectionState { offline, lanOnly, online };
enum class PrinterSearchStatus { searching, notFound };
enum class CameraIssueKind {
  none,
  probing,
  liveviewOff,
  modelUnknown,
  missingAccessCode,
  ffmpegMissing,
  captureFailed,
  other
};
enum class FdPressure { ok, warning, critical, unknown };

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

inline constexpr std::array<PrinterType, 5> allPrinterTypes = {
    PrinterType::bambu, PrinterType::prusa, PrinterType::elegoo, PrinterType::qidi,
    PrinterType::snapmaker};

// Value name ("bambu").
QString valueName(PrinterType value);
QString valueName(PrusaAuthMode value);
QString valueName(BridgeConnectionState value);
QString valueName(PrinterSearchStatus value);
QString valueName(CameraIssueKind value);
QString valueName(FdPressure value);

// Text form inside messages: type name, "." and value name ("PrinterType.bambu").
QString enumText(PrinterType value);
QString enumText(PrusaAuthMode value);
QString enumText(BridgeConnectionState value);
QString enumText(PrinterSearchStatus value);
QString enumText(CameraIssueKind value);
QString enumText(FdPressure value);

// Exact value names only; none for anything else.
std::optional<PrinterType> printerTypeFromName(const QString& name);
std::optional<PrusaAuthMode> prusaAuthModeFromName(const QString& name);

// A stored or exchanged document that does not have the expected shape.
class ModelFormatError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// One registered printer. One object is shared (through PrinterConfigPtr) by the
// manager, the printer's session, its adapter and its cloud client for as long as the
// printer is configured; each of them may change fields.
class PrinterConfig {
 public:
  QString id;  // UUID; names the printer's job directory and key folder
  PrinterType type = PrinterType::bambu;
  QString lanSerial;
  QString ipAddress;
  QString accessCredential;  // access code, API key or password, by family
  std::optional<QString> model;
  std::optional<QString> name;
  std::optional<QString> cloudSerial;
  std::optional<QString> mac;
  bool registered = false;
  std::optional<PrusaAuthMode> prusaAuthMode;
  std::optional<QString> prusaUsername;
  std::optional<ElegooProtocol> elegooProtocol;

  Json toJson() const;
  // Strict: a missing or mistyped key, an unknown type or auth mode, or an id that is
  // not a UUID raises ModelFormatError. Unknown Elegoo protocol texts read as none.
  static PrinterConfig fromJson(const Json& doc);

  QString mfg() const { return valueName(type); }
  // The name lines and messages give the printer: its cloud serial, or its LAN serial
  // while it has none.
  QString cloudOrLanSerial() const;
};

using PrinterConfigPtr = std::shared_ptr<PrinterConfig>;

// Camera condition shown in the printers table.
struct CameraHealth {
  CameraIssueKind kind = CameraIssueKind::none;
  QString message;  // short title, e.g. "Camera OK"
  QString detail;   // may be empty
  QString hint;     // what to do; may be empty

  bool operator==(const CameraHealth&) const = default;
};

// Live state of one printer. A default-constructed value is the fresh state: offline,
// status idle, every flag false and everything else none.
struct PrinterRuntimeState {
  BridgeConnectionState connection = BridgeConnectionState::offline;
  std::optional<QDateTime> lastReportAt;
  std::optional<double> nozzleTemp;
  std::optional<double> nozzleTarget;
  std::optional<double> bedTemp;
  std::optional<double> bedTarget;
  std::optional<double> chamberTemp;
  std::optional<double> chamberTarget;
  std::optional<QString> progressDetail;
  std::optional<QString> jobId;
  std::optional<qint64> printSeconds;
  std::optional<qint64> filamentUsed;   // millimetres
  std::optional<qint64> estimatedTime;  // seconds remaining
  CloudStatus halcyStatusCode = CloudStatus::idle;
  std::optional<QString> gcodeState;
  bool cloudConnected = false;
  bool lanConnected = false;
  std::optional<QString> cloudError;
  std::optional<CameraHealth> cameraHealth;
  std::optional<bool> developerMode;
  bool accessCodeRejected = false;
  bool cloudKeyRejected = false;
  bool localNetworkDenied = false;

  bool operator==(const PrinterRuntimeState&) const = default;
};

// The cloud account. The server address is a build setting, not part of the account.
struct Credentials {
  QString email;
  QString pin;
  QString statusServer = QStringLiteral(HALCY_CLOUD_SERVER);

  bool isValid() const { return !email.isEmpty() && !pin.isEmpty(); }
  bool sameAs(const Credentials& other) const { return email == other.email && pin == other.pin; }
};

// A printer found on the LAN. Two records of the same brand, serial and address are
// the same device, whatever their names or models say.
struct DiscoveredDevice {
  PrinterType brand = PrinterType::bambu;
  QString serial;  // may be a placeholder such as "unknown-<ip>" or "<brand>-<ip>"
  QString name;    // empty when unknown
  QString ip;
  std::optional<QString> model;
  std::optional<ElegooProtocol> elegooProtocol;

  bool operator==(const DiscoveredDevice& other) const {
    return brand == other.brand && serial == other.serial && ip == other.ip;
  }

  QString deviceKey() const;  // "bambu:192.168.1.40"
  QString manufacturer() const;
};

size_t qHash(const DiscoveredDevice& device, size_t seed = 0);

template <>
struct std::hash<DiscoveredDevice> {
  size_t operator()(const DiscoveredDevice& device) const { return qHash(device); }
};

// Family word used where a printer has no model ("Bambu", "QIDI").
QString familyName(PrinterType type);
