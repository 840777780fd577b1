#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include "camera_fixture.h"
#include "printers/bambu/bambu_chamber_stream.h"

using namespace camera_peers;

namespace {

const QString printerHost = QStringLiteral("127.0.2.1");
const QString code = QStringLiteral("Zq7k4Xs9");

class ChamberCapture : public ::testing::Test {
 protected:
  ShortLineCooldown cooldown;
  FakeChamberServer server{printerHost, testCertificate()};
};

// Answers every login with exactly one frame (raw bytes, header included).
FakeChamberServer::LoginHandler sendOnce(QByteArray wire) {
  return [wire](QSslSocket* socket, const QByteArray&) { socket->write(wire); };
}

}  // namespace

TEST_F(ChamberCapture, SnapshotLogsInAndServesRecentFrameFromCache) {
  const QByteArray jpeg = makeJpeg(320, 180, 1);
  server.onLogin = sendOnce(chamberFrame(jpeg));
  server.start();
  CameraUnderTest cut(printerHost, code, QStringLiteral("P1S"));
  LogCapture log;

  const auto file = cut.capture();
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(QFileInfo(*file).fileName().startsWith(QStringLiteral("halcy_cam_11111111-2222-4333-8444-555555555555_")));
  EXPECT_EQ(QFileInfo(*file).absolutePath(), cut.temp.path());
  EXPECT_EQ(readAndRemove(*file), jpeg);

  ASSERT_EQ(server.logins().size(), 1);
  const QByteArray login = server.logins().first();
  EXPECT_EQ(qFromLittleEndian<quint32>(login.constData()), 0x40u);
  EXPECT_EQ(qFromLittleEndian<quint32>(login.constData() + 4), 0x3000u);
  EXPECT_EQ(login.mid(16, 4), QByteArray("bblp"));
  EXPECT_EQ(login.mid(48, 8), code.toLatin1());
  EXPECT_EQ(cut.camera->health().kind, CameraIssueKind::none);
  EXPECT_EQ(cut.camera->health().message, QStringLiteral("Camera OK"));
  EXPECT_TRUE(log.contains(QStringLiteral("[CAM] VTXCAM01 ready chamber :6000 model=P1S")));

  // Within the recent-frame window the printer is not contacted again.
  const auto again = cut.capture();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->contains(QStringLiteral("_cached_")));
  EXPECT_EQ(readAndRemove(*again), jpeg);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ChamberCapture, RejectedAccessCodeIsClosedByPrinterAndNeverLogged) {
  server.onLogin = [](QSslSocket* socket, const QByteArray& login) {
    if (login.mid(48, 8) != QByteArray("right-01")) socket->disconnectFromHost();
  };
  server.start();
  CameraUnderTest cut(printerHost, code, QStringLiteral("N2S"));
  LogCapture log;

  EXPECT_FALSE(cut.capture().has_value());
  EXPECT_EQ(cut.camera->lastFailure().value_or(QString()),
            QStringLiteral("closed by printer: printer closed the connection before sending a frame (often a rejected "
                           "access code)"));
  const CameraHealth health = cut.camera->health();
  EXPECT_EQ(health.kind, CameraIssueKind::captureFailed);
  EXPECT_EQ(health.message, QStringLiteral("Camera capture failed"));
  EXPECT_EQ(health.hint, QStringLiteral("Check the LAN access code and that the printer camera is on."));
  EXPECT_TRUE(log.contains(QStringLiteral("[WARN] VTXCAM01 camera FAILING: closed by printer")));
  EXPECT_TRUE(log.contains(QStringLiteral("[127.0.2.1, model=N2S; next try in 5s]")));
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(code)) << line.toStdString();
  // During the back-off nothing new is tried.
  EXPECT_FALSE(cut.capture().has_value());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ChamberCapture, ConnectionFaultsBecomeFailureRecords) {
  QByteArray notJpeg = chamberFrame(QByteArray("x"));
  QByteArray halfFrame = chamberFrame(makeJpeg()).left(500);
  struct Row {
    const char* name;
    std::function<void()> setUp;
    QString expected;  // start of the failure text
  };
  QTcpServer plain;
  QList<QTcpSocket*> plainSockets;
  QObject::connect(&plain, &QTcpServer::newConnection, [&] {
    while (plain.hasPendingConnections()) plainSockets << plain.nextPendingConnection();
  });
  const std::vector<Row> rows = {
      {"nothing listening", [] {}, QStringLiteral("refused: printer refused the camera connection — its single camera slot is taken")},
      {"size 0", [&] { server.onLogin = sendOnce(chamberFrame(QByteArray(), 0).left(16)); server.start(); },
       QStringLiteral("bad frame: frame header gave size 0")},
      {"size too big", [&] { server.onLogin = sendOnce(chamberFrame(QByteArray(16, 'x'), 10000001).left(16)); server.start(); },
       QStringLiteral("bad frame: frame header gave size 10000001")},
      {"not a JPEG", [&] { server.onLogin = sendOnce(notJpeg); server.start(); },
       QStringLiteral("bad frame: frame is not a JPEG")},
      {"silent after login", [&] { server.onLogin = [](QSslSocket*, const QByteArray&) {}; server.start(); },
       QStringLiteral("no image: connected but no frame arrived")},
      {"stalls mid-frame", [&] { server.onLogin = sendOnce(halfFrame); server.start(); },
       QStringLiteral("no image: connected but no frame arrived")},
      {"no TLS, garbage", [&] {
         QObject::connect(&plain, &QTcpServer::newConnection, [&] {
           for (auto* s : plainSockets) s->write(QByteArray(64, 'G'));
         });
         plain.listen(QHostAddress(printerHost), 6000);
       },
       QStringLiteral("TLS handshake failed: ")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setUp();
    {
      CameraUnderTest cut(printerHost, code, QStringLiteral("P1P"));
      EXPECT_FALSE(cut.capture().has_value());
      EXPECT_TRUE(cut.camera->lastFailure().value_or(QString()).startsWith(row.expected))
          << cut.camera->lastFailure().value_or(QStringLiteral("none")).toStdString();
    }
    server.stop();
    server.onLogin = nullptr;
    plain.close();
    qDeleteAll(plainSockets);
    plainSockets.clear();
  }
}

TEST_F(ChamberCapture, SilentServerWithoutTlsTimesOutAsNoAnswer) {
  QTcpServer plain;  // accepts, never answers the handshake
  ASSERT_TRUE(plain.listen(QHostAddress(printerHost), 6000));
  BambuCameraTimings t = fastCameraTimings();
  t.chamberConnect = 300ms;
  CameraUnderTest cut(printerHost, code, QStringLiteral("A1"), t);
  EXPECT_FALSE(cut.capture().has_value());
  EXPECT_EQ(cut.camera->lastFailure().value_or(QString()),
            QStringLiteral("no answer: no response on the camera port (printer off, asleep, or unreachable from this "
                           "computer)"));
}

TEST_F(ChamberCapture, LargestFrameAndChunkedPayloadAreAssembled) {
  QByteArray big(10000000, '\0');
  big[0] = '\xFF';
  big[1] = '\xD8';
  const QByteArray jpeg = makeJpeg(640, 360, 3);
  int logins = 0;
  server.onLogin = [&](QSslSocket* socket, const QByteArray&) {
    if (logins++ == 0) {
      socket->write(chamberFrame(big));
      return;
    }
    // Three chunks with pauses shorter than the read limit.
    const QByteArray wire = chamberFrame(jpeg);
    const qsizetype third = wire.size() / 3;
    QPointer<QSslSocket> s(socket);
    socket->write(wire.left(third));
    QTimer::singleShot(200, [s, wire, third] { if (s) s->write(wire.mid(third, third)); });
    QTimer::singleShot(400, [s, wire, third] { if (s) s->write(wire.mid(2 * third)); });
  };
  server.start();
  BambuCameraTimings t = fastCameraTimings();
  t.recentFrame = 0ms;
  // 10 MB over TLS takes seconds on a loaded machine under the sanitizers.
  t.chamberSnapshotRead = 15s;
  t.watchdog = 20s;
  CameraUnderTest cut(printerHost, code, QStringLiteral("A1M"), t);
  auto first = cut.capture();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(readAndRemove(*first).size(), 10000000);
  spin(100ms);
  auto second = cut.capture();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(readAndRemove(*second), jpeg);
}

TEST_F(ChamberCapture, BackoffDoublesToOneMinuteAndResetsOnGoodFrame) {
  ManualClock clock;
  BambuCameraEnvironment env;
  env.clock = &clock;
  CameraUnderTest cut(printerHost, code, QStringLiteral("P1S"), fastCameraTimings(), env);
  // Nothing listens: every grab is refused at once.
  for (int expected : {5, 10, 20, 40, 60, 60}) {
    EXPECT_FALSE(cut.capture().has_value());
    ASSERT_TRUE(cut.camera->backoffUntil().has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*cut.camera->backoffUntil() - clock.now()).count(),
              expected);
    clock.advance(std::chrono::seconds(expected + 1));
  }
  EXPECT_EQ(cut.camera->failureCount(), 6);

  // A 99-byte picture is no image.
  server.onLogin = sendOnce(chamberFrame(QByteArray("\xFF\xD8", 2) + QByteArray(97, 'j')));
  server.start();
  EXPECT_FALSE(cut.capture().has_value());
  EXPECT_EQ(cut.camera->lastFailure().value_or(QString()), QStringLiteral("no image: empty frame (99B)"));
  clock.advance(61s);

  server.onLogin = sendOnce(chamberFrame(makeJpeg()));
  auto good = cut.capture();
  ASSERT_TRUE(good.has_value());
  QFile::remove(*good);
  EXPECT_EQ(cut.camera->failureCount(), 0);
  EXPECT_FALSE(cut.camera->backoffUntil().has_value());

  server.stop();
  clock.advance(10s);
  auto cached = cut.capture();  // fails, but the last good frame is served
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->contains(QStringLiteral("_cached_")));
  QFile::remove(*cached);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*cut.camera->backoffUntil() - clock.now()).count(), 5);
  // A good frame exists and the camera is enabled: health stays OK while grabs fail.
  EXPECT_EQ(cut.camera->health().kind, CameraIssueKind::none);
}

