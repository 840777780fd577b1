#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include "cc1_adapter_fixture.h"
#include "core/logger.h"
#include "core/temp_folder.h"
#include "printers/printer_adapter.h"

// The printer on 127.0.3.40, job files on 127.0.3.41, nothing on 127.0.3.42.
using namespace cc1_fixture;

namespace {

const QString adapterAddress = QStringLiteral("127.0.3.40");
const QString adapterFilesAddress = QStringLiteral("127.0.3.41");
const QString deadAddress = QStringLiteral("127.0.3.42");

struct Adapter {
  explicit Adapter(const QString& address = adapterAddress) : config(printerConfig(address)) {
    adapter = std::make_unique<ElegooPrinterAdapter>(
        config, [this](const QString& v) { firmware << v; }, [this](const QString& m) { models << m; },
        [this](const PrinterRuntimeState& s) { states << s; }, fastTimings());
  }
  ~Adapter() {
    if (adapter) runTask(adapter->disconnect());
    adapter.reset();
    spin(20ms);
  }
  ElegooPrinterAdapter* operator->() { return adapter.get(); }
  int code() const { return adapter->runtimeState().halcyStatusCode; }
  void connect() {
    runTask(adapter->connect());
    ASSERT_TRUE(waitUntil([&] { return !states.isEmpty() && adapter->client().effectiveSnapshot(); }));
  }

  PrinterConfigPtr config;
  QStringList firmware;
  QStringList models;
  QList<PrinterRuntimeState> states;
  std::unique_ptr<ElegooPrinterAdapter> adapter;
};

Json job(std::initializer_list<std::pair<const char*, QString>> files, const QString& jobId = QStringLiteral("job-1")) {
  Json payload = Json::object();
  payload["jobId"] = json::str(jobId);
  payload["jobName"] = "Cube";
  for (const auto& [field, url] : files) payload[field] = json::str(url);
  return payload;
}

class Cc1AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { rig = std::make_unique<PrinterRig>(adapterAddress, adapterFilesAddress); }
  void TearDown() override {
    rig.reset();
    spin(20ms);
  }
  FakeCentauriCarbon& printer() { return rig->printer; }
  std::unique_ptr<PrinterRig> rig;
};

}  // namespace

TEST(ElegooAdapterTimings, DefaultsAreTheAdapterValues) {
  const ElegooAdapterTimings t;
  EXPECT_EQ(t.download.stall, 60s);
  EXPECT_EQ(t.download.total, 30min);
  EXPECT_EQ(t.transfer.chunk, 180s);
  EXPECT_EQ(t.client.connect, 10s);
  EXPECT_EQ(ElegooPrinterAdapter::controlPort, 3030);
  EXPECT_EQ(ElegooPrinterAdapter::cameraPort, 3031);
  EXPECT_EQ(ElegooPrinterAdapter::cameraPath, QStringLiteral("/video"));
}

