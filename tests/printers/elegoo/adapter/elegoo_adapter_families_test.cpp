#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "core/temp_folder.h"
#include "elegoo_adapter_families.h"
#include "printers/printer_adapter.h"

// What the Centauri Carbon and the Centauri Carbon 2 adapters do alike, run over both.
namespace elegoo_families {

template <class F>
class ElegooAdapterFamily : public ::testing::Test {};
TYPED_TEST_SUITE(ElegooAdapterFamily, Families, FamilyName);

template <class F>
class ElegooAdapterTest : public WithPrinter<F> {};
TYPED_TEST_SUITE(ElegooAdapterTest, Families, FamilyName);

TYPED_TEST(ElegooAdapterFamily, CreateAdapterBuildsTheFamilyAdapterAndItsAnswers) {
  using F = TypeParam;
  for (const std::optional<ElegooProtocol> protocol : F::protocols()) {
    PrinterConfigPtr config = F::printerConfig(F::deadAddress);
    config->elegooProtocol = protocol;
    const std::shared_ptr<PrinterAdapter> made = createAdapter(config, {});
    ASSERT_NE(dynamic_cast<typename F::Adapter*>(made.get()), nullptr);
    EXPECT_TRUE(made->cloudStatusWaitsForLan());
    EXPECT_EQ(made->servesLanCameraFeed(), F::servesLanCameraFeed);
    EXPECT_TRUE(made->cameraAvailable());
    // The saved make name stays while the printer reports the same make.
    EXPECT_EQ(made->reportedModelRule(F::makeName, F::reportedName), ReportedModelRule::keepSaved);
    EXPECT_EQ(made->reportedModelRule(F::otherMakeName, F::reportedName), ReportedModelRule::adopt);
    EXPECT_EQ(made->reportedModelRule(F::ownName, F::reportedName), ReportedModelRule::adopt);
  }
}

// Download of the .gcode candidate only, upload, start, the print to its end; the
// finished plate refuses the next job until the operator cleared it.
TYPED_TEST(ElegooAdapterTest, ACloudPrintFromDownloadToCompletionThenTheClearedPlate) {
  using F = TypeParam;
  auto& rig = *this->rig;
  F::prepareJob(rig);
  rig.files.files["/jobs/Cube+1.gcode"] = F::gcode();
  rig.files.files["/jobs/Cube.3mf"] = "not a gcode file";
  AdapterOf<F> a;
  a.connect();
  ASSERT_TRUE(waitUntil([&] { return !a.models.isEmpty(); }));
  EXPECT_EQ(a.models, QStringList{F::reportedModel});
  EXPECT_EQ(a.firmware, QStringList{F::firmware});
  EXPECT_EQ(a->firmwareVersion(), F::firmware);

  LogCapture log;
  const Json payload = cloudJob({{"stlFile", rig.files.url("/jobs/Cube.3mf")}, {"gcodeFile", rig.files.url("/jobs/Cube+1.gcode")}});
  runTask(a->startCloudPrint(payload, rig.jobs.path()));
  EXPECT_FALSE(F::sending(*a.adapter));
  EXPECT_EQ(rig.files.requests, QList<QByteArray>{"/jobs/Cube+1.gcode"});
  F::expectStarted(rig, QStringLiteral("Cube+1.gcode"), F::gcode());
  EXPECT_EQ(a->gcodeInfo().filamentMm(), F::filamentMm);
  QStringList lines = {QStringLiteral("Print file received jobId=job-1 name=Cube candidates=gcodeFile"),
                       QStringLiteral("downloading Cube+1.gcode from gcodeFile"),
                       F::printFamily + QStringLiteral(" print started jobId=job-1 via gcodeFile")};
  lines << F::printLogLines(F::gcode().size());
  for (const QString& line : lines) EXPECT_TRUE(log.contains(line)) << line.toStdString();
  EXPECT_FALSE(log.contains(F::filesAddress));  // the job URL is never logged

  ASSERT_TRUE(waitUntil([&] { return a.code() == 3; }));
  F::expectPrintingStatus(*a.adapter);
  ASSERT_TRUE(waitUntil([&] { return a.code() == 15; }, 10s));

  // Busy until the plate is cleared; nothing is downloaded meanwhile.
  EXPECT_EQ(failureOf(a->startCloudPrint(payload, rig.jobs.path())), F::busyText);
  EXPECT_EQ(rig.files.requests.size(), 1);
  a.states.clear();
  const int refreshes = F::refreshes(rig);
  runTask(a->handleCustomCommand(QStringLiteral("BED_CLEAN")));
  ASSERT_FALSE(a.states.isEmpty());  // reported at once
  EXPECT_EQ(a.states.last().halcyStatusCode, CloudStatus::idle);
  EXPECT_EQ(a.code(), 0);
  ASSERT_TRUE(waitUntil([&] { return F::refreshes(rig) > refreshes; }));
  runTask(a->startCloudPrint(payload, rig.jobs.path()));
  EXPECT_TRUE(waitUntil([&] { return F::starts(rig).size() == 2; }));
}

TYPED_TEST(ElegooAdapterTest, CandidatesAreTriedInTurnAndEveryFailureIsNamed) {
  using F = TypeParam;
  auto& rig = *this->rig;
  rig.files.files["/jobs/b.gcode"] = F::gcode();
  AdapterOf<F> a;
  a.connect();
  LogCapture log;

  // The first address answers 404: the next one is printed.
  const Json twoFiles =
      cloudJob({{"gcodeFile", rig.files.url("/jobs/missing.gcode")}, {"gcode_file", rig.files.url("/jobs/b.gcode")}});
  runTask(a->startCloudPrint(twoFiles, rig.jobs.path()));
  EXPECT_EQ(rig.files.requests, (QList<QByteArray>{"/jobs/missing.gcode", "/jobs/b.gcode"}));
  EXPECT_TRUE(log.contains(QStringLiteral("Print download/upload failed for gcodeFile: ") + F::notFoundText));
  ASSERT_TRUE(waitUntil([&] { return !F::starts(rig).isEmpty(); }));
  ASSERT_EQ(F::starts(rig).size(), 1);
  EXPECT_EQ(F::starts(rig)[0], F::started(QStringLiteral("b.gcode")));
  EXPECT_TRUE(log.contains(F::printFamily + QStringLiteral(" print started jobId=job-1 via gcode_file")));
  runTask(a->cancel());
  ASSERT_TRUE(waitUntil([&] { return a.code() == 0; }, 5s));

  // Every candidate fails: the last error is given.
  F::refuseEveryFile(rig);
  const QString failure = failureOf(a->startCloudPrint(twoFiles, rig.jobs.path()));
  EXPECT_THAT(failure.toStdString(), F::everyFileFailed());
  EXPECT_EQ(F::starts(rig).size(), 1 + F::startsSentWhenEveryFileFails);
  EXPECT_FALSE(F::sending(*a.adapter));
}

TYPED_TEST(ElegooAdapterTest, NoGcodeFileIsRefusedBeforeAnyDownload) {
  using F = TypeParam;
  auto& rig = *this->rig;
  AdapterOf<F> a;
  a.connect();
  for (const Json& payload : {cloudJob({{"gcode_file", rig.files.url("/jobs/Cube.3mf")}, {"stlFile", rig.files.url("/jobs/Cube.stl")}}),
                              cloudJob({{"stlFile", rig.files.url("/model.stl")}})}) {
    EXPECT_EQ(failureOf(a->startCloudPrint(payload, rig.jobs.path())), F::noGcodeText);
  }
  EXPECT_TRUE(rig.files.requests.isEmpty());
}

// Without the link nothing is sent, and the cloud hears so: before the first connect
// and after a disconnect.
TYPED_TEST(ElegooAdapterTest, CommandsFailWithoutTheLink) {
  using F = TypeParam;
  AdapterOf<F> a;
  auto expectNotConnected = [&] {
    for (auto* op : {+[](typename F::Adapter* p) { return p->pause(std::nullopt); },
                     +[](typename F::Adapter* p) { return p->resume(); },
                     +[](typename F::Adapter* p) { return p->cancel(); }}) {
      EXPECT_EQ(failureOf(op(a.adapter.get())), QStringLiteral("The printer is not connected"));
    }
  };
  expectNotConnected();
  a.connect();
  runTask(a->disconnect());
  expectNotConnected();
}

// A camera frame is saved for the snapshot uploader in the private temp folder.
TYPED_TEST(ElegooAdapterTest, CameraSnapshots) {
  using F = TypeParam;
  AdapterOf<F> a;
  const std::optional<QString> path = runTask(a->captureCameraFrame());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(QFileInfo(*path).absolutePath(), QFileInfo(privateTempFolder()).absoluteFilePath());
  EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QStringLiteral("halcy_cam_") + a.config->id + QLatin1Char('_')));
  EXPECT_TRUE(path->endsWith(QStringLiteral(".jpg")));
  QFile file(*path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\xFF\xD8jpeg-one\xFF\xD9", 12));
  file.remove();

  F::camera(*this->rig).mode = FakeMjpegCamera::Mode::notFound;
  EXPECT_FALSE(runTask(a->captureCameraFrame()).has_value());
}

// Freed while a job is being downloaded: the pending work ends without touching it.
TYPED_TEST(ElegooAdapterTest, FreedWhileSendingAJob) {
  using F = TypeParam;
  auto& rig = *this->rig;
  rig.files.stalled.insert("/jobs/slow.gcode");
  auto a = std::make_unique<AdapterOf<F>>();
  a->connect();
  std::optional<QString> failure;
  runDetached([](QCoro::Task<> task, std::optional<QString>* out) -> QCoro::Task<> {
    try {
      co_await std::move(task);
      *out = QString();
    } catch (const std::exception& e) {
      *out = QString::fromUtf8(e.what());
    }
  }((*a)->startCloudPrint(cloudJob({{"gcodeFile", rig.files.url("/jobs/slow.gcode")}}), rig.jobs.path()), &failure));
  ASSERT_TRUE(waitUntil([&] { return !rig.files.requests.isEmpty(); }));
  a.reset();
  ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 5s));
  EXPECT_FALSE(failure->isEmpty());
}

}  // namespace elegoo_families
