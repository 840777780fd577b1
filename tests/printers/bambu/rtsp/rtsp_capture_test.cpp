#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "printers/bambu/bambu_ffmpeg_lookup.h"
#include "printers/bambu/camera/camera_fixture.h"
#include "support/peer_process.h"

using namespace camera_peers;

namespace {

const QString rtspHost = QStringLiteral("127.0.2.10");
const QString code = QStringLiteral("Rt5Pcode");

// Timings for a real ffmpeg against a local server under the sanitizers.
BambuCameraTimings rtspTimings() {
  BambuCameraTimings t = fastCameraTimings();
  t.ffmpegGrab = 10s;
  t.watchdog = 25s;
  t.lineMaxWait = 10s;
  return t;
}

std::unique_ptr<PeerProcess> startRtspServer(const QString& password) {
  PeerProcess::Options o;
  o.program = QStringLiteral("/usr/bin/python3");
  o.arguments = rtspServerArguments(rtspHost, password, testCertificate(), 15);
  o.readyPattern = QStringLiteral("RTSP ready");
  o.readyHost = rtspHost;
  o.readyPort = 322;
  auto peer = std::make_unique<PeerProcess>(o);
  peer->start();
  return peer;
}

// An "ffmpeg" in its own folder (found as the program's neighbour) that answers the
// version and help questions and otherwise runs `body` with the arguments in "$@".
QString writeFakeFfmpeg(const QString& dir, const QString& body, const QString& help = QStringLiteral("-timeout <int>")) {
  const QString path = dir + QStringLiteral("/ffmpeg");
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(QStringLiteral("#!/bin/sh\n"
                            "case \"$1\" in -version) echo 'ffmpeg version test'; exit 0;; esac\n"
                            "if [ \"$2\" = \"-h\" ]; then echo '%1'; exit 0; fi\n"
                            "echo \"$@\" >> \"$(dirname \"$0\")/calls.log\"\n"
                            "for last; do :; done\n"
                            "%2\n")
                 .arg(help, body)
                 .toUtf8());
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

BambuCameraEnvironment fakeFfmpegIn(const QString& dir) {
  BambuCameraEnvironment env;
  env.executableDir = dir;
  return env;
}

void expectNoAccessCode(const LogCapture& log, const QString& secret) {
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

}  // namespace

TEST(RtspCapture, SnapshotAndLiveViewFromARealRtspsServer) {
  ShortLineCooldown cooldown;
  auto server = startRtspServer(code);
  CameraUnderTest cut(rtspHost, code, QStringLiteral("X1C"), rtspTimings());
  LogCapture log;

  const auto file = cut.capture();
  ASSERT_TRUE(file.has_value()) << cut.camera->lastFailure().value_or(QString()).toStdString();
  const QByteArray jpeg = readAndRemove(*file);
  EXPECT_TRUE(jpeg.startsWith("\xFF\xD8"));
  EXPECT_EQ(cut.camera->health().kind, CameraIssueKind::none);
  EXPECT_TRUE(log.contains(QStringLiteral(
      "direct=rtsps://bblp:<access-code>@127.0.2.10:322/streaming/live/1")));
  EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG] VTXCAM01 RTSP OK (direct) jpeg=")));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("RTSP port 127.0.2.10:322 reachable (TCP open)")); }));
  // No leftovers in the frame folder besides what the caller took.
  EXPECT_TRUE(QDir(cut.temp.path()).entryList(QDir::Files).isEmpty());

  // Live view: two listeners share one ffmpeg.
  FrameCounter a(cut.camera->streamFrames());
  FrameCounter b(cut.camera->streamFrames());
  ASSERT_TRUE(waitUntil([&] { return a.frames >= 5 && b.frames >= 5; }, 15s));
  EXPECT_TRUE(a.last.startsWith("\xFF\xD8"));
  EXPECT_TRUE(cut.camera->hasStreamProcess());
  EXPECT_EQ(log.count(QStringLiteral("live stream (direct) start")), 1);

  a.listener.reset();
  b.listener.reset();
  ASSERT_TRUE(waitUntil([&] { return !cut.camera->hasStreamProcess(); }, 3s));
  EXPECT_FALSE(cut.camera->isStreaming());
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("live stream (direct) ended code=")); }, 3s));
  expectNoAccessCode(log, code);
}