// Download of the .gcode candidate only, chunked upload, start, the print to its end;
// the finished plate refuses the next job until the operator cleared it.
TEST_F(Cc1AdapterTest, ACloudPrintFromDownloadToCompletionThenTheClearedPlate) {
  rig->files.files["/jobs/Cube+1.gcode"] = cubeGcode();
  rig->files.files["/jobs/Cube.3mf"] = "not a gcode file";
  Adapter a;
  a.connect();
  ASSERT_TRUE(waitUntil([&] { return !a.models.isEmpty(); }));
  EXPECT_EQ(a.models, QStringList{QStringLiteral("Elegoo Centauri Carbon")});
  EXPECT_EQ(a.firmware, QStringList{QStringLiteral("V1.1.29")});
  EXPECT_EQ(a->firmwareVersion(), QStringLiteral("V1.1.29"));

  LogCapture log;
  const Json payload = job({{"stlFile", rig->files.url("/jobs/Cube.3mf")}, {"gcodeFile", rig->files.url("/jobs/Cube+1.gcode")}});
  runTask(a->startCloudPrint(payload, rig->jobs.path()));
  EXPECT_EQ(rig->files.requests, QList<QByteArray>{"/jobs/Cube+1.gcode"});
  ASSERT_TRUE(waitUntil([&] { return !printer().commandsOf(128).isEmpty(); }));
  const QList<FakeCentauriCarbon::Received> starts = printer().commandsOf(128);
  ASSERT_EQ(starts.size(), 1);
  EXPECT_EQ(starts[0].data()["Filename"], "/local/Cube+1.gcode");
  EXPECT_EQ(printer().files["Cube+1.gcode"], cubeGcode());
  EXPECT_EQ(a->gcodeInfo().filamentMm(), 1500);
  const QString size = QString::number(cubeGcode().size());
  for (const QString& line : {QStringLiteral("Print file received jobId=job-1 name=Cube candidates=gcodeFile"),
                              QStringLiteral("downloading Cube+1.gcode from gcodeFile"),
                              QStringLiteral("downloaded ") + size + QStringLiteral(" bytes as Cube+1.gcode"),
                              QStringLiteral("Elegoo gcode: ") + size + QStringLiteral(" bytes, filament 1500mm"),
                              QStringLiteral("Elegoo print started jobId=job-1 via gcodeFile")}) {
    EXPECT_TRUE(log.contains(line)) << line.toStdString();
  }
  EXPECT_FALSE(log.contains(adapterFilesAddress));  // the job URL is never logged

  ASSERT_TRUE(waitUntil([&] { return a.code() == 3; }));
  EXPECT_EQ(a->buildHalcyStatus(QStringLiteral("CLOUD1"), QStringLiteral("job-1"))["filamentUsed"].is_number(), true);
  ASSERT_TRUE(waitUntil([&] { return a.code() == 15; }, 10s));

  // Busy until the plate is cleared; nothing is downloaded meanwhile.
  EXPECT_EQ(failureOf(a->startCloudPrint(payload, rig->jobs.path())),
            QStringLiteral("The Centauri Carbon will not accept a file while it is busy (Clear build plate). Wait for "
                           "the current job to finish or cancel it, then retry."));
  EXPECT_EQ(rig->files.requests.size(), 1);
  a.states.clear();
  const int polls = printer().commandsOf(0).size();
  runTask(a->handleCustomCommand(QStringLiteral("BED_CLEAN")));
  ASSERT_FALSE(a.states.isEmpty());  // reported at once
  EXPECT_EQ(a.states.last().halcyStatusCode, 0);
  ASSERT_TRUE(waitUntil([&] { return printer().commandsOf(0).size() > polls; }));
  runTask(a->startCloudPrint(payload, rig->jobs.path()));
  EXPECT_TRUE(waitUntil([&] { return printer().commandsOf(128).size() == 2; }));
}

TEST_F(Cc1AdapterTest, CandidatesAreTriedInTurnAndEveryFailureIsNamed) {
  rig->files.files["/jobs/b.gcode"] = cubeGcode();
  Adapter a;
  a.connect();
  LogCapture log;

  // The first address answers 404: the next one is printed.
  const Json twoFiles =
      job({{"gcodeFile", rig->files.url("/jobs/missing.gcode")}, {"gcode_file", rig->files.url("/jobs/b.gcode")}});
  runTask(a->startCloudPrint(twoFiles, rig->jobs.path()));
  EXPECT_TRUE(log.contains(QStringLiteral("Print download/upload failed for gcodeFile: HTTP 404 from gcodeFile")));
  ASSERT_TRUE(waitUntil([&] { return !printer().commandsOf(128).isEmpty(); }));
  ASSERT_EQ(printer().commandsOf(128).size(), 1);
  EXPECT_EQ(printer().commandsOf(128)[0].data()["Filename"], "/local/b.gcode");
  runTask(a->cancel());
  ASSERT_TRUE(waitUntil([&] { return a.code() == 0; }, 5s));

  // Every candidate fails: the last error is given, and a chunk the printer refused
  // names its meaning.
  printer().chunkAnswer = [](const FakeCentauriCarbon::Chunk&, qint64) {
    return std::optional<FakeCentauriCarbon::HttpAnswer>({200, FakeCentauriCarbon::chunkRejected(-1)});
  };
  const QString failure = failureOf(a->startCloudPrint(twoFiles, rig->jobs.path()));
  EXPECT_TRUE(failure.startsWith(QStringLiteral("All print file URLs failed (2 tried): "))) << failure.toStdString();
  EXPECT_NE(failure, QStringLiteral("All print file URLs failed (2 tried): HTTP 404 from gcodeFile"));
  EXPECT_EQ(printer().commandsOf(128).size(), 1);

  // No .gcode at all: refused before anything is fetched.
  const int fetched = rig->files.requests.size();
  EXPECT_EQ(failureOf(a->startCloudPrint(job({{"gcode_file", rig->files.url("/jobs/Cube.3mf")},
                                              {"stlFile", rig->files.url("/jobs/Cube.stl")}}),
                                         rig->jobs.path())),
            QStringLiteral("Print message has no .gcode URL — the Centauri Carbon only accepts gcode "
                           "(SupportFileType: [\"gcode\"])"));
  EXPECT_EQ(rig->files.requests.size(), fetched);
}