TEST_F(ChamberCapture, WatchdogAbortsAHangingGrab) {
  server.onLogin = [](QSslSocket*, const QByteArray&) {};  // never sends a frame
  server.start();
  BambuCameraTimings t = fastCameraTimings();
  t.chamberSnapshotRead = 10s;
  t.watchdog = 300ms;
  CameraUnderTest cut(printerHost, code, QStringLiteral("P1S"), t);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(cut.capture().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(cut.camera->lastFailure().value_or(QString()),
            QStringLiteral("watchdog: grab still running after 0.3s — aborted"));
  EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 3s));
}

TEST_F(ChamberCapture, FreedOrDisposedWhileGrabbing) {
  server.onLogin = [](QSslSocket*, const QByteArray&) {};
  server.start();
  {
    CameraUnderTest cut(printerHost, code, QStringLiteral("P1S"));
    runDetached([](BambuCameraCapture* camera) -> QCoro::Task<> { co_await camera->captureFrame(); }(cut.camera.get()));
    ASSERT_TRUE(waitUntil([&] { return server.logins().size() == 1; }));
    cut.camera.reset();  // freed while its grab waits for a frame
    spin(1500ms);
  }
  CameraUnderTest cut(printerHost, code, QStringLiteral("P1S"));
  runTask(cut.camera->dispose());
  EXPECT_FALSE(cut.capture().has_value());
}