TEST(RtspCapture, WrongAccessCodeFailsDirectAndThroughTheProxyWithoutShowingIt) {
  ShortLineCooldown cooldown;
  auto server = startRtspServer(QStringLiteral("theRight"));
  const QString wrong = QStringLiteral("Wr0ngCod");
  CameraUnderTest cut(rtspHost, wrong, QStringLiteral("H2D"), rtspTimings());
  LogCapture log;

  EXPECT_FALSE(cut.capture().has_value());
  const QString failure = cut.camera->lastFailure().value_or(QString());
  EXPECT_TRUE(failure.startsWith(QStringLiteral("RTSP failed: ffmpeg (proxy) exit 1 in "))) << failure.toStdString();
  EXPECT_TRUE(failure.contains(QStringLiteral("401"))) << failure.toStdString();
  EXPECT_TRUE(failure.endsWith(QStringLiteral(" — enable LAN Mode Liveview on the printer if this persists")));
  EXPECT_TRUE(log.contains(QStringLiteral("RTSP direct grab failed — retrying via TLS proxy 127.0.0.1:")));
  const CameraHealth health = cut.camera->health();
  EXPECT_EQ(health.kind, CameraIssueKind::captureFailed);
  EXPECT_EQ(health.hint, QStringLiteral("Confirm LAN Mode Liveview is on, then check [CAM] logs."));
  EXPECT_FALSE(health.detail.contains(wrong));

  // Failed live sessions alternate direct and proxy with a doubling pause.
  FrameCounter viewer(cut.camera->streamFrames());
  const QRegularExpression start(QStringLiteral("live stream \\((direct|proxy)\\) start"));
  QStringList modes;
  ASSERT_TRUE(waitUntil(
      [&] {
        modes.clear();
        for (const QString& line : log.lines()) {
          const auto m = start.match(line);
          if (m.hasMatch()) modes << m.captured(1);
        }
        return modes.size() >= 3;
      },
      20s));
  EXPECT_EQ(modes.mid(0, 3), (QStringList{QStringLiteral("direct"), QStringLiteral("proxy"), QStringLiteral("direct")}));
  EXPECT_EQ(viewer.frames, 0);
  viewer.listener.reset();
  ASSERT_TRUE(waitUntil([&] { return !cut.camera->isStreaming(); }, 3s));
  expectNoAccessCode(log, wrong);
}

TEST(RtspCapture, ProxyCarriesTheStreamWhenFfmpegsOwnTlsFails) {
  ShortLineCooldown cooldown;
  auto server = startRtspServer(code);
  QTemporaryDir bin;
  // ffmpeg whose own TLS "fails" (and echoes the address, as the real one does).
  writeFakeFfmpeg(bin.path(), QStringLiteral("case \"$*\" in *rtsps://*) echo \"TLS failed for $*\" >&2; exit 1;; "
                                             "esac\nexec /usr/bin/ffmpeg \"$@\""));
  CameraUnderTest cut(rtspHost, code, QStringLiteral("X1E"), rtspTimings(), fakeFfmpegIn(bin.path()));
  LogCapture log;

  const auto file = cut.capture();
  ASSERT_TRUE(file.has_value()) << cut.camera->lastFailure().value_or(QString()).toStdString();
  EXPECT_TRUE(readAndRemove(*file).startsWith("\xFF\xD8"));
  EXPECT_TRUE(log.contains(QStringLiteral("RTSP OK (proxy)")));

  FrameCounter viewer(cut.camera->streamFrames());
  ASSERT_TRUE(waitUntil([&] { return viewer.frames >= 3; }, 20s));
  EXPECT_TRUE(log.contains(QStringLiteral("live stream (direct) ended code=1 frames=0")));
  EXPECT_TRUE(log.contains(QStringLiteral("live stream (proxy) start")));
  viewer.listener.reset();
  ASSERT_TRUE(waitUntil([&] { return !cut.camera->hasStreamProcess(); }, 3s));
  expectNoAccessCode(log, code);
}

TEST(RtspCapture, ClosedPortMeansLiveviewOff) {
  CameraUnderTest cut(rtspHost, code, QStringLiteral("X1C"), rtspTimings());
  LogCapture log;
  EXPECT_TRUE(runTask(cut.camera->probe(false)));
  ASSERT_TRUE(waitUntil([&] { return cut.camera->health().kind == CameraIssueKind::liveviewOff; }));
  const CameraHealth health = cut.camera->health();
  EXPECT_EQ(health.message, QStringLiteral("LAN Liveview off"));
  EXPECT_EQ(health.detail, QStringLiteral("The bridge cannot reach camera port 322 on 127.0.2.10. X2D / X1 / H2 printers "
                                          "only open this port when LAN Mode Liveview is enabled on the printer."));
  EXPECT_TRUE(log.contains(QStringLiteral("RTSP port 127.0.2.10:322 NOT reachable (")));
}

