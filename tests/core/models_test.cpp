#include <gtest/gtest.h>

#include <unordered_set>

#include "core/models.h"

namespace {

const char* const kId = "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b";

PrinterConfig bareConfig(PrinterType type = PrinterType::bambu) {
  PrinterConfig c;
  c.id = QString::fromLatin1(kId);
  c.type = type;
  c.lanSerial = QStringLiteral("03W00A2C7701945");
  c.ipAddress = QStringLiteral("192.168.1.40");
  c.accessCredential = QStringLiteral("12345678");
  return c;
}

std::vector<std::string> keysOf(const Json& doc) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  return keys;
}

Json storedConfig() {
  return Json::parse(R"({"id":"3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b","type":"elegoo",
    "lanSerial":"ABC","ipAddress":"192.168.1.9","accessCredential":""})");
}

}  // namespace

TEST(PrinterConfigJson, BareConfigWritesExactlyTheRequiredKeysInOrder) {
  const Json doc = bareConfig().toJson();
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"id", "type", "lanSerial", "ipAddress",
                                                   "accessCredential", "model", "cloudSerial",
                                                   "mac", "registered"}));
  EXPECT_TRUE(doc["model"].is_null());
  EXPECT_TRUE(doc["cloudSerial"].is_null());
  EXPECT_TRUE(doc["mac"].is_null());
  EXPECT_EQ(doc["registered"], false);
  EXPECT_EQ(doc["type"], "bambu");
}

TEST(PrinterConfigJson, FullConfigRoundTripsInOrder) {
  PrinterConfig c = bareConfig(PrinterType::prusa);
  c.model = QStringLiteral("Prusa MK4");
  c.name = QStringLiteral("Workshop");
  c.cloudSerial = QStringLiteral("VTX123");
  c.mac = QStringLiteral("HC:00:A2:C7:70:19");
  c.registered = true;
  c.prusaAuthMode = PrusaAuthMode::digest;
  c.prusaUsername = QStringLiteral("maker2");
  c.elegooProtocol = ElegooProtocol::cc2;

  const Json doc = c.toJson();
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{
                             "id", "type", "lanSerial", "ipAddress", "accessCredential", "model",
                             "name", "cloudSerial", "mac", "registered", "prusaAuthMode",
                             "prusaUsername", "elegooProtocol"}));
  EXPECT_EQ(doc["prusaAuthMode"], "digest");
  EXPECT_EQ(doc["elegooProtocol"], "cc2");

  const PrinterConfig back = PrinterConfig::fromJson(Json::parse(doc.dump()));
  EXPECT_EQ(back.toJson(), doc);
  EXPECT_EQ(back.elegooProtocol, ElegooProtocol::cc2);
  EXPECT_EQ(back.prusaAuthMode, PrusaAuthMode::digest);
  EXPECT_TRUE(back.registered);
}

TEST(PrinterConfigJson, EmptyNameIsNotWrittenAndReadsBackAsNone) {
  PrinterConfig c = bareConfig();
  c.name = QString();
  c.prusaUsername = QString();
  const Json doc = c.toJson();
  EXPECT_FALSE(doc.contains("name"));
  EXPECT_FALSE(doc.contains("prusaUsername"));

  Json stored = storedConfig();
  stored["name"] = "";
  EXPECT_EQ(PrinterConfig::fromJson(stored).name, std::nullopt);
}

TEST(PrinterConfigJson, OptionalKeysMayBeAbsentOrNull) {
  Json stored = storedConfig();
  stored["model"] = nullptr;
  stored["registered"] = nullptr;
  stored["prusaAuthMode"] = nullptr;
  const PrinterConfig c = PrinterConfig::fromJson(stored);
  EXPECT_EQ(c.type, PrinterType::elegoo);
  EXPECT_EQ(c.model, std::nullopt);
  EXPECT_EQ(c.cloudSerial, std::nullopt);
  EXPECT_FALSE(c.registered);
  EXPECT_EQ(c.prusaAuthMode, std::nullopt);
  EXPECT_EQ(c.elegooProtocol, std::nullopt);
}

