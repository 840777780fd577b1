#pragma once

// End to end on a test network: one fake printer of each family on a lan namespace
// (198.18.9.0/24) joined to the test program's own private namespace, where the real
// bridge runs with the real finders and family checks against the cloud double.
// Printers can change their address, as after a new DHCP lease.
//
// The program must live in a network namespace of its own (see netns_lab.h), so the
// finders broadcast, multicast and sweep only there. In-process fakes open their
// listening sockets while the thread is switched into the lan namespace; sockets keep
// the namespace they were made in. Brokers and responders run there as processes.
//
// The cloud-side helpers at the top serve every end-to-end test.

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QUuid>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "discovery/udp_responder.h"
#include "printers/bambu/link/bambu_printer_simulator.h"
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/lan_families.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "printers/printer_family.h"
#include "printers/prusa/prusa_printer_adapter.h"
#include "support/e2e_bridge.h"
#include "support/elegoo_cc2_peers.h"
#include "support/fake_centauri_carbon.h"
#include "support/fake_moonraker.h"
#include "support/fake_prusalink.h"
#include "support/mqtt_peers.h"
#include "support/netns_lab.h"
#include "support/peer_process.h"

namespace e2e {

using namespace std::chrono_literals;

// --- What the cloud double saw ------------------------------------------------------------

// "job" events of one job in one state.
inline std::vector<Json> jobEvents(CloudDouble& cloud, const char* state, const char* jobId) {
  std::vector<Json> out;
  for (const Json& j : cloud.eventsFromBridge(QStringLiteral("job"))) {
    if (j.value("state", "") == state && j.value("jobId", "") == jobId) out.push_back(j);
  }
  return out;
}

// The status codes of every "status" event, in order.
inline QList<int> statusCodes(CloudDouble& cloud) {
  QList<int> codes;
  for (const Json& s : cloud.eventsFromBridge(QStringLiteral("status"))) codes << s.value("status", -1);
  return codes;
}

// Whether a "status" event came over the connection on which the printer with this
// cloud serial said hello (several printers share the double, one connection each).
inline bool statusArrivedFor(CloudDouble& cloud, const QString& cloudSerial) {
  QSet<int> connections;
  const std::vector<CloudDouble::SentEvent> events = cloud.sentEvents();
  for (const CloudDouble::SentEvent& e : events) {
    if (e.name == QLatin1String("hello") && e.payload.is_object() &&
        json::memberText(e.payload, "serialNumber").value_or(QString()) == cloudSerial) {
      connections.insert(e.connection);
    }
    if (e.name == QLatin1String("status") && connections.contains(e.connection)) return true;
  }
  return false;
}

// --- The lan namespace ----------------------------------------------------------------------

// While it lives, the calling thread is in the named namespace. Keep it to listen and
// bind calls: an event loop spun inside would open the bridge's own sockets there.
class InNamespace {
 public:
  explicit InNamespace(const QString& name) {
    _back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QStringLiteral("/run/netns/%1").arg(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    const bool entered = _back >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) {
      if (_back >= 0) ::close(_back);
      throw std::runtime_error("cannot enter network namespace " + name.toStdString());
    }
  }
  ~InNamespace() {
    if (::setns(_back, CLONE_NEWNET) != 0) std::abort();  // the bridge must never run in the lan
    ::close(_back);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int _back = -1;
};

// --- The printers ---------------------------------------------------------------------------

// One fake printer of a family with everything a finder, a family check and a session
// reach on its address. `start` brings it up at an address of the lan, `stop` takes it
// down; the identity stays.
class LanPrinter {
 public:
  virtual ~LanPrinter() = default;
  virtual const char* family() const = 0;
  // The printer as a finder reports it at its address.
  virtual DiscoveredDevice device() const = 0;
  // The secret the user types for it (empty where there is none).
  virtual QString credential() const { return {}; }
  // Adds it through the manager as the user would after finding it.
  virtual QCoro::Task<> addTo(BridgeManager& manager) const {
    return manager.addPrinter(AddPrinterRequest{device(), credential()});
  }
  const QString& address() const { return _address; }
  QString serial() const { return device().serial; }

 protected:
  friend class PrinterLan;
  virtual void start(const QString& lan, const QString& address) = 0;
  virtual void stop() = 0;
  QString _address;
};

inline QStringList inNamespace(const QString& lan) {
  return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), lan};
}

inline std::unique_ptr<PeerProcess> startResponder(const QString& lan, const QStringList& command) {
  PeerProcess::Options options;
  options.program = QStringLiteral("ip");
  options.arguments = inNamespace(lan).mid(1) + command;
  options.readyPattern = QStringLiteral("^ready");
  auto peer = std::make_unique<PeerProcess>(options);
  peer->start();
  return peer;
}