// The transport is decided when the model is set; a new model moves the camera over,
// and back.
TEST(RtspCapture, TransportFollowsAModelChange) {
  QTemporaryDir dir;
  writeFakeFfmpeg(dir.path(), QStringLiteral("exit 1"));
  CameraUnderTest cut(rtspHost, code, QStringLiteral("P1S"), rtspTimings(), fakeFfmpegIn(dir.path()));
  EXPECT_TRUE(cut.camera->usesChamberImage());
  struct Step {
    const char* model;
    bool chamber;
    const char* ready;
  };
  const Step steps[] = {
      {"X1C", false, "ready RTSP :322 model=X1C "},
      {"P1S", true, "ready chamber :6000 model=P1S"},
      {"Bambu Lab x1-carbon", false, "ready RTSP :322 model=Bambu Lab x1-carbon "},
      {"A1 mini", true, "ready chamber :6000 model=A1 mini"},
  };
  for (const Step& step : steps) {
    LogCapture log;
    EXPECT_TRUE(runTask(cut.camera->updateModel(QString::fromLatin1(step.model)))) << step.model;
    EXPECT_EQ(cut.camera->usesChamberImage(), step.chamber) << step.model;
    EXPECT_TRUE(log.contains(QString::fromLatin1(step.ready))) << step.model;
  }
}

TEST(FfmpegLookup, CandidatesInOrderSymlinksResolvedAndShellFallback) {
  QStringList asked;
  auto searchWith = [&](QStringList existing, QHash<QString, QString> links) {
    FfmpegSearch search;
    search.executableDir = QStringLiteral("/opt/app/bin");
    search.shells = {QStringLiteral("/bin/true"), QStringLiteral("/bin/true")};
    search.fileExists = [&asked, existing](const QString& p) {
      asked << p;
      return existing.contains(p);
    };
    search.resolveLinks = [links](const QString& p) { return links.value(p, p); };
    return search;
  };
  auto envWith = [&](QStringList existing, QHash<QString, QString> links) {
    const FfmpegSearch search = searchWith(std::move(existing), std::move(links));
    BambuCameraEnvironment env;
    env.executableDir = search.executableDir;
    env.shells = search.shells;
    env.fileExists = search.fileExists;
    env.resolveLinks = search.resolveLinks;
    return env;
  };
  {
    EXPECT_EQ(runTask(findFfmpeg(searchWith({QStringLiteral("/usr/bin/ffmpeg")}, {}))).path.value_or(QString()),
              QStringLiteral("/usr/bin/ffmpeg"));
    EXPECT_EQ(asked.mid(0, 5), (QStringList{QStringLiteral("/opt/app/bin/../Resources/ffmpeg"),
                                            QStringLiteral("/opt/app/bin/ffmpeg"), QStringLiteral("/opt/homebrew/bin/ffmpeg"),
                                            QStringLiteral("/usr/local/bin/ffmpeg"), QStringLiteral("/usr/bin/ffmpeg")}));
  }
  {
    EXPECT_EQ(runTask(findFfmpeg(searchWith({QStringLiteral("/usr/local/bin/ffmpeg"), QStringLiteral("/usr/local/Cellar/ffmpeg/7/bin/ffmpeg")},
                                            {{QStringLiteral("/usr/local/bin/ffmpeg"), QStringLiteral("/usr/local/Cellar/ffmpeg/7/bin/ffmpeg")}})))
                  .path.value_or(QString()),
              QStringLiteral("/usr/local/Cellar/ffmpeg/7/bin/ffmpeg"));
  }
  {
    CameraUnderTest cut(rtspHost, code, QStringLiteral("X1C"), rtspTimings(), envWith({}, {}));
    LogCapture log;
    EXPECT_FALSE(cut.capture().has_value());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "ffmpeg lookup failed (tried /opt/app/bin/../Resources/ffmpeg, /opt/app/bin/ffmpeg, /opt/homebrew/bin/ffmpeg, "
        "/usr/local/bin/ffmpeg, /usr/bin/ffmpeg, shell:, shell:). Release installers ship a private ffmpeg")));
    const CameraHealth health = cut.camera->health();
    EXPECT_EQ(health.kind, CameraIssueKind::ffmpegMissing);
    EXPECT_TRUE(health.detail.startsWith(QStringLiteral("ffmpeg not found — reinstall the release app")));
    EXPECT_TRUE(log.contains(QStringLiteral("direct RTSP (needs ffmpeg to grab): rtsps://bblp:<access-code>@")));
  }
}