TEST(PrinterConfigJson, ElegooProtocolReadsBothTextFormsAndToleratesUnknownOnes) {
  const struct {
    Json stored;
    std::optional<ElegooProtocol> read;
  } cases[] = {
      {" elegoo_cc2 ", ElegooProtocol::cc2},
      {"cc2", ElegooProtocol::cc2},
      {"elegoo_moonraker", ElegooProtocol::moonraker},
      {"moonraker", ElegooProtocol::moonraker},
      {"CC2", std::nullopt},
      {"", std::nullopt},
      {"sdcp", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Json stored = storedConfig();
    stored["elegooProtocol"] = c.stored;
    EXPECT_EQ(PrinterConfig::fromJson(stored).elegooProtocol, c.read) << c.stored.dump();
  }
}

TEST(PrinterConfigJson, RefusesMalformedDocumentsWithAClearError) {
  const struct {
    const char* key;
    Json value;  // null Json with erase=true removes the key
    bool erase;
    const char* message;
  } cases[] = {
      {"id", nullptr, true, "\"id\" is missing"},
      {"type", nullptr, true, "\"type\" is missing"},
      {"lanSerial", nullptr, true, "\"lanSerial\" is missing"},
      {"accessCredential", nullptr, false, "\"accessCredential\" must be a text, not null"},
      {"ipAddress", 42, false, "\"ipAddress\" must be a text, not number"},
      {"type", "creality", false, "unknown printer type \"creality\""},
      {"type", "Bambu", false, "unknown printer type \"Bambu\""},
      {"id", "../../etc", false, "\"id\" is not a UUID: \"../../etc\""},
      {"id", "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b/..", false, "is not a UUID"},
      {"id", "{3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b}", false, "is not a UUID"},
      {"model", Json::array(), false, "\"model\" must be a text or null, not array"},
      {"name", 1, false, "\"name\" must be a text or null, not number"},
      {"registered", "yes", false, "\"registered\" must be true or false, not string"},
      {"prusaAuthMode", "basic", false, "unknown PrusaLink mode \"basic\""},
      {"prusaAuthMode", 0, false, "\"prusaAuthMode\" must be a text or null, not number"},
      {"elegooProtocol", true, false, "\"elegooProtocol\" must be a text or null, not boolean"},
  };
  for (const auto& c : cases) {
    Json stored = storedConfig();
    if (c.erase) stored.erase(c.key);
    else stored[c.key] = c.value;
    try {
      PrinterConfig::fromJson(stored);
      ADD_FAILURE() << "accepted " << stored.dump();
    } catch (const ModelFormatError& e) {
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("Invalid printer configuration: ")));
      EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.message)))
          << e.what() << " / expected " << c.message;
    }
  }
  EXPECT_THROW(PrinterConfig::fromJson(Json::array()), ModelFormatError);
  EXPECT_THROW(PrinterConfig::fromJson(Json("x")), ModelFormatError);
  // Upper-case UUIDs are still UUIDs.
  Json upper = storedConfig();
  upper["id"] = "3F2B8C1E-9A4D-4E7B-8C21-5D6E7F809A1B";
  EXPECT_NO_THROW(PrinterConfig::fromJson(upper));
}

TEST(PrinterRuntimeState, FreshState) {
  const PrinterRuntimeState s;
  EXPECT_EQ(s.connection, BridgeConnectionState::offline);
  EXPECT_EQ(s.halcyStatusCode, CloudStatus::idle);
  EXPECT_FALSE(s.cloudConnected || s.lanConnected || s.accessCodeRejected || s.cloudKeyRejected ||
               s.localNetworkDenied);
  EXPECT_EQ(s.lastReportAt, std::nullopt);
  EXPECT_EQ(s.developerMode, std::nullopt);
  EXPECT_EQ(s.cameraHealth, std::nullopt);
}

TEST(Credentials, ValidityAndSameness) {
  Credentials a{QStringLiteral("me@example.org"), QStringLiteral("1234"), QStringLiteral("https://a")};
  Credentials b{QStringLiteral("me@example.org"), QStringLiteral("1234"), QStringLiteral("https://b")};
  EXPECT_TRUE(a.isValid());
  EXPECT_TRUE(a.sameAs(b));
  b.pin = QString();
  EXPECT_FALSE(b.isValid());
  EXPECT_FALSE(a.sameAs(b));
  EXPECT_FALSE(Credentials{}.isValid());
  EXPECT_FALSE(Credentials{}.statusServer.isEmpty());
}

TEST(DiscoveredDevice, EqualityAndKeys) {
  const DiscoveredDevice a{PrinterType::bambu, QStringLiteral("03W00A2C7701945"), QStringLiteral("X1"),
                           QStringLiteral("192.168.1.40"), QStringLiteral("BL-P001"), std::nullopt};
  DiscoveredDevice b = a;
  b.name = QStringLiteral("Other");
  b.model = std::nullopt;
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_EQ(std::unordered_set<DiscoveredDevice>({a, b}).size(), 1u);
  DiscoveredDevice c = a;
  c.ip = QStringLiteral("192.168.1.41");
  EXPECT_NE(a, c);
  EXPECT_EQ(a.deviceKey(), QStringLiteral("bambu:192.168.1.40"));
  EXPECT_EQ(a.manufacturer(), QStringLiteral("Bambu Lab"));
}

TEST(Enumerations, NamesAndTextForms) {
  EXPECT_EQ(enumText(PrinterType::bambu), QStringLiteral("PrinterType.bambu"));
  EXPECT_EQ(enumText(CameraIssueKind::liveviewOff), QStringLiteral("CameraIssueKind.liveviewOff"));
  EXPECT_EQ(enumText(FdPressure::critical), QStringLiteral("FdPressure.critical"));
  EXPECT_EQ(valueName(BridgeConnectionState::lanOnly), QStringLiteral("lanOnly"));
  EXPECT_EQ(valueName(PrinterSearchStatus::notFound), QStringLiteral("notFound"));
  for (PrinterType type : allPrinterTypes) {
    EXPECT_EQ(printerTypeFromName(valueName(type)), type);
  }
  EXPECT_EQ(printerTypeFromName(QStringLiteral(" bambu")), std::nullopt);
  EXPECT_EQ(prusaAuthModeFromName(QStringLiteral("apiKey")), PrusaAuthMode::apiKey);
  EXPECT_EQ(prusaAuthModeFromName(QStringLiteral("apikey")), std::nullopt);
}
