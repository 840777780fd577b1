#include <QElapsedTimer>
#include <QSet>
#include <gtest/gtest.h>

#include "cc1_adapter_fixture.h"
#include "cc2_adapter_fixture.h"
#include "support/e2e_bridge.h"
#include "support/flood_peers.h"
#include "support/mqtt_peers.h"

// A printer that floods the bridge with status, beside one that behaves, both linked to
// the cloud double through the real manager, sessions, adapters and cloud clients. The
// flooding printer's changes reach the cloud a few times a second with its newest
// state, the log stays short, memory stays bounded, and the other printer keeps
// reporting on time.
namespace elegoo_flood_test {

// The control printer (a Centauri Carbon) on 127.0.3.71; the flooding Centauri Carbon
// on 127.0.3.70, the flooding Centauri Carbon 2 (broker and printer) on 127.0.5.70.
const QString controlAddress = QStringLiteral("127.0.3.71");
const QString cc1Address = QStringLiteral("127.0.3.70");
const QString cc2Address = QStringLiteral("127.0.5.70");

constexpr auto floodTime = 3s;

// The connection over which the printer with this cloud serial said hello.
int connectionOf(CloudDouble& cloud, const QString& cloudSerial) {
  for (const CloudDouble::SentEvent& e : cloud.sentEvents()) {
    if (e.name == QLatin1String("hello") && json::memberText(e.payload, "serialNumber").value_or(QString()) == cloudSerial) {
      return e.connection;
    }
  }
  return -1;
}

// "status" events of one connection from the index `from` of everything sent.
std::vector<CloudDouble::SentEvent> statusesOf(CloudDouble& cloud, int connection, size_t from = 0) {
  std::vector<CloudDouble::SentEvent> out;
  const auto all = cloud.sentEvents();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].name == QLatin1String("status") && all[i].connection == connection) out.push_back(all[i]);
  }
  return out;
}

qint64 longestGap(const std::vector<CloudDouble::SentEvent>& events) {
  qint64 longest = 0;
  for (size_t i = 1; i < events.size(); ++i) longest = std::max(longest, events[i].at - events[i - 1].at);
  return longest;
}

// The bridge with both printers' adapters on shrunk family timers, and the cloud
// client's own cadence: a status every second while idle, so the control printer's
// gaps show.
struct FloodBridge {
  FloodBridge() {
    bridge.link.clientTimings.statusIdleInterval = 1s;
    bridge.link.clientTimings.statusActiveInterval = 1s;
    bridge.link.clientTimings.statusLogInterval = 30s;
    bridge.seams.session.adapterFactory = [](PrinterConfigPtr config, AdapterCallbacks callbacks) -> std::shared_ptr<PrinterAdapter> {
      if (config->elegooProtocol == ElegooProtocol::cc2) {
        return std::make_shared<ElegooCc2PrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                         callbacks.onRuntimeState, cc2_fixture::fastTimings());
      }
      return std::make_shared<ElegooPrinterAdapter>(config, callbacks.onFirmware, callbacks.onModel,
                                                    callbacks.onRuntimeState, cc1_fixture::fastTimings());
    };
  }

  // Starts the bridge with both printers; their cloud connections.
  std::pair<int, int> start(const PrinterConfigPtr& hostile) {
    const PrinterConfigPtr control = cc1_fixture::printerConfig(controlAddress);
    control->lanSerial = QStringLiteral("c0c0c0c0c0c0c0c0");
    bridge.start({*hostile, *control});
    const QString hostileSerial = bridge.waitUntilOnline(hostile->id);
    const QString controlSerial = bridge.waitUntilOnline(control->id);
    if (hostileSerial.isEmpty() || controlSerial.isEmpty()) return {-1, -1};
    waitUntil([&] {
      return !statusesOf(bridge.cloud, connectionOf(bridge.cloud, hostileSerial)).empty() &&
             !statusesOf(bridge.cloud, connectionOf(bridge.cloud, controlSerial)).empty();
    }, 20s);
    return {connectionOf(bridge.cloud, hostileSerial), connectionOf(bridge.cloud, controlSerial)};
  }

  // Waits while `flooding`, then sets the final state and waits until it reaches the
  // cloud (what the printer sent before must drain first); then checks what reached
  // the cloud meanwhile.
  void expectBounded(int hostile, int control, const std::function<bool()>& flooding,
                     const std::function<void()>& finalState, double finalNozzle) {
    const size_t from = bridge.cloud.sentEvents().size();
    LogCapture log;
    flood::LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return !flooding(); }, floodTime + 10s));
    finalState();
    ASSERT_TRUE(waitUntil([&] {
      const auto statuses = statusesOf(bridge.cloud, hostile, from);
      return !statuses.empty() && statuses.back().payload.value("tool0", 0.0) == finalNozzle;
    }, 60s));
    const qint64 elapsedMs = clock.elapsed();
    const qsizetype lines = log.lines().size();

    // On change at most the burst of 10 and then 4 a second, beside the 1 s cadence.
    const auto statuses = statusesOf(bridge.cloud, hostile, from);
    const qint64 seconds = elapsedMs / 1000 + 2;
    EXPECT_LE(static_cast<qint64>(statuses.size()), 10 + 4 * seconds + seconds) << "over " << elapsedMs << " ms";
    EXPECT_GE(statuses.size(), 4u);
    // The healthy printer kept its cadence.
    EXPECT_LT(longestGap(statusesOf(bridge.cloud, control, from)), 2500);
    EXPECT_LT(lines, 100 * seconds);
    EXPECT_LT(watch.peakHeapGrowth(), 64 * 1024 * 1024);
    EXPECT_LT(watch.longestGapMs(), 1500);
  }

  EndToEndBridge bridge;
};