// mosquitto (TLS, "bblp" and the access code), the printer simulator on it and the
// SSDP answer of a Bambu printer.
class BambuLanPrinter : public LanPrinter {
 public:
  QString lanSerial = QStringLiteral("01P00C424242424");
  QString accessCode = QStringLiteral("12345678");
  // The model code it announces over SSDP and in its version report.
  QString model = QStringLiteral("BL-P001");
  const char* family() const override { return "bambu"; }
  DiscoveredDevice device() const override {
    return DiscoveredDevice{PrinterType::bambu, lanSerial, QStringLiteral("Workshop"), _address, model, std::nullopt};
  }
  QString credential() const override { return accessCode; }
  QCoro::Task<> addTo(BridgeManager& manager) const override {
    return manager.addPrinter(AddPrinterRequest{device(), credential(), QString(), QStringLiteral("X1C")});
  }

 protected:
  void start(const QString& lan, const QString& address) override {
    _broker = std::make_unique<MosquittoBroker>(
        MosquittoBroker::Options{address, 8883, true, QStringLiteral("bblp"), accessCode});
    _broker->setLauncher(inNamespace(lan));
    _broker->start();
    BambuPrinterSimulator::Options simulated;
    simulated.brokerHost = address;
    simulated.serial = lanSerial;
    simulated.password = accessCode;
    simulated.reportsFun = true;
    simulated.model = model;
    _simulator = std::make_unique<BambuPrinterSimulator>(simulated);
    _simulator->start();
    _ssdp = startResponder(lan, {QStringLiteral("/usr/bin/python3"),
                                 QStringLiteral(VENTRIX_TESTS_DIR "/discovery/peers/ssdp_responder.py"),
                                 QStringLiteral("--address"), address, QStringLiteral("--usn"),
                                 QStringLiteral("uuid:%1::urn:bambulab-com:device:3dprinter:1").arg(lanSerial),
                                 QStringLiteral("--name"), QStringLiteral("Workshop"), QStringLiteral("--model"),
                                 model});
  }
  void stop() override {
    _ssdp.reset();
    _simulator.reset();
    _broker.reset();
  }

 private:
  std::unique_ptr<MosquittoBroker> _broker;
  std::unique_ptr<BambuPrinterSimulator> _simulator;
  std::unique_ptr<PeerProcess> _ssdp;
};

// A Centauri Carbon: its control port and its SDCP answer on UDP 3000.
class Cc1LanPrinter : public LanPrinter {
 public:
  QString mainboard = QStringLiteral("a1b2c3d4e5f60718");
  const char* family() const override { return "cc1"; }
  DiscoveredDevice device() const override {
    return DiscoveredDevice{PrinterType::elegoo, mainboard, QStringLiteral("Centauri Carbon"), _address,
                            QStringLiteral("Centauri Carbon"), ElegooProtocol::cc1};
  }
  FakeCentauriCarbon& printer() { return *_printer; }

 protected:
  void start(const QString& lan, const QString& address) override {
    const Json attributes = {{"MainboardID", json::str(mainboard)}, {"MachineName", "Centauri Carbon"}};
    const QByteArray answer = json::bytes(Json{{"Id", "x"}, {"Data", {{"Attributes", attributes}}}});
    InNamespace inLan(lan);
    _printer = std::make_unique<FakeCentauriCarbon>(address);
    _printer->mainboardId = mainboard;
    _printer->start();
    _sdcp = std::make_unique<UdpResponder>(address, 3000, QByteArrayLiteral("M99999"), QList<QByteArray>{answer});
  }
  void stop() override {
    _sdcp.reset();
    _printer.reset();
  }

 private:
  std::unique_ptr<FakeCentauriCarbon> _printer;
  std::unique_ptr<UdpResponder> _sdcp;
};

// A Centauri Carbon 2: mosquitto and the printer on it, and its answer on UDP 52700.
class Cc2LanPrinter : public LanPrinter {
 public:
  FakeCc2Printer::Options options;
  const char* family() const override { return "cc2"; }
  DiscoveredDevice device() const override {
    return DiscoveredDevice{PrinterType::elegoo, options.serial, QStringLiteral("Centauri Carbon 2"), _address,
                            QStringLiteral("Centauri Carbon 2"), ElegooProtocol::cc2};
  }
  QString credential() const override { return options.accessCode; }
  FakeCc2Printer& printer() { return *_printer; }

