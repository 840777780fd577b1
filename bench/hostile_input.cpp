// What hostile printer input costs the event loop and the memory of the bridge:
//  - JSON: one object of 250,000 keys (4 MB) read by the intake and taken in by each
//    printer family's reader (SDCP frame, CC2 publish, Moonraker and PrusaLink
//    answers); 16 MiB of "["; objects of many medium sizes; an SDCP status nested
//    11,000 deep (22 KB), through the client and through the status reader alone;
//  - mDNS: 40 datagrams of 1,466 bytes with 63 new names each, and one 28 KB datagram
//    of 2,000 records under one name, each taken by a client with a browse running.
// Each case runs in a child process of its own, so its peak memory (VmHWM) is its own:
// the figure is the growth over the process before the case. Everything happens in
// this process, in a private network namespace (no datagram leaves it).
//
// Usage: bench_hostile_input [text]   (only the cases whose name contains the text)

#include <time.h>

#include <QElapsedTimer>
#include <cstdio>
#include <functional>

#include "bench_support.h"
#include "core/json.h"
#include "core/logger.h"
#include "lan/mdns_client.h"
#include "lan/network_utils.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_sdcp_client.h"
#include "printers/moonraker/moonraker_info.h"
#include "printers/prusa/prusa_link_auth.h"
#include "support/netns_lab.h"

struct SdcpClientFeed {
  static void frame(ElegooSdcpClient& client, const QString& text) { client._onText(text); }
};

namespace {

QByteArray manyKeys(int count, int offset = 0) {
  QByteArray text = "{";
  text.reserve(count * 16);
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += "\"key" + QByteArray::number(offset + i) + "\":" + QByteArray::number(i);
  }
  return text + "}";
}