// Status frames as fast as the bridge reads them, the nozzle swinging between 30 and
// 200 degrees so that every frame is a change that matters.
TEST(ElegooFlood, SdcpStatusFramesReachTheCloudAFewTimesASecond) {
  cc1_fixture::PrinterRig hostileRig(cc1Address, QStringLiteral("127.0.3.72"));
  cc1_fixture::PrinterRig controlRig(controlAddress, QStringLiteral("127.0.3.73"));
  FloodBridge f;
  const auto [hostile, control] = f.start(cc1_fixture::printerConfig(cc1Address));
  ASSERT_GE(hostile, 0);

  FakeCentauriCarbon& printer = hostileRig.printer;
  QElapsedTimer clock;
  clock.start();
  int frames = 0;
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    for (int i = 0; i < 20; ++i, ++frames) {
      printer.status["TempOfNozzle"] = frames % 2 ? 200.0 : 30.0;
      printer.pushStatus();
    }
  });
  pump.start(1);
  f.expectBounded(
      hostile, control,
      [&] {
        if (clock.elapsed() < std::chrono::milliseconds(floodTime).count()) return true;
        pump.stop();
        return false;
      },
      [&] {
        printer.status["TempOfNozzle"] = 123.0;
        printer.pushStatus();
      },
      123.0);
  EXPECT_GT(frames, 500);  // many times what may reach the cloud
}

// The printer's broker delivering retained status publishes as fast as they come.
TEST(ElegooFlood, Cc2StatusPublishesReachTheCloudAFewTimesASecond) {
  Cc2PrinterPeers hostileRig([] {
    FakeCc2Printer::Options o;
    o.address = cc2Address;
    o.serial = cc2_fixture::serial;
    o.accessCode = cc2_fixture::accessCode;
    o.canvasInfo = Json::parse(R"({"canvas_list": []})");
    return o;
  }());
  hostileRig.start();
  cc1_fixture::PrinterRig controlRig(controlAddress, QStringLiteral("127.0.3.73"));
  FloodBridge f;
  const auto [hostile, control] = f.start(cc2_fixture::printerConfig(cc2Address));
  ASSERT_GE(hostile, 0);

  // A second client of the printer's broker, from a thread of its own: 10,000 retained
  // publishes a second (more than the test build takes in), the nozzle swinging between
  // 30 and 200 degrees.
  const QString topic = QStringLiteral("elegoo/") + cc2_fixture::serial + QStringLiteral("/api_status");
  const auto publish = [&](double nozzle) {
    QByteArray body;
    const QByteArray t = topic.toUtf8();
    body.append(static_cast<char>(t.size() >> 8)).append(static_cast<char>(t.size() & 0xFF)).append(t);
    body.append(json::bytes(Json{{"extruder", {{"temperature", nozzle}, {"target", 0}}}}));
    return FakeMqttBroker::encode(0x31, body);  // PUBLISH, QoS 0, retained
  };
  QByteArray login;
  const auto text = [&](const QByteArray& s) {
    login.append(static_cast<char>(s.size() >> 8)).append(static_cast<char>(s.size() & 0xFF)).append(s);
  };
  text("MQTT");
  login.append(static_cast<char>(4)).append(static_cast<char>(0xC2)).append('\0').append(static_cast<char>(60));
  text("flooding-publisher");
  text("elegoo");
  text(cc2_fixture::accessCode.toUtf8());
  flood::BlockingFlood publisher(cc2Address, 1883, FakeMqttBroker::encode(0x10, login), 4,
                                 publish(30.0) + publish(200.0), floodTime, 5000);
  f.expectBounded(
      hostile, control, [&] { return !publisher.finished(); },
      [&] { hostileRig.printer.push(Json{{"extruder", {{"temperature", 123.0}}}}); }, 123.0);
  EXPECT_EQ(publisher.reply(), QByteArray("\x20\x02\x00\x00", 4));
  EXPECT_GT(publisher.written(), 1024 * 1024);  // 20,000 publishes and more, many times what may reach the cloud
}

}  // namespace elegoo_flood_test