 protected:
  void start(const QString& lan, const QString& address) override {
    options.address = address;
    _broker = std::make_unique<MosquittoBroker>(
        MosquittoBroker::Options{address, 1883, false, QStringLiteral("elegoo"), options.accessCode});
    _broker->setLauncher(inNamespace(lan));
    _broker->start();
    _printer = std::make_unique<FakeCc2Printer>(options);
    _printer->start();
    const Json result = {{"sn", json::str(options.serial)},
                         {"machine_model", json::str(options.model)},
                         {"host_name", "CC2"},
                         {"token_status", 1},
                         {"lan_status", 1}};
    InNamespace inLan(lan);
    _discovery = std::make_unique<UdpResponder>(address, 52700, QByteArray(),
                                                QList<QByteArray>{json::bytes(Json{{"id", 0}, {"result", result}})});
  }
  void stop() override {
    _discovery.reset();
    _printer.reset();
    _broker.reset();
  }

 private:
  std::unique_ptr<MosquittoBroker> _broker;
  std::unique_ptr<FakeCc2Printer> _printer;
  std::unique_ptr<UdpResponder> _discovery;
};

// A Klipper printer (a QIDI Q1 Pro): Moonraker on 7125, its web server on 80.
class KlipperLanPrinter : public LanPrinter {
 public:
  QString model = QStringLiteral("Q1 Pro");
  const char* family() const override { return "klipper"; }
  // Found by the Moonraker sweep under a placeholder; the serial comes from its identity.
  DiscoveredDevice device() const override {
    return DiscoveredDevice{PrinterType::qidi, QStringLiteral("qidi-") + _address, QStringLiteral("Klipper"), _address,
                            std::nullopt, std::nullopt};
  }
  QCoro::Task<> addTo(BridgeManager& manager) const override {
    return manager.addPrinter(AddPrinterRequest{device(), QString(), QString(), model});
  }

 protected:
  void start(const QString& lan, const QString& address) override {
    InNamespace inLan(lan);
    _printer = std::make_unique<FakeMoonraker>(address);
    if (!_printer->listening()) throw std::runtime_error(_printer->errorString().toStdString());
  }
  void stop() override { _printer.reset(); }

 private:
  std::unique_ptr<FakeMoonraker> _printer;
};

// A PrusaLink printer (Digest unless a test says otherwise), announcing "_http._tcp.local" over mDNS.
class PrusaLanPrinter : public LanPrinter {
 public:
  fake_prusalink::Options options = [] {
    fake_prusalink::Options o;
    o.auth = fake_prusalink::Auth::digest;
    return o;
  }();
  QString lanSerial = QStringLiteral("CZPX4720X004XK12345");
  const char* family() const override { return "prusa"; }
  DiscoveredDevice device() const override {
    return DiscoveredDevice{PrinterType::prusa, lanSerial, QStringLiteral("prusa-mk4"), _address,
                            QStringLiteral("MK4"), std::nullopt};
  }
  QString credential() const override {
    return QString::fromLatin1(options.auth == fake_prusalink::Auth::apiKey ? options.apiKey : options.password);
  }

 protected:
  void start(const QString& lan, const QString& address) override {
    options.address = QHostAddress(address);
    {
      InNamespace inLan(lan);
      _printer = std::make_unique<fake_prusalink::FakePrusaLink>(options);
    }
    _printer->info["serial"] = json::str(lanSerial);
    _mdns = startResponder(
        lan, {QStringLiteral("/usr/bin/python3"), QStringLiteral(VENTRIX_TESTS_DIR "/discovery/peers/mdns_responder.py"),
              QStringLiteral("--interface"), address,
              QStringLiteral("_http._tcp.local.|prusa-mk4|prusa-mk4.local.|%1|80|").arg(address)});
  }
  void stop() override {
    _mdns.reset();
    _printer.reset();
  }

 private:
  std::unique_ptr<fake_prusalink::FakePrusaLink> _printer;
  std::unique_ptr<PeerProcess> _mdns;
};

// --- The network ----------------------------------------------------------------------------

// The lan with its printers and the bridge (real manager, sessions, finders and family
// checks, cloud double) beside it. Throws when the program has no namespace of its own.
class PrinterLan {
 public:
  static inline const QString appAddress = QStringLiteral("198.18.9.1");

