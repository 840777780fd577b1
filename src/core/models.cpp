#include "core/models.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/printer_mac.h"
#include "printers/bambu/bambu_halcy_make.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/prusa/prusa_halcy_make.h"
#include "printers/prusa/prusa_link_credentials.h"
#include "printers/qidi/qidi_halcy_make.h"
#include "printers/snapmaker/snapmaker_halcy_make.h"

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

QString PrinterConfig::displayModel() const {
  if (model && !model->isEmpty()) return halcyMakeFor(type, *model, elegooProtocol);
  return familyName(type);
}

QString PrinterConfig::halcyPrinterMake() const {
  return halcyMakeFor(type, model.value_or(QString()), elegooProtocol);
}

QString PrinterConfig::cloudOrLanSerial() const {
  return cloudSerial && !cloudSerial->isEmpty() ? *cloudSerial : lanSerial;
}

QString PrinterConfig::label() const {
  return displayModel() + QStringLiteral(" (") + cloudOrLanSerial() + QStringLiteral(")");
}

std::optional<QString> PrinterConfig::modelSubtitle() const {
  const QString trimmed = name.value_or(QString()).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  auto same = [&](const QString& other) {
    return trimmed.compare(other.trimmed(), Qt::CaseInsensitive) == 0;
  };
  if (same(displayModel()) || same(lanSerial)) return std::nullopt;
  if (cloudSerial && same(*cloudSerial)) return std::nullopt;
  return trimmed;
}

QString PrinterConfig::registrationMac() const { return registrationMacFor(type, lanSerial); }

PrusaLinkCredentials PrinterConfig::prusaCredentials() const {
  const QString user =
      prusaUsername && !prusaUsername->isEmpty() ? *prusaUsername : QStringLiteral("maker");
  return PrusaLinkCredentials{accessCredential, user, prusaAuthMode};
}

// ---------------------------------------------------------------------------------------
// DiscoveredDevice

QString DiscoveredDevice::deviceKey() const { return valueName(brand) + u':' + ip; }

bool DiscoveredDevice::hasKnownSerial() const {
  if (serial.isEmpty() || serial.startsWith(QLatin1String("unknown-"))) return false;
  if (brand == PrinterType::bambu) return BambuMqttProbe::looksLikeBambuLanSerial(serial);
  // Discovery writes "<brand>-<ip>" when a device tells no serial.
  return !serial.startsWith(valueName(brand) + u'-');
}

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

Json DiscoveredDevice::toJson() const {
  Json doc = Json::object();
  doc["manufacturer"] = json::str(manufacturer());
  doc["model"] = optionalText(model);
  doc["ip"] = json::str(ip);
  doc["serial"] = hasKnownSerial() ? Json(json::str(serial)) : Json(nullptr);
  if (!name.isEmpty() && (!model || name != *model)) doc["name"] = json::str(name);
  if (elegooProtocol) {
    doc["protocol"] = json::str(elegooProtocol->wireText());
  } else if (brand == PrinterType::qidi || brand == PrinterType::snapmaker) {
    doc["protocol"] = "moonraker";
  }
  doc["connectionState"] = "discovered";
  return doc;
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

QString halcyMakeFor(PrinterType type, const QString& model, std::optional<ElegooProtocol> protocol) {
  switch (type) {
    case PrinterType::bambu: return BambuHalcyMake::toHalcyName(model);
    case PrinterType::prusa: return PrusaHalcyMake::toHalcyName(model);
    case PrinterType::elegoo: return ElegooHalcyMake::toHalcyName(model, protocol);
    case PrinterType::qidi: return QidiHalcyMake::toHalcyName(model);
    case PrinterType::snapmaker: return SnapmakerHalcyMake::toHalcyName(model);
  }
  return {};
}

QString registrationMacFor(PrinterType type, const QString& lanSerial) {
  switch (type) {
    case PrinterType::bambu:
    case PrinterType::prusa:
      return PrinterMac::fromSerial(lanSerial);
    case PrinterType::elegoo:
    case PrinterType::qidi:
    case PrinterType::snapmaker:
      return PrinterMac::fromStableId(lanSerial);
  }
  return PrinterMac::fromStableId(lanSerial);
}
