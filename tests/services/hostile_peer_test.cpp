// One printer of the bridge turns hostile beside a healthy one. Whatever the hostile
// peer does, the healthy printer keeps reporting to the cloud, the hostile outcome is
// bounded and told in the log, and the process's memory stays bounded.
//
// The whole bridge runs (manager, sessions, real adapters, cloud clients) against the
// cloud double, with shrunk timings. Each row of `hostileKinds()` is one kind of
// hostility and brings its own peer: a printer (or a job-file server) that is healthy
// while the bridge starts, turns hostile for the attack and calms down afterwards.
// Other families add rows with a peer of their own (a `HostilePeer`) and, when their
// timers need shrinking, a line in `Arena::adapterFor`.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QUuid>
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "printers/job_download.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "support/e2e_bridge.h"
#include "support/fake_moonraker.h"
#include "support/hostile_http.h"

namespace hostile_arena {

const QString controlHost = QStringLiteral("127.0.13.1");
const QString hostileHost = QStringLiteral("127.0.13.2");
const QString filesHost = QStringLiteral("127.0.13.3");

// The healthy printer reports at least this often while printing.
constexpr auto statusInterval = 500ms;
// Largest gap allowed between two of its statuses during an attack.
constexpr auto largestStatusGap = 3s;
// How much the process may grow during an attack. Under AddressSanitizer freed memory
// waits in quarantine (up to 256 MiB) and every allocation carries red zones, so the
// bound there is wider; either bound is far below what an unbounded read of one of
// these answers takes (a gigabyte or more).
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 memoryBoundKiB = 400 * 1024;
#else
constexpr qint64 memoryBoundKiB = 150 * 1024;
#endif

// VmRSS and VmHWM of this process, in KiB.
struct Memory {
  qint64 rss = 0;
  qint64 peak = 0;
};

Memory memoryNow() {
  QFile status(QStringLiteral("/proc/self/status"));
  Memory memory;
  if (!status.open(QIODevice::ReadOnly)) return memory;
  for (const QByteArray& line : status.readAll().split('\n')) {
    const auto valueOf = [&line] { return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong(); };
    if (line.startsWith("VmRSS:")) memory.rss = valueOf();
    if (line.startsWith("VmHWM:")) memory.peak = valueOf();
  }
  return memory;
}

// The peak (VmHWM) starts again from the current size.
void resetPeak() {
  QFile refs(QStringLiteral("/proc/self/clear_refs"));
  if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

PrinterConfig klipperPrinter(const QString& host, const QString& serial) {
  PrinterConfig config;
  config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  config.type = PrinterType::qidi;
  config.lanSerial = serial;
  config.ipAddress = host;
  config.model = QStringLiteral("Qidi Q1 Pro");
  return config;
}

MoonrakerPrinterAdapter::Timings fastKlipper() {
  MoonrakerPrinterAdapter::Timings t;
  t.client.poll = 200ms;
  t.client.reachableWindow = 2s;
  // The real request limit: what an unbounded read would take in that time shows.
  t.client.request = 5s;
  t.client.filamentList = 1s;
  t.client.gcode = 2s;
  t.client.printCommand = 2s;
  t.client.upload = 5s;
  t.client.frame = 1s;
  t.jobShowLimit = 2s;
  t.jobShowStep = 100ms;
  t.cameraLookupWait = 500ms;
  return t;
}

class Arena;

// A peer that can turn hostile, and the printer the bridge is given for it.
class HostilePeer {
 public:
  virtual ~HostilePeer() = default;
  virtual PrinterConfig printer() const = 0;
  // Before the bridge starts: settings the row needs in the store.
  virtual void prepare(EndToEndBridge&) {}
  virtual void attack(Arena& arena) = 0;
  virtual void calm(Arena& arena) = 0;
};

struct HostileKind {
  const char* name;
  std::function<std::unique_ptr<HostilePeer>()> peer;
  // The line that tells the outcome: its category and a part of its text. It must be
  // written exactly once during the attack.
  QString category;
  QString told;
  // The hostile printer reads offline during the attack, and sends no status then.
  bool readsOffline = true;
  // Further checks once the attack has been running `attackFor`.
  std::function<void(Arena&)> check = {};
  std::chrono::milliseconds attackFor = 3s;
};

// The bridge with the healthy printer (printing) and the row's printer.
class Arena {
 public:
  explicit Arena(HostilePeer& peer) {
    bridge.seams.session.timings.lanRetryInitial = 300ms;
    bridge.seams.session.timings.lanRetryMax = 600ms;
    bridge.seams.session.timings.cancelDismissDelay = 200ms;
    bridge.link.clientTimings.statusActiveInterval = statusInterval;
    bridge.link.clientTimings.statusIdleInterval = 1s;
    bridge.seams.session.adapterFactory = [](PrinterConfigPtr config, AdapterCallbacks callbacks) {
      return adapterFor(std::move(config), std::move(callbacks));
    };
    control.startPrint(QStringLiteral("control.gcode"), 100000);
    control.advance(120, 0.3, 60);
    hostile = peer.printer();
    peer.prepare(bridge);
  }
  ~Arena() {
    bridge.stop();
    JobFileLimits::setCurrent({});
  }

  // Each family's real adapter with its timers shrunk; createAdapter for the others.
  static std::shared_ptr<PrinterAdapter> adapterFor(PrinterConfigPtr config, AdapterCallbacks callbacks) {
    if (config->type == PrinterType::qidi || config->type == PrinterType::snapmaker) {
      return std::make_shared<MoonrakerPrinterAdapter>(config, callbacks.onFirmware, callbacks.onRuntimeState,
                                                       fastKlipper());
    }
    return createAdapter(std::move(config), std::move(callbacks));
  }

  // Starts the bridge and waits until both printers are on their LAN and the cloud.
  bool start() {
    bridge.start({controlConfig, hostile});
    controlSerial = bridge.waitUntilOnline(controlConfig.id);
    hostileSerial = bridge.waitUntilOnline(hostile.id);
    return !controlSerial.isEmpty() && !hostileSerial.isEmpty();
  }

  bool lanConnected(const QString& id) { return bridge.manager->runtimeFor(id).lanConnected; }

  // The double's receive times (ms) of the "status" events of one printer.
  std::vector<qint64> statusTimes(const QString& serial) {
    std::vector<qint64> times;
    for (const CloudDouble::SentEvent& e : bridge.cloud.sentEvents()) {
      if (e.name == QLatin1String("status") && e.payload.value("serialNumber", std::string()) == serial.toStdString()) {
        times.push_back(e.at);
      }
    }
    return times;
  }

  std::vector<Json> jobEvents(const char* state) {
    std::vector<Json> out;
    for (const Json& j : bridge.cloud.eventsFromBridge(QStringLiteral("job"))) {
      if (j.value("state", "") == state) out.push_back(j);
    }
    return out;
  }

  // What is in the hostile printer's data folder.
  QStringList jobFolder() const {
    return QDir(QDir(bridge.store.dataDirectory()).filePath(hostile.id))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  EndToEndBridge bridge;
  FakeMoonraker control{controlHost};
  PrinterConfig controlConfig = klipperPrinter(controlHost, QStringLiteral("CONTROL-1"));
  PrinterConfig hostile;
  QString controlSerial;
  QString hostileSerial;
};

// A Klipper printer whose status query gets an answer of one hostile kind.
class HostileMoonraker : public HostilePeer {
 public:
  explicit HostileMoonraker(hostile_http::Kind kind) : _kind(kind) {}
  PrinterConfig printer() const override { return _config; }
  void attack(Arena&) override {
    _printer.intercept = [kind = _kind](const FakeMoonraker::Request& r) -> std::optional<FakeMoonraker::Reply> {
      if (r.path != "/printer/objects/query") return std::nullopt;
      FakeMoonraker::Reply reply;
      reply.writeRaw = [kind, target = r.target](QTcpSocket* socket) { hostile_http::answer(socket, kind, target); };
      return reply;
    };
  }
  void calm(Arena&) override { _printer.intercept = nullptr; }

 private:
  hostile_http::Kind _kind;
  FakeMoonraker _printer{hostileHost};
  PrinterConfig _config = klipperPrinter(hostileHost, QStringLiteral("HOSTILE-1"));
};

// A healthy Klipper printer that gets a cloud job whose file is an endless stream:
// over the size setting, or canceled from the cloud while it arrives.
class HostileJobFile : public HostilePeer {
 public:
  explicit HostileJobFile(bool cancel)
      : _cancel(cancel),
        _files(filesHost, cancel ? hostile_http::Kind::oneBytePerSecond : hostile_http::Kind::chunkedForever) {}
  PrinterConfig printer() const override { return _config; }
  void prepare(EndToEndBridge& bridge) override {
    runTask(bridge.store.writeSetting(QLatin1String(JobFileLimits::maxSizeSetting), QStringLiteral("8")));
  }
  void attack(Arena& arena) override {
    arena.bridge.cloud.emitEvent(QStringLiteral("print"),
                                 {{"jobId", "job-stream"},
                                  {"jobName", "Stream"},
                                  {"gcodeFile", json::str(_files.url(QStringLiteral("/jobs/stream.gcode")))}});
    if (!_cancel) return;
    waitUntil([&] { return _files.requests > 0; }, 10s);
    spin(1s);
    arena.bridge.cloud.emitEvent(QStringLiteral("cancel"), Json::object());
  }
  void calm(Arena&) override {}

 private:
  bool _cancel;
  FakeMoonraker _printer{hostileHost};
  hostile_http::Server _files;
  PrinterConfig _config = klipperPrinter(hostileHost, QStringLiteral("HOSTILE-2"));
};

// The job went back to the cloud as canceled and left nothing in the data folder.
void jobCanceledAndGone(Arena& arena) {
  ASSERT_TRUE(waitUntil([&] { return !arena.jobEvents("canceled").empty(); }, 10s));
  EXPECT_EQ(arena.jobEvents("canceled").front()["jobId"], "job-stream");
  EXPECT_TRUE(waitUntil([&] { return arena.jobFolder().isEmpty(); }, 5s)) << arena.jobFolder().join(' ').toStdString();
}

std::vector<HostileKind> hostileKinds() {
  using hostile_http::Kind;
  const auto moonraker = [](Kind kind) {
    return [kind]() -> std::unique_ptr<HostilePeer> { return std::make_unique<HostileMoonraker>(kind); };
  };
  const QString query = QStringLiteral("poll failed: Moonraker GET /printer/objects/query");
  return {
      {"MoonrakerAnswerOf1GiBWithItsLength", moonraker(Kind::hugeWithLength), QStringLiteral("WARN"),
       query + QStringLiteral(": answer of 1073741824 bytes is over the 4 MiB limit")},
      {"MoonrakerChunkedAnswerThatNeverEnds", moonraker(Kind::chunkedForever), QStringLiteral("WARN"),
       query + QStringLiteral(": answer is over the 4 MiB limit")},
      {"MoonrakerRedirectLoop", moonraker(Kind::redirectLoop), QStringLiteral("WARN"),
       QStringLiteral("poll failed: answered with a redirect (HTTP 302), not followed")},
      {"MoonrakerInvalidJson", moonraker(Kind::invalidJson), QStringLiteral("WARN"),
       QStringLiteral("poll failed: the status answer is not JSON")},
      {"MoonrakerAnswerAtOneBytePerSecond", moonraker(Kind::oneBytePerSecond), QStringLiteral("WARN"),
       query + QStringLiteral(" timed out after 5s")},
      {"CloudJobFileOverTheSizeSetting", [] { return std::make_unique<HostileJobFile>(false); },
       QStringLiteral("WARN"), QStringLiteral("Print download/upload failed for gcodeFile: Print file is larger than the 8 MiB limit"),
       false, jobCanceledAndGone, 3s},
      {"CloudJobFileCanceledWhileItArrives", [] { return std::make_unique<HostileJobFile>(true); },
       QStringLiteral("PRINT"), QStringLiteral("canceled while its file was downloading"), false, jobCanceledAndGone, 4s},
  };
}

// Failure messages name the row.
void PrintTo(const HostileKind& kind, std::ostream* os) { *os << kind.name; }

class HostilePeers : public ::testing::TestWithParam<HostileKind> {};

TEST_P(HostilePeers, TheOtherPrintersKeepReportingAndTheOutcomeIsBoundedAndTold) {
  const HostileKind& kind = GetParam();
  const std::unique_ptr<HostilePeer> peer = kind.peer();
  Arena arena(*peer);
  ASSERT_TRUE(arena.start());
  spin(1s);

  LogCapture log;
  resetPeak();
  const Memory before = memoryNow();
  const size_t controlBefore = arena.statusTimes(arena.controlSerial).size();
  ASSERT_GT(controlBefore, 0u);

  peer->attack(arena);
  std::optional<size_t> hostileAtOffline;
  if (kind.readsOffline) {
    EXPECT_TRUE(waitUntil([&] { return !arena.lanConnected(arena.hostile.id); }, 8s)) << "still reads online";
    // A status already on its way when the printer went offline may still land.
    spin(statusInterval + 300ms);
    hostileAtOffline = arena.statusTimes(arena.hostileSerial).size();
  }
  spin(kind.attackFor);
  if (kind.check) kind.check(arena);
  if (hostileAtOffline) {
    EXPECT_EQ(arena.statusTimes(arena.hostileSerial).size(), *hostileAtOffline) << "stale status sent as current";
    EXPECT_FALSE(arena.lanConnected(arena.hostile.id));
  }
  const Memory during = memoryNow();
  peer->calm(arena);
  EXPECT_TRUE(waitUntil([&] { return arena.lanConnected(arena.hostile.id); }, 15s)) << "the printer never came back";

  // The healthy printer kept its pace throughout.
  ASSERT_TRUE(waitUntil([&] { return arena.statusTimes(arena.controlSerial).size() > controlBefore + 2; }, 5s));
  const std::vector<qint64> control = arena.statusTimes(arena.controlSerial);
  qint64 gap = 0;
  for (size_t i = controlBefore; i < control.size(); ++i) gap = std::max(gap, control[i] - control[i - 1]);
  RecordProperty("largest_status_gap_ms", QString::number(gap).toStdString());
  EXPECT_LE(gap, std::chrono::milliseconds(largestStatusGap).count()) << "largest status gap of the healthy printer";
  EXPECT_TRUE(arena.lanConnected(arena.controlConfig.id));

  // Told once, bounded in memory.
  EXPECT_EQ(log.messages(kind.category).filter(kind.told).size(), 1) << log.lines().join('\n').toStdString();
  const Memory after = memoryNow();
  const qint64 peak = std::max(during.peak, after.peak) - before.rss;
  RecordProperty("peak_growth_kib", QString::number(peak).toStdString());
  EXPECT_LE(peak, memoryBoundKiB) << "peak memory grew by " << peak << " KiB";
  EXPECT_LE(after.rss - before.rss, memoryBoundKiB) << "memory kept after the attack";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePeers, ::testing::ValuesIn(hostileKinds()),
                         [](const ::testing::TestParamInfo<HostileKind>& info) { return std::string(info.param.name); });

}  // namespace hostile_arena
