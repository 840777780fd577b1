#include <gtest/gtest.h>

#include <QUuid>

#include "printers/prusa/prusa_printer_adapter.h"
#include "support/e2e_bridge.h"
#include "support/fake_prusalink.h"
#include "support/job_files.h"

using fake_prusalink::Auth;
using fake_prusalink::FakePrusaLink;
using fake_prusalink::Options;
using fake_prusalink::Reply;
using fake_prusalink::Request;

namespace {

const QByteArray jobFile = "; filament used [mm] = 812.4\nG28\nG1 X10 Y10\n";

// A Prusa printer in the store, the real manager, session, createAdapter and cloud
// client against the cloud double and the fake PrusaLink.
class PrusaEndToEnd {
 public:
  explicit PrusaEndToEnd(Auth auth, const char* address) : printer(options(auth, address)) {
    config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    config.type = PrinterType::prusa;
    config.lanSerial = QString::fromStdString(printer.info["serial"].get<std::string>());
    config.ipAddress = printer.host();
    config.accessCredential = QString::fromUtf8(auth == Auth::digest ? printer.options().password : printer.options().apiKey);
    config.name = QStringLiteral("Workshop MK4");
    // The real adapter with its poll shrunk, for prusa; createAdapter for the rest.
    bridge.seams.session.adapterFactory = [](PrinterConfigPtr c, AdapterCallbacks cb) -> std::shared_ptr<PrinterAdapter> {
      if (c->type != PrinterType::prusa) return createAdapter(c, cb);
      PrusaAdapterTimings timings;
      timings.client.pollInterval = 150ms;
      timings.client.requestTimeout = 2s;
      timings.client.jobActionSettle = 10ms;
      timings.client.scriptSettle = 10ms;
      return std::make_shared<PrusaPrinterAdapter>(c, cb.onConfigChanged, cb.onFirmware, cb.onModel,
                                                   cb.onRuntimeState, timings);
    };
  }

  static Options options(Auth auth, const char* address) {
    Options o;
    o.address = QHostAddress(QString::fromLatin1(address));
    o.auth = auth;
    return o;
  }

  std::vector<Json> jobEvents(const char* state) {
    std::vector<Json> out;
    for (const Json& j : bridge.cloud.eventsFromBridge(QStringLiteral("job"))) {
      if (j.value("state", "") == state) out.push_back(j);
    }
    return out;
  }
  bool sawStatus(int code) {
    for (const Json& s : bridge.cloud.eventsFromBridge(QStringLiteral("status"))) {
      if (s.value("status", -1) == code) return true;
    }
    return false;
  }
  void print(const QString& jobId, const QString& name) {
    files.files["/jobs/" + name.toUtf8()] = jobFile;
    bridge.cloud.emitEvent(QStringLiteral("print"), Json{{"jobId", json::str(jobId)},
                                                         {"jobName", json::str(name)},
                                                         {"gcodeFile", json::str(files.url("/jobs/" + name.toUtf8()))}});
    ASSERT_TRUE(waitUntil([&] { return printer.state == QStringLiteral("PRINTING") && printer.files.contains(name.toUtf8()); }, 30s));
  }