TEST_F(ChamberCapture, FreedWhileQueuedForTheCameraLine) {
  server.start();
  // Another camera user holds the printer's line until the camera is gone.
  bool release = false;
  runDetached(BambuCameraLine::hold<int>(printerHost, QStringLiteral("live view"), [&]() -> QCoro::Task<int> {
    while (!release) co_await sleepFor(20ms);
    co_return 0;
  }));
  CameraUnderTest cut(printerHost, code, QStringLiteral("P1S"));
  bool grabEnded = false;
  runDetached([](BambuCameraCapture* camera, bool& ended) -> QCoro::Task<> {
    try {
      co_await camera->captureFrame();
    } catch (...) {
      ended = true;
      throw;
    }
    ended = true;
  }(cut.camera.get(), grabEnded));
  spin(200ms);
  EXPECT_FALSE(grabEnded);  // still queued
  cut.camera.reset();
  release = true;
  ASSERT_TRUE(waitUntil([&] { return grabEnded && !BambuCameraLine::isBusy(printerHost); }));
  EXPECT_EQ(server.connections(), 0);
}

TEST(ChamberLogin, AccessCodeIsCutToThirtyTwoBytes) {
  const QByteArray longCode = bambuChamberLogin(QString(40, u'a') + QStringLiteral("é"));
  ASSERT_EQ(longCode.size(), 80);
  EXPECT_EQ(longCode.mid(48), QByteArray(32, 'a'));
  const QByteArray empty = bambuChamberLogin(QString());
  EXPECT_EQ(empty.mid(48), QByteArray(32, '\0'));
  EXPECT_EQ(empty.mid(20, 28), QByteArray(28, '\0'));
}

