#pragma once

// The two Elegoo families behind ElegooAdapterBase as test traits: how to build each
// adapter and its fake printer, where they listen, and the texts that name the model.
// The tests of what both adapters do alike run over both through these.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cc1_adapter_fixture.h"
#include "cc2_adapter_fixture.h"
#include "halcy/halcy_status_maps.h"

namespace elegoo_families {

// A cloud print message naming the given files.
inline Json cloudJob(std::initializer_list<std::pair<const char*, QString>> files,
                     const QString& jobId = QStringLiteral("job-1")) {
  Json payload = Json::object();
  payload["jobId"] = json::str(jobId);
  payload["jobName"] = "Cube";
  for (const auto& [field, url] : files) payload[field] = json::str(url);
  return payload;
}

// The Centauri Carbon (SDCP): the printer on 127.0.3.40, job files on 127.0.3.41,
// nothing on 127.0.3.42.
struct Cc1 {
  static constexpr const char* name = "Cc1";
  using Adapter = ElegooPrinterAdapter;
  using Rig = cc1_fixture::PrinterRig;
  static inline const QString address = QStringLiteral("127.0.3.40");
  static inline const QString filesAddress = QStringLiteral("127.0.3.41");
  static inline const QString deadAddress = QStringLiteral("127.0.3.42");
  static PrinterConfigPtr printerConfig(const QString& at) { return cc1_fixture::printerConfig(at); }
  static Adapter::Timings fastTimings() { return cc1_fixture::fastTimings(); }

  // createAdapter's answers.
  static QList<std::optional<ElegooProtocol>> protocols() { return {ElegooProtocol::cc1, std::nullopt}; }
  static constexpr bool servesLanCameraFeed = false;
  // Saved names against the model the printer reports.
  static inline const QString makeName = QStringLiteral("Elegoo Centauri Carbon");
  static inline const QString otherMakeName = QStringLiteral("Elegoo Centauri Carbon 2");
  static inline const QString ownName = QStringLiteral("CC1 in the shed");
  static inline const QString reportedName = QStringLiteral("Centauri Carbon");

  // What the printer reports on connecting.
  static inline const QString reportedModel = QStringLiteral("Elegoo Centauri Carbon");
  static inline const QString firmware = QStringLiteral("V1.1.29");
  static bool linked(Adapter& a) { return a.client().effectiveSnapshot().has_value(); }
  static bool sending(Adapter&) { return false; }  // the model has no sending state of its own

  // The cloud print.
  static QByteArray gcode() { return cc1_fixture::cubeGcode(); }
  static constexpr int filamentMm = 1500;
  static void prepareJob(Rig&) {}
  static inline const QString printFamily = QStringLiteral("Elegoo");
  static QStringList printLogLines(qint64 gcodeBytes) {
    const QString size = QString::number(gcodeBytes);
    return {QStringLiteral("downloaded ") + size + QStringLiteral(" bytes as Cube+1.gcode"),
            QStringLiteral("Elegoo gcode: ") + size + QStringLiteral(" bytes, filament 1500mm")};
  }
  static inline const QString noGcodeText =
      QStringLiteral("Print message has no .gcode URL — the Centauri Carbon only accepts gcode "
                     "(SupportFileType: [\"gcode\"])");
  static inline const QString busyText =
      QStringLiteral("The Centauri Carbon will not accept a file while it is busy (Clear build plate). Wait for "
                     "the current job to finish or cancel it, then retry.");
  static inline const QString notFoundText = QStringLiteral("HTTP 404 from gcodeFile");
  // The start commands the printer received, and the name a start gives a file.
  static QList<Json> starts(Rig& r) {
    QList<Json> names;
    for (const FakeCentauriCarbon::Received& start : r.printer.commandsOf(128)) names << start.data()["Filename"];
    return names;
  }
  static Json started(const QString& file) { return json::str(QStringLiteral("/local/") + file); }
  // The printer's copy of a file after the upload and start.
  static void expectStarted(Rig& r, const QString& file, const QByteArray& content) {
    ASSERT_TRUE(waitUntil([&] { return !r.printer.commandsOf(128).isEmpty(); }));
    const QList<FakeCentauriCarbon::Received> list = r.printer.commandsOf(128);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].data()["Filename"], started(file));
    EXPECT_EQ(r.printer.files[file], content);
  }
  static void expectPrintingStatus(Adapter& a) {
    EXPECT_EQ(HalcyStatusMaps::status(QStringLiteral("CLOUD1"), a.cloudStatusFigures(QStringLiteral("job-1")))["filamentUsed"].is_number(), true);
  }
  // How often the adapter asked for the printer's state.
  static int refreshes(Rig& r) { return r.printer.commandsOf(0).size(); }
  // Every file fails at the printer: it refuses each chunk.
  static void refuseEveryFile(Rig& r) {
    r.printer.chunkAnswer = [](const FakeCentauriCarbon::Chunk&, qint64) {
      return std::optional<FakeCentauriCarbon::HttpAnswer>({200, FakeCentauriCarbon::chunkRejected(-1)});
    };
  }
  // The refused chunk is named, not the 404 of the first file; nothing was started.
  static ::testing::Matcher<std::string> everyFileFailed() {
    return ::testing::AllOf(::testing::StartsWith("All print file URLs failed (2 tried): "),
                            ::testing::Ne("All print file URLs failed (2 tried): HTTP 404 from gcodeFile"));
  }
  static constexpr int startsSentWhenEveryFileFails = 0;

  static FakeMjpegCamera& camera(Rig& r) { return r.printer.camera; }
};