  FakePrusaLink printer;
  JobFiles files{QStringLiteral("127.0.7.49")};
  EndToEndBridge bridge;
  PrinterConfig config;
};

void cloudPrintLifecycle(Auth auth, const char* address, PrusaAuthMode expectedMode) {
  PrusaEndToEnd e2e(auth, address);
  LogCapture log;
  e2e.bridge.start({e2e.config});
  const QString serial = e2e.bridge.waitUntilOnline(e2e.config.id);
  ASSERT_FALSE(serial.isEmpty());
  BridgeManager& manager = *e2e.bridge.manager;

  // The mode found on connect is kept in the configuration.
  ASSERT_TRUE(waitUntil([&] {
    const QList<PrinterConfig> stored = runTask(e2e.bridge.store.loadPrinters());
    return !stored.isEmpty() && stored.first().prusaAuthMode == expectedMode;
  }));
  ASSERT_TRUE(waitUntil([&] { return e2e.sawStatus(0); }, 10s));
  EXPECT_TRUE(manager.runtimeFor(e2e.config.id).lanConnected);

  // A cloud print runs to completion, reported once.
  e2e.print(QStringLiteral("job-1"), QStringLiteral("cube.gcode"));
  EXPECT_EQ(e2e.printer.files["cube.gcode"].body, jobFile);
  e2e.printer.setProgress(40.0, 120);
  ASSERT_TRUE(waitUntil([&] { return e2e.sawStatus(3); }, 10s));

  e2e.bridge.cloud.emitEvent(QStringLiteral("pause"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return e2e.printer.state == QStringLiteral("PAUSED"); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return e2e.sawStatus(4); }, 10s));
  e2e.bridge.cloud.emitEvent(QStringLiteral("resume"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return e2e.printer.state == QStringLiteral("PRINTING"); }, 10s));

  e2e.printer.setProgress(100.0, 300);
  e2e.printer.finishJob();
  ASSERT_TRUE(waitUntil([&] { return !e2e.jobEvents("completed").empty(); }, 15s));
  spin(1s);  // several more polls of the finished screen
  ASSERT_EQ(e2e.jobEvents("completed").size(), 1u);
  EXPECT_EQ(e2e.jobEvents("completed").front()["jobId"], "job-1");

  // The operator cleared the bed: the printer leaves its finished screen.
  e2e.bridge.cloud.emitEvent(QStringLiteral("bedclean"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return e2e.printer.state == QStringLiteral("IDLE"); }, 15s));
  EXPECT_EQ(e2e.printer.count("PUT", "/api/v1/job/100/continue"), 1);
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).halcyStatusCode == CloudStatus::idle; }, 10s));
  // The next job goes out once the bridge has finished handling the bed clean.
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("bedclean: reporting idle to Halcy Cloud")); }, 10s));

  // A stop from the cloud cancels the job on the printer.
  e2e.print(QStringLiteral("job-2"), QStringLiteral("second.gcode"));
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).halcyStatusCode == CloudStatus::printing; }, 10s));
  e2e.bridge.cloud.emitEvent(QStringLiteral("cancel"), Json::object());
  ASSERT_TRUE(waitUntil([&] { return e2e.printer.state == QStringLiteral("STOPPED"); }, 10s));
  EXPECT_EQ(e2e.printer.count("DELETE", "/api/v1/job/101"), 1);
  ASSERT_TRUE(waitUntil([&] { return e2e.jobEvents("canceled").size() == 1; }, 10s));
  e2e.printer.state = QStringLiteral("IDLE");
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).halcyStatusCode == CloudStatus::idle; }, 10s));

  // A stop at the printer is reported canceled, not completed.
  e2e.print(QStringLiteral("job-3"), QStringLiteral("third.gcode"));
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).halcyStatusCode == CloudStatus::printing; }, 10s));
  e2e.printer.stopAtPrinter();
  ASSERT_TRUE(waitUntil([&] { return e2e.jobEvents("canceled").size() == 2; }, 10s));
  EXPECT_EQ(e2e.jobEvents("completed").size(), 1u);
  e2e.printer.state = QStringLiteral("IDLE");
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).halcyStatusCode == CloudStatus::idle; }, 10s));

  // Status answered 500 in the middle of a print: the job goes on, not completed.
  e2e.print(QStringLiteral("job-4"), QStringLiteral("fourth.gcode"));
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).halcyStatusCode == CloudStatus::printing; }, 10s));
  e2e.printer.intercept = [](const Request& r) -> std::optional<Reply> {
    if (r.path == "/api/v1/status") return Reply{500, "{}", {}, false};
    return std::nullopt;
  };
  ASSERT_TRUE(waitUntil([&] { return !manager.runtimeFor(e2e.config.id).lanConnected; }, 10s));
  EXPECT_EQ(manager.runtimeFor(e2e.config.id).halcyStatusCode, CloudStatus::printing);
  e2e.printer.intercept = nullptr;
  ASSERT_TRUE(waitUntil([&] { return manager.runtimeFor(e2e.config.id).lanConnected; }, 10s));
  spin(500ms);
  EXPECT_EQ(e2e.jobEvents("completed").size(), 1u);
  EXPECT_EQ(e2e.jobEvents("canceled").size(), 2u);
  EXPECT_EQ(manager.runtimeFor(e2e.config.id).halcyStatusCode, CloudStatus::printing);

  // The secret went to the printer only.
  const QByteArray secret = auth == Auth::digest ? e2e.printer.options().password : e2e.printer.options().apiKey;
  for (const QString& line : log.lines()) {
    EXPECT_FALSE(line.contains(QString::fromUtf8(secret))) << line.toStdString();
  }
  EXPECT_FALSE(e2e.printer.sawBasicAuthorization);
  e2e.bridge.stop();
}

}  // namespace

TEST(PrusaEndToEnd, CloudPrintLifecycleWithAnApiKey) {
  cloudPrintLifecycle(Auth::apiKey, "127.0.7.40", PrusaAuthMode::apiKey);
}

TEST(PrusaEndToEnd, CloudPrintLifecycleWithDigest) {
  cloudPrintLifecycle(Auth::digest, "127.0.7.41", PrusaAuthMode::digest);
}