QByteArray deepStatus(int depth) {
  return R"({"Status":{"PrintInfo":{"Status":)" + QByteArray(depth, '[') + "1" + QByteArray(depth, ']') + "}}}";
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Runs `body` in a child process and prints its time (CPU time of the thread, which
// is what the event loop loses, and wall time) and its memory growth; then the time of
// a second run in the same process, with the memory the first one freed at hand.
QString only;

void measure(int argc, char** argv, const char* what, const std::function<void()>& prepare,
             const std::function<void()>& body) {
  if (!QString::fromUtf8(what).contains(only)) return;
  inChild(argc, argv, [&] {
    AppLogger::instance().setEchoToStdout(false);
    prepare();
    const long before = statusKb("VmHWM");
    QElapsedTimer timer;
    timer.start();
    const double cpu = threadCpuMs();
    body();
    const double cpuMs = threadCpuMs() - cpu;
    const double wallMs = timer.nsecsElapsed() / 1e6;
    const long after = statusKb("VmHWM");
    const double again = threadCpuMs();
    body();
    std::printf("%-58s %8.1f %8.1f %8.1f %8.1f\n", what, cpuMs, wallMs, threadCpuMs() - again,
                (after - before) / 1024.0);
  });
}

QByteArray text;
QString textForm;

}  // namespace

int main(int argc, char** argv) {
  netns::enterPrivateNamespace();
  if (argc > 1) only = QString::fromLocal8Bit(argv[1]);
  std::printf("%-58s %8s %8s %8s %8s\n", "case", "cpu ms", "wall ms", "again ms", "peak MB");

  // ---- JSON
  const auto object250k = [] { text = manyKeys(250000); };
  measure(argc, argv, "intake: object of 250,000 keys (4 MB)", object250k, [] { (void)json::read(text); });
  // The machine's pace: nlohmann's own parser into std::map objects (unordered, so of no
  // use to the bridge), on the same text.
  measure(argc, argv, "reference: that object as nlohmann::json (std::map)", object250k,
          [] {
            const nlohmann::json parsed = nlohmann::json::parse(text.constData(), text.constData() + text.size());
            (void)parsed;
          });
  measure(
      argc, argv, "SDCP frame: Status of 250,000 keys",
      [] {
        textForm = QString::fromUtf8(R"({"Status":)" + manyKeys(250000) + "}");
      },
      [] {
        ElegooSdcpClient client(QStringLiteral("127.0.0.1"), 3030, {});
        SdcpClientFeed::frame(client, textForm);
      });
  measure(
      argc, argv, "CC2 publish: extruder of 250,000 keys", [] { text = R"({"extruder":)" + manyKeys(250000) + "}"; },
      [] {
        ElegooCc2Client client(QStringLiteral("code"), QStringLiteral("127.0.0.1"), [] { return QStringLiteral("b"); },
                               QStringLiteral("SN"), {});
        if (const auto message = json::tryParse(text, QStringLiteral("Elegoo CC2 b"))) {
          client.handleMessage(QStringLiteral("elegoo/SN/api_status"), *message);
        }
      });
  measure(
      argc, argv, "Moonraker answer: result of 250,000 keys",
      [] { text = R"({"result":{"status":)" + manyKeys(250000) + "}}"; },
      [] { (void)MoonrakerHttp::unwrapBody(200, text); });
  measure(
      argc, argv, "PrusaLink answer: 250,000 keys", [] { textForm = QString::fromUtf8(manyKeys(250000)); },
      [] { (void)PrusaLinkAuth::parseObject(textForm); });
  measure(
      argc, argv, "intake: 16 MiB of [", [] { text = QByteArray(16 * 1024 * 1024, '['); },
      [] { (void)json::read(text); });
  measure(
      argc, argv, "SDCP frame: 16 MiB of [", [] { textForm = QString(16 * 1024 * 1024, u'['); },
      [] {
        ElegooSdcpClient client(QStringLiteral("127.0.0.1"), 3030, {});
        SdcpClientFeed::frame(client, textForm);
      });
  for (const int keys : {16, 64, 1000, 20000}) {
    measure(
        argc, argv, qPrintable(QStringLiteral("intake: 4 MB of objects of %1 keys").arg(keys)),
        [keys] {
          text = "[";
          for (int i = 0; text.size() < 4 * 1000 * 1000; ++i) text += (i ? "," : "") + manyKeys(keys, i);
          text += "]";
        },
        [] { (void)json::read(text); });
  }
  measure(
      argc, argv, "SDCP frame: status nested 11,000 deep (22 KB)", [] { textForm = QString::fromUtf8(deepStatus(11000)); },
      [] {
        ElegooSdcpClient client(QStringLiteral("127.0.0.1"), 3030, {});
        SdcpClientFeed::frame(client, textForm);
      });
  static std::optional<Json> deep;
  measure(
      argc, argv, "fromStatus: status nested 11,000 deep, read unbounded",
      [] { deep = json::read(deepStatus(11000), json::Limits{.maxDepth = 100000}).value; },
      [] { (void)ElegooPrinterSnapshot::fromStatus(deep->at("Status")); });

  // ---- mDNS
  NetworkUtils::setInterfaceSource([] {
    Ipv4InterfaceAddress lo;
    lo.interfaceName = QStringLiteral("lo");
    lo.interfaceIndex = 1;
    lo.address = QStringLiteral("127.0.8.1");
    lo.up = true;
    return QList<Ipv4InterfaceAddress>{lo};
  });
  static QList<QByteArray> datagrams;
  const auto u16 = [](QByteArray& out, quint16 v) { out.append(char(v >> 8)).append(char(v & 0xFF)); };
  const auto header = [u16](int count) {
    QByteArray out;
    for (const quint16 v : {quint16(0), quint16(0x8400), quint16(0), quint16(count), quint16(0), quint16(0)}) u16(out, v);
    return out;
  };
  const auto mdnsCase = [&](const char* what, const std::function<void()>& prepare) {
    measure(argc, argv, what, prepare, [] {
      auto client = std::make_shared<MdnsClient>();
      client->start();
      auto browse = client->lookup(DnsName::fromDotted(QStringLiteral("_bambu-tunnel._tcp.local")), DnsType::ptr);
      for (const QByteArray& datagram : datagrams) client->handleDatagram(datagram);
      client->stop();
    });
  };
  mdnsCase("mDNS: 40 datagrams of 1,466 bytes, 63 new names each", [&] {
    datagrams.clear();
    int n = 0;
    for (int d = 0; d < 40; ++d) {
      QByteArray out = header(63);
      for (int i = 0; i < 63; ++i) {
        const QByteArray label = QByteArray("h") + QByteArray::number(n++).rightJustified(5, '0');
        out += char(label.size()) + label;
        if (i == 0) {
          out += QByteArray("\x05local\x00", 7);
        } else {
          out += QByteArray("\xC0\x13", 2);
        }
        for (const quint16 v : {quint16(1), quint16(1), quint16(0), quint16(4500), quint16(4)}) u16(out, v);
        out += QByteArray("\x0A\x00\x00\x01", 4);
      }
      datagrams << out;
    }
  });
  mdnsCase("mDNS: one datagram of 2,000 records under one name (28 KB)", [&] {
    datagrams.clear();
    QByteArray out = header(2000);
    out += QByteArray("\x0d_bambu-tunnel\x04_tcp\x05local\x00", 26);
    for (int i = 0; i < 2000; ++i) {
      if (i) out += QByteArray("\xC0\x0C", 2);
      for (const quint16 v : {quint16(10), quint16(1), quint16(0), quint16(4500), quint16(2), quint16(i)}) u16(out, v);
    }
    datagrams << out;
  });
  return 0;
}