TEST(CameraTimings, DefaultsAreTheProductValues) {
  const BambuCameraTimings t;
  EXPECT_EQ(t.recentFrame, 3s);
  EXPECT_EQ(t.backoffBase, 5s);
  EXPECT_EQ(t.backoffCap, 60s);
  EXPECT_EQ(t.ffmpegReprobe, 20s);
  EXPECT_EQ(t.lineMaxWait, 10s);
  EXPECT_EQ(t.watchdog, 22s);
  EXPECT_EQ(t.portProbe, 3s);
  EXPECT_EQ(t.chamberConnect, 8s);
  EXPECT_EQ(t.chamberSnapshotRead, 12s);
  EXPECT_EQ(t.chamberLiveRead, 15s);
  EXPECT_EQ(t.closeGrace, 2s);
  EXPECT_EQ(t.ffmpegGrab, 10s);
  EXPECT_EQ(t.proxyConnect, 10s);
  EXPECT_EQ(t.streamStop, 5s);
  EXPECT_EQ(t.rtspRetryFirst, 3s);
  EXPECT_EQ(t.rtspRetryCap, 60s);
  EXPECT_EQ(t.rtspAfterFrames, 1s);
  EXPECT_EQ(t.chamberRetryFirst, 2s);
  EXPECT_EQ(t.chamberRetryCap, 30s);
  EXPECT_EQ(t.rtspOkLogInterval, 60s);
  EXPECT_EQ(BambuCameraLine::cooldown, 1500ms);
  EXPECT_EQ(BambuCameraCaptureSemaphore::window, 120s);
}

TEST(CameraHealthRules, ModelAndAccessCodeStates) {
  CameraUnderTest fresh(printerHost, code, QStringLiteral("P1S"));
  EXPECT_EQ(fresh.camera->health().kind, CameraIssueKind::probing);
  EXPECT_EQ(fresh.camera->health().message, QStringLiteral("Checking camera…"));

  // No model yet: still unprobed until a snapshot asks, then "Model unknown".
  EXPECT_FALSE(runTask(fresh.camera->updateModel(std::nullopt)));
  EXPECT_EQ(fresh.camera->health().kind, CameraIssueKind::probing);
  EXPECT_FALSE(fresh.capture().has_value());
  EXPECT_EQ(fresh.camera->health().kind, CameraIssueKind::modelUnknown);
  EXPECT_EQ(fresh.camera->health().detail, QStringLiteral("printer model unknown (waiting for MQTT)"));

  CameraUnderTest noCode(printerHost, QString(), QStringLiteral("C11"));
  EXPECT_FALSE(runTask(noCode.camera->probe(false)));
  EXPECT_EQ(noCode.camera->health().kind, CameraIssueKind::missingAccessCode);
  EXPECT_EQ(noCode.camera->health().detail, QStringLiteral("missing LAN access code (chamber)"));
  EXPECT_EQ(noCode.camera->_redact(QStringLiteral("rtsps://bblp:@h")), QStringLiteral("rtsps://bblp:@h"));
  EXPECT_EQ(fresh.camera->_redact(QStringLiteral("x") + code + QStringLiteral("y")), QStringLiteral("x<access-code>y"));
}