  PrinterLan() : _lab(std::make_unique<netns::Lab>()) {
    // The lan owns the whole /24, so a sweep's closed ports answer at once.
    _lan = &_lab->addLan(appAddress + QStringLiteral("/24"), QStringLiteral("198.18.9.254/24"), true);
    LanFamilyTimings families;
    families.prusa.mdns.listenTime = 1500ms;
    families.bambu.connectionTest.settle = 50ms;
    bridge.seams.families = lanPrinterFamilies(families);
    BridgeManagerTimings& t = bridge.seams.timings;
    t.movedWatchInterval = 1h;  // a test that moves printers shortens it
    t.bambuListen = 1500ms;
    t.elegooListen = 1000ms;
    t.subnetStagePause = 1ms;
    t.relocationBambuListen = 1500ms;
    t.relocationElegooListen = 1000ms;
    t.quickSearchLimit = 10s;
    t.sweepLimit = 30s;
    // A Klipper link counts a silent printer as gone after 45 s, a Centauri Carbon 2
    // link 180 s after its last message and a PrusaLink link after three failed polls
    // 10 s apart; here after 2 s, 1 s and three polls 0.5 s apart, so the moved-printer
    // watch notices a printer that left. A Bambu link is down as soon as its broker is.
    bridge.seams.session.adapterFactory = [](PrinterConfigPtr c, AdapterCallbacks cb) -> std::shared_ptr<PrinterAdapter> {
      if (c->type == PrinterType::qidi || c->type == PrinterType::snapmaker) {
        MoonrakerAdapterTimings timings;
        timings.client.poll = 500ms;
        timings.client.reachableWindow = 2s;
        return std::make_shared<MoonrakerPrinterAdapter>(c, cb.onFirmware, cb.onRuntimeState, timings);
      }
      if (c->type == PrinterType::elegoo && c->elegooProtocol == ElegooProtocol::cc2) {
        ElegooCc2AdapterTimings timings;
        timings.client.reachableFor = 1s;
        return std::make_shared<ElegooCc2PrinterAdapter>(c, cb.onFirmware, cb.onModel, cb.onRuntimeState, timings);
      }
      if (c->type == PrinterType::prusa) {
        PrusaAdapterTimings timings;
        timings.client.pollInterval = 500ms;
        timings.client.requestTimeout = 1s;
        return std::make_shared<PrusaPrinterAdapter>(c, cb.onConfigChanged, cb.onFirmware, cb.onModel,
                                                     cb.onRuntimeState, timings);
      }
      return createAdapter(c, cb);
    };
  }
  ~PrinterLan() {
    bridge.stop();
    for (auto& p : _printers) p->stop();
    _printers.clear();
    _lab.reset();
  }
  PrinterLan(const PrinterLan&) = delete;
  PrinterLan& operator=(const PrinterLan&) = delete;

  // Starts a printer of the family at `address` (of 198.18.9.0/24).
  template <class Printer>
  Printer& add(const QString& address, std::function<void(Printer&)> configure = {}) {
    auto printer = std::make_unique<Printer>();
    if (configure) configure(*printer);
    Printer& added = *printer;
    _printers.push_back(std::move(printer));
    _bringUp(added, address);
    return added;
  }

  // The printer leaves its address and comes back at `address`.
  void move(LanPrinter& printer, const QString& address) {
    printer.stop();
    _lab->removeLanAddress(*_lan, printer._address + QStringLiteral("/24"));
    _bringUp(printer, address);
  }

  // The printer goes away and comes back at the same address (a restart).
  void restart(LanPrinter& printer) {
    printer.stop();
    printer.start(_lan->name, printer._address);
  }

  // Starts the bridge with these printers configured (none: an empty bridge).
  void startBridge(const QList<PrinterConfig>& printers = {}) { bridge.start(printers); }
  BridgeManager& manager() { return *bridge.manager; }

  // The configured printer at this LAN serial, if any.
  std::optional<PrinterConfig> configOf(const QString& lanSerial) {
    for (const PrinterConfig& p : manager().printers()) {
      if (p.lanSerial == lanSerial) return p;
    }
    return std::nullopt;
  }

  // Waits until the printer's session is on its LAN and registered with the cloud and
  // a status of it reached the cloud double; its cloud serial, or empty.
  QString waitUntilLinked(const QString& id, std::chrono::milliseconds limit = 60s) {
    const QString serial = bridge.waitUntilOnline(id, limit);
    if (serial.isEmpty()) return {};
    return waitUntil([&] { return statusArrivedFor(bridge.cloud, serial); }, 30s) ? serial : QString();
  }

  const netns::Lab::Lan& lan() const { return *_lan; }
  EndToEndBridge bridge;

 private:
  void _bringUp(LanPrinter& printer, const QString& address) {
    // On the lan's device, so multicast and broadcast answers leave from it.
    _lab->addLanAddress(*_lan, address + QStringLiteral("/24"));
    printer._address = address;
    printer.start(_lan->name, address);
  }

  std::unique_ptr<netns::Lab> _lab;
  const netns::Lab::Lan* _lan = nullptr;
  std::vector<std::unique_ptr<LanPrinter>> _printers;
};

}  // namespace e2e
