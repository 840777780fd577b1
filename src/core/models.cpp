#include "core/models.h"

#include <QRegularExpression>
#include <QStringList>


namespace {

template <typename E, size_t N>
QString nameIn(const std::array<const char*, N>& names, E value) {
  const auto index = static_cast<size_t>(value);
  return index < N ? QString::fromLatin1(names[index]) : QString();
}

constexpr std::array<const char*, 5> printerTypeNames = {"bambu", "prusa", "elegoo", "qidi",
                                                         "snapmaker"};
constexpr std::array<const char*, 2> prusaAuthModeNames = {"apiKey", "digest"};
constexpr std::array<const char*, 3> connectionStateNames = {"offline", "lanOnly", "online"};
constexpr std::array<const char*, 2> searchStatusNames = {"searching", "notFound"};
constexpr std::array<const char*, 8> cameraIssueNames = {
    "none", "probing", "liveviewOff", "modelUnknown", "missingAccessCode", "ffmpegMissing",
    "captureFailed", "other"};
constexpr std::array<const char*, 4> fdPressureNames = {"ok", "warning", "critical", "unknown"};

template <typename E, size_t N>
std::optional<E> valueNamed(const std::array<const char*, N>& names, const QString& name) {
  for (size_t i = 0; i < N; ++i) {
    if (name == QLatin1String(names[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

QString valueName(PrinterType value) { return nameIn(printerTypeNames, value); }
QString valueName(PrusaAuthMode value) { return nameIn(prusaAuthModeNames, value); }
QString valueName(BridgeConnectionState value) { return nameIn(connectionStateNames, value); }
QString valueName(PrinterSearchStatus value) { return nameIn(searchStatusNames, value); }
QString valueName(CameraIssueKind value) { return nameIn(cameraIssueNames, value); }
QString valueName(FdPressure value) { return nameIn(fdPressureNames, value); }

QString enumText(PrinterType value) { return QStringLiteral("PrinterType.") + valueName(value); }
QString enumText(PrusaAuthMode value) { return QStringLiteral("PrusaAuthMode.") + valueName(value); }
QString enumText(BridgeConnectionState value) {
  return QStringLiteral("BridgeConnectionState.") + valueName(value);
}
QString enumText(PrinterSearchStatus value) {
  return QStringLiteral("PrinterSearchStatus.") + valueName(value);
}
QString enumText(CameraIssueKind value) {
  return QStringLiteral("CameraIssueKind.") + valueName(value);
}
QString enumText(FdPressure value) { return QStringLiteral("FdPressure.") + valueName(value); }

std::optional<PrinterType> printerTypeFromName(const QString& name) {
  return valueNamed<PrinterType>(printerTypeNames, name);
}
std::optional<PrusaAuthMode> prusaAuthModeFromName(const QString& name) {
  return valueNamed<PrusaAuthMode>(prusaAuthModeNames, name);
}

// ---------------------------------------------------------------------------------------
// ElegooProtocol

QString ElegooProtocol::name() const {
  switch (_value) {
    case cc1: return QStringLiteral("cc1");
    case cc2: return QStringLiteral("cc2");
    case moonraker: return QStringLiteral("moonraker");
  }
  return {};
}

QString ElegooProtocol::wireText() const { return name(); }

QString ElegooProtocol::toString() const { return QStringLiteral("ElegooProtocol.") + name(); }

std::optional<ElegooProtocol> ElegooProtocol::fromWire(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  for (Value v : values()) {
    if (ElegooProtocol(v).wireText() == trimmed) return ElegooProtocol(v);
  }
  return std::nullopt;
}

std::optional<ElegooProtocol> ElegooProtocol::fromStored(const QString& text) {
  const QString trimmed = text.trimmed();
  static const QString legacyPrefix = QStringLiteral("elegoo_");
  if (trimmed.startsWith(legacyPrefix)) return fromWire(trimmed.mid(legacyPrefix.size()));
  return fromWire(trimmed);
}

// ---------------------------------------------------------------------------------------
// PrinterConfig

namespace {

Json optionalText(const std::optional<QString>& value) {
  return value ? Json(json::str(*value)) : Json(nullptr);
}

[[noreturn]] void refuse(const QString& problem) {
  throw ModelFormatError(QStringLiteral("Invalid printer configuration: ") + problem);
}

QString quoted(const char* key) { return QStringLiteral("\"%1\"").arg(QLatin1String(key)); }

QString requiredText(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) refuse(quoted(key) + QStringLiteral(" is missing"));
  if (!it->is_string()) {
    refuse(quoted(key) + QStringLiteral(" must be a text, not ") + QString::fromLatin1(it->type_name()));
  }
  return json::qstr(it->get<std::string>());
}

std::optional<QString> optionalText(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    refuse(quoted(key) + QStringLiteral(" must be a text or null, not ") +
           QString::fromLatin1(it->type_name()));
  }
  return json::qstr(it->get<std::string>());
}

// The id names folders on disk, so only the plain UUID form is let through.
bool isUuidText(const QString& id) {
  static const QRegularExpression uuid(QStringLiteral(
      "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
  return uuid.match(id).hasMatch();
}

}  // namespace

Json PrinterConfig::toJson() const {
  Json doc = Json::object();
  doc["id"] = json::str(id);
  doc["type"] = json::str(valueName(type));
  doc["lanSerial"] = json::str(lanSerial);
  doc["ipAddress"] = json::str(ipAddress);
  doc["accessCredential"] = json::str(accessCredential);
  doc["model"] = optionalText(model);
  if (name && !name->isEmpty()) doc["name"] = json::str(*name);
  doc["cloudSerial"] = optionalText(cloudSerial);
  doc["mac"] = optionalText(mac);
  doc["registered"] = registered;
  if (prusaAuthMode) doc["prusaAuthMode"] = json::str(valueName(*prusaAuthMode));
  if (prusaUsername && !prusaUsername->isEmpty()) doc["prusaUsername"] = json::str(*prusaUsername);
  if (elegooProtocol) doc["elegooProtocol"] = json::str(elegooProtocol->wireText());
  return doc;
}

PrinterConfig PrinterConfig::fromJson(const Json& doc) {
  if (!doc.is_object()) {
    refuse(QStringLiteral("expected an object, not ") + QString::fromLatin1(doc.type_name()));
  }
  PrinterConfig config;
  config.id = requiredText(doc, "id");
  if (!isUuidText(config.id)) refuse(QStringLiteral("\"id\" is not a UUID: \"%1\"").arg(config.id));
  const QString typeName = requiredText(doc, "type");
  const auto type = printerTypeFromName(typeName);
  if (!type) refuse(QStringLiteral("unknown printer type \"%1\"").arg(typeName));
  config.type = *type;
  config.lanSerial = requiredText(doc, "lanSerial");
  config.ipAddress = requiredText(doc, "ipAddress");
  config.accessCredential = requiredText(doc, "accessCredential");
  config.model = optionalText(doc, "model");
  config.name = optionalText(doc, "name");
  if (config.name && config.name->isEmpty()) config.name.reset();
  config.cloudSerial = optionalText(doc, "cloudSerial");
  config.mac = optionalText(doc, "mac");

  if (const auto it = doc.find("registered"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      refuse(QStringLiteral("\"registered\" must be true or false, not ") +
             QString::fromLatin1(it->type_name()));
    }
    config.registered = it->get<bool>();
  }
  if (const auto mode = optionalText(doc, "prusaAuthMode")) {
    config.prusaAuthMode = prusaAuthModeFromName(*mode);
    if (!config.prusaAuthMode) refuse(QStringLiteral("unknown PrusaLink mode \"%1\"").arg(*mode));
  }
  config.prusaUsername = optionalText(doc, "prusaUsername");
  if (const auto protocol = optionalText(doc, "elegooProtocol")) {
    config.elegooProtocol = ElegooProtocol::fromStored(*protocol);
  }
  return config;
}

QString PrinterConfig::cloudOrLanSerial() const {
  return cloudSerial && !cloudSerial->isEmpty() ? *cloudSerial : lanSerial;
}

// ---------------------------------------------------------------------------------------
// DiscoveredDevice

QString DiscoveredDevice::deviceKey() const { return valueName(brand) + u':' + ip; }

QString DiscoveredDevice::manufacturer() const {
  switch (brand) {
    case PrinterType::bambu: return QStringLiteral("Bambu Lab");
    case PrinterType::prusa: return QStringLiteral("Prusa");
    case PrinterType::elegoo: return QStringLiteral("Elegoo");
    case PrinterType::qidi: return QStringLiteral("QIDI");
    case PrinterType::snapmaker: return QStringLiteral("Snapmaker");
  }
  return {};
}

size_t qHash(const DiscoveredDevice& device, size_t seed) {
  return qHashMulti(seed, static_cast<int>(device.brand), device.serial, device.ip);
}

// ---------------------------------------------------------------------------------------
// Per-family helpers

QString familyName(PrinterType type) {
  switch (type) {
    case PrinterType::bambu: return QStringLiteral("Bambu");
    case PrinterType::prusa: return QStringLiteral("Prusa");
    case PrinterType::elegoo: return QStringLiteral("Elegoo");
    case PrinterType::qidi: return QStringLiteral("QIDI");
    case PrinterType::snapmaker: return QStringLiteral("Snapmaker");
  }
  return {};
}