// The Centauri Carbon 2 (MQTT): the printer's peers on 127.0.5.40, job files on
// 127.0.5.41, nothing on 127.0.5.42.
struct Cc2 {
  static constexpr const char* name = "Cc2";
  using Adapter = ElegooCc2PrinterAdapter;
  using Rig = cc2_fixture::PrinterRig;
  static inline const QString address = QStringLiteral("127.0.5.40");
  static inline const QString filesAddress = QStringLiteral("127.0.5.41");
  static inline const QString deadAddress = QStringLiteral("127.0.5.42");
  static PrinterConfigPtr printerConfig(const QString& at) { return cc2_fixture::printerConfig(at); }
  static Adapter::Timings fastTimings() { return cc2_fixture::fastTimings(); }

  static QList<std::optional<ElegooProtocol>> protocols() { return {ElegooProtocol::cc2}; }
  static constexpr bool servesLanCameraFeed = true;
  static inline const QString makeName = QStringLiteral("Elegoo Centauri Carbon 2");
  static inline const QString otherMakeName = QStringLiteral("Elegoo Centauri Carbon");
  static inline const QString ownName = QStringLiteral("CC2 in the shed");
  static inline const QString reportedName = QStringLiteral("Centauri Carbon 2");

  static inline const QString reportedModel = QStringLiteral("Centauri Carbon 2");
  static inline const QString firmware = QStringLiteral("01.03.02.25");
  static bool linked(Adapter& a) { return a.client().isConnected(); }
  static bool sending(Adapter& a) { return a.sending(); }