// The option name comes from ffmpeg's own help; an ffmpeg that cannot be asked gets
// the name current builds use.
TEST(FfmpegLookup, RtspTimeoutOptionFollowsTheHelpText) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    std::optional<QString> help;  // none: no ffmpeg at the path
    QString expected;
  };
  const Case cases[] = {
      {"old build", QStringLiteral("-stimeout <int>  set socket TCP I/O timeout"), QStringLiteral("stimeout")},
      {"current build", QStringLiteral("-timeout <int>  set socket TCP I/O timeout"), QStringLiteral("timeout")},
      {"missing", std::nullopt, QStringLiteral("timeout")},
  };
  for (const Case& c : cases) {
    const QString folder = dir.filePath(QString::fromLatin1(c.name));
    QDir().mkpath(folder);
    const QString ffmpeg = c.help ? writeFakeFfmpeg(folder, QStringLiteral("exit 0"), *c.help) : folder + QStringLiteral("/ffmpeg");
    EXPECT_EQ(runTask(rtspSocketTimeoutFlag(ffmpeg, 5s)), c.expected) << c.name;
  }
}

TEST(FfmpegGrab, FailureRecordsFromFfmpegsOwnBehaviour) {
  ShortLineCooldown cooldown;
  // A listener on port 322 so the port check passes; ffmpeg here never connects.
  QTcpServer port322;
  ASSERT_TRUE(port322.listen(QHostAddress(rtspHost), 322));
  struct Row {
    const char* name;
    QString body;
    QString help;
    QString expected;  // start of the failure text
  };
  const std::vector<Row> rows = {
      {"three error lines", QStringLiteral("printf 'first rtsp://bblp:%1@x\\n\\nsecond\\nthird\\nfourth\\n' >&2; exit 1").arg(code),
       QStringLiteral("-timeout <int>"),
       QStringLiteral("RTSP failed: ffmpeg (proxy) exit 1 in ")},
      {"tiny picture", QStringLiteral("head -c 90 /dev/zero > \"$last\"; exit 0"), QStringLiteral("-stimeout <int>"),
       QStringLiteral("no image: RTSP (proxy) JPEG too small (90B) in ")},
      {"hangs", QStringLiteral("sleep 5"), QStringLiteral("-timeout <int>"),
       QStringLiteral("no answer: RTSP (proxy) timed out after ")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir bin;
    writeFakeFfmpeg(bin.path(), row.body, row.help);
    BambuCameraTimings t = rtspTimings();
    t.ffmpegGrab = 500ms;
    CameraUnderTest cut(rtspHost, code, QStringLiteral("X1C"), t, fakeFfmpegIn(bin.path()));
    LogCapture log;
    EXPECT_FALSE(cut.capture().has_value());
    const QString failure = cut.camera->lastFailure().value_or(QString());
    EXPECT_TRUE(failure.startsWith(row.expected)) << failure.toStdString();
    QFile calls(bin.path() + QStringLiteral("/calls.log"));
    calls.open(QIODevice::ReadOnly);
    const QString args = QString::fromUtf8(calls.readAll());
    EXPECT_EQ(args.count(QStringLiteral(" -i ")), 2);  // direct, then proxy
    EXPECT_TRUE(args.contains(row.help.startsWith(QStringLiteral("-stimeout")) ? QStringLiteral("-stimeout 8000000")
                                                                               : QStringLiteral("-timeout 8000000")));
    if (QString(row.name) == QStringLiteral("three error lines")) {
      EXPECT_TRUE(failure.contains(
          QStringLiteral(": first rtsp://bblp:<access-code>@x | second | third — enable LAN Mode Liveview")))
          << failure.toStdString();
    }
    if (QString(row.name) == QStringLiteral("hangs")) {
      EXPECT_TRUE(failure.endsWith(QStringLiteral("on port 322 (enable Settings → LAN Mode Liveview on X2D/X1/H2)")));
    }
    expectNoAccessCode(log, code);
    EXPECT_TRUE(QDir(cut.temp.path()).entryList(QDir::Files).isEmpty());
  }
}