TEST_F(Cc1AdapterTest, CommandsAreSentAndFailWhenTheyCannotBe) {
  Adapter a;
  a.connect();
  LogCapture log;
  runTask(a->pause(QStringLiteral("filament")));
  runTask(a->pause(std::nullopt));
  runTask(a->resume());
  runTask(a->cancel());
  runTask(a->enableTimelapse(true));
  runTask(a->sendGcode(QStringLiteral("G28")));
  runTask(a->jogPrinter(Json::object()));
  runTask(a->handleCustomCommand(QStringLiteral("OTHER")));
  ASSERT_TRUE(waitUntil([&] { return printer().commandsOf(387).size() == 1; }));
  QList<int> sent;
  for (int cmd : printer().commands()) {
    if (cmd != 0 && cmd != 1 && cmd != 386) sent << cmd;
  }
  EXPECT_EQ(sent, (QList<int>{129, 129, 131, 130, 387}));
  EXPECT_EQ(printer().commandsOf(387)[0].data(), Json({{"Enable", 1}}));
  EXPECT_EQ(log.messages(QStringLiteral("WARN")),
            (QStringList{
                QStringLiteral("Elegoo filament pause requested — issuing a normal pause (no SDCP filament-change command)"),
                QStringLiteral("Elegoo sendGcode ignored — SDCP has no arbitrary G-code command"),
                QStringLiteral("Elegoo jogPrinter ignored — Cmd 401/402 payloads not yet verified")}));

  // Without the link nothing is sent, and the cloud hears so.
  runTask(a->disconnect());
  for (auto* op : {+[](ElegooPrinterAdapter* p) { return p->pause(std::nullopt); },
                   +[](ElegooPrinterAdapter* p) { return p->resume(); },
                   +[](ElegooPrinterAdapter* p) { return p->cancel(); }}) {
    EXPECT_EQ(failureOf(op(a.adapter.get())), QStringLiteral("The printer is not connected"));
  }
}

TEST_F(Cc1AdapterTest, CameraAvailabilityAndSnapshots) {
  // Before the printer reports, the configured model decides.
  {
    Adapter a(deadAddress);
    EXPECT_TRUE(a->cameraAvailable());
    a.config->model = QStringLiteral("Elegoo Neptune 4 Pro");
    EXPECT_FALSE(a->cameraAvailable());
  }
  // Reported camera status 0 wins over a model with a camera.
  printer().attributes["CameraStatus"] = 0;
  {
    Adapter a;
    a.connect();
    ASSERT_TRUE(waitUntil([&] { return a->client().cameraStatus().has_value(); }));
    EXPECT_FALSE(a->cameraAvailable());
  }
  printer().attributes["CameraStatus"] = 1;

  Adapter a;
  const std::optional<QString> path = runTask(a->captureCameraFrame());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(QFileInfo(*path).absolutePath(), QFileInfo(privateTempFolder()).absoluteFilePath());
  EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QStringLiteral("halcy_cam_") + a.config->id + QLatin1Char('_')));
  EXPECT_TRUE(path->endsWith(QStringLiteral(".jpg")));
  QFile file(*path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\xFF\xD8jpeg-one\xFF\xD9", 12));
  file.remove();
  EXPECT_EQ(a->liveCameraStream(), nullptr);  // no live view for this model

  printer().camera.mode = FakeMjpegCamera::Mode::notFound;
  EXPECT_FALSE(runTask(a->captureCameraFrame()).has_value());
}

// Freed while a job is being downloaded: the pending work ends without touching it.
TEST_F(Cc1AdapterTest, FreedWhileSendingAJob) {
  rig->files.stalled.insert("/jobs/slow.gcode");
  auto a = std::make_unique<Adapter>();
  a->connect();
  std::optional<QString> failure;
  runDetached([](QCoro::Task<> task, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      co_await std::move(task);
      *out = QString();
    } catch (const std::exception& e) {
      *out = QString::fromUtf8(e.what());
    }
  }((*a)->startCloudPrint(job({{"gcodeFile", rig->files.url("/jobs/slow.gcode")}}), rig->jobs.path()), &failure));
  ASSERT_TRUE(waitUntil([&] { return !rig->files.requests.isEmpty(); }));
  a.reset();
  ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 5s));
  EXPECT_FALSE(failure->isEmpty());
}

TEST(CreateAdapter, BuildsTheCentauriCarbonAdapterForCc1AndNoProtocol) {
  for (const std::optional<ElegooProtocol> protocol : {std::optional<ElegooProtocol>(ElegooProtocol::cc1), std::optional<ElegooProtocol>()}) {
    PrinterConfigPtr config = printerConfig(deadAddress);
    config->elegooProtocol = protocol;
    const std::shared_ptr<PrinterAdapter> adapter = createAdapter(config, {});
    EXPECT_NE(dynamic_cast<ElegooPrinterAdapter*>(adapter.get()), nullptr);
    EXPECT_TRUE(adapter->cloudStatusWaitsForLan());
    EXPECT_FALSE(adapter->servesLanCameraFeed());
  }
}