  static QByteArray gcode() { return cc2_fixture::twoToolGcode(); }
  static constexpr int filamentMm = 1201;
  // The filament box the job's tools map to; printing waits for its reading.
  static void prepareJob(Rig& r) { r.printer().options().canvasInfo = cc2_fixture::canvasInfo(); }
  static inline const QString printFamily = QStringLiteral("Elegoo CC2");
  static QStringList printLogLines(qint64) { return {QStringLiteral("Elegoo CC2 Canvas mapping T0→tray 2, T1→tray 0")}; }
  static inline const QString noGcodeText =
      QStringLiteral("Print message has no .gcode URL — the Centauri Carbon 2 only accepts gcode");
  static inline const QString busyText =
      QStringLiteral("The Centauri Carbon 2 will not accept a file while it is busy (Clear build plate). Wait "
                     "for the current job to finish or cancel it, then retry.");
  static inline const QString notFoundText = QStringLiteral("Failed to download print file (HTTP 404)");
  static QList<Json> starts(Rig& r) {
    QList<Json> names;
    for (const FakeCc2Printer::Request& start : r.printer().requestsOf(1020)) names << start.json["params"]["filename"];
    return names;
  }
  static Json started(const QString& file) { return json::str(file); }
  // The start is answered before startCloudPrint returns; the tools map to the box's trays.
  static void expectStarted(Rig& r, const QString& file, const QByteArray& content) {
    const QList<FakeCc2Printer::Request> list = r.printer().requestsOf(1020);
    ASSERT_EQ(list.size(), 1);
    // The non-ASCII material decides the tray: T0 (PLA Glänzend) on tray 2, T1 (PETG) on 0.
    EXPECT_EQ(list[0].json["params"], Json::parse(R"({"storage_media": "local", "filename": "Cube+1.gcode",
        "config": {"delay_video": false, "printer_check": true, "print_layout": "A", "bedlevel_force": false,
                   "slot_map": [{"t": 0, "canvas_id": 0, "tray_id": 2}, {"t": 1, "canvas_id": 0, "tray_id": 0}]}})"));
    QFile stored(r.storage.filePath(file));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
  }
  // The cloud maps carry the box, last.
  static void expectPrintingStatus(Adapter& a) {
    const Json status = HalcyStatusMaps::status(QStringLiteral("CLOUD1"), a.cloudStatusFigures(QStringLiteral("job-1")));
    ASSERT_TRUE(status.contains("ams"));
    EXPECT_EQ(status.items().begin().key(), "serialNumber");
    EXPECT_EQ(std::prev(status.end()).key(), "ams");
  }
  static int refreshes(Rig& r) { return r.printer().requestsOf(1002).size(); }
  // Every file fails at the printer: it will not start any.
  static void refuseEveryFile(Rig& r) { r.printer().options().startErrorCode = 1026; }
  // The last failure is the one reported: here the printer's.
  static ::testing::Matcher<std::string> everyFileFailed() {
    return ::testing::Eq("All print file URLs failed (2 tried): The Centauri Carbon 2 did not start the print: the "
                         "printer has no bed-leveling data (1026)");
  }
  static constexpr int startsSentWhenEveryFileFails = 1;

  static FakeMjpegCamera& camera(Rig& r) { return r.camera; }
};

using Families = ::testing::Types<Cc1, Cc2>;

// Test names read "<Suite>/Cc1.<Case>" and "<Suite>/Cc2.<Case>".
struct FamilyName {
  template <class F>
  static std::string GetName(int) {
    return F::name;
  }
};

// One adapter of family F with what it reported through its callbacks.
template <class F>
struct AdapterOf {
  explicit AdapterOf(PrinterConfigPtr printer) : config(std::move(printer)) {
    adapter = std::make_unique<typename F::Adapter>(
        config, [this](const QString& v) { firmware << v; }, [this](const QString& m) { models << m; },
        [this](const PrinterRuntimeState& s) { states << s; }, F::fastTimings());
  }
  explicit AdapterOf(const QString& address = F::address) : AdapterOf(F::printerConfig(address)) {}
  ~AdapterOf() {
    if (adapter) runTask(adapter->disconnect());
    adapter.reset();
    spin(20ms);
  }
  typename F::Adapter* operator->() { return adapter.get(); }
  int code() const { return wireCode(adapter->runtimeState().halcyStatusCode); }
  // Connects and waits for the first state from the printer.
  void connect() {
    runTask(adapter->connect());
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty() && F::linked(*adapter); }));
  }

  PrinterConfigPtr config;
  QStringList firmware;
  QStringList models;
  QList<PrinterRuntimeState> states;
  std::unique_ptr<typename F::Adapter> adapter;
};

// A test with family F's printer peers running on F::address and its job files beside them.
template <class F>
class WithPrinter : public ::testing::Test {
 protected:
  void SetUp() override { rig = std::make_unique<typename F::Rig>(F::address, F::filesAddress); }
  void TearDown() override {
    rig.reset();
    spin(20ms);
  }
  std::unique_ptr<typename F::Rig> rig;
};

}  // namespace elegoo_families
