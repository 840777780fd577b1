// Fleet figures: one bridge (the ventrix_bridge executable, offscreen) serving many
// simulated Bambu printers, each an MQTT-over-TLS endpoint on its own loopback address
// (127.1.x.y:8883) inside this process, and the Node cloud double on the address the
// build was configured with (HALCY_CLOUD_SERVER, e.g. http://127.0.0.1:47031).
//
// Each printer sends one report a second; every 10 s (staggered) its nozzle
// temperature moves by 10 degrees, and the time from that report leaving the printer
// to the cloud double receiving the bridge's "status" event carrying the new value is
// the report-to-cloud latency. A printer counts as registered once the cloud receives
// its first status after a successful hello.
//
// Per printer count the bench reports: time until every printer is registered with no
// keys (fresh data folder: key generation and "register") and with keys present (the
// same folder again: "hello" only), then over a steady window the bridge's RSS and PSS, CPU % of
// one core, threads, open descriptors and the latency p50/p99, with the load average.
//
// Usage (as root, in its own network namespace and D-Bus session with a keyring):
//   unshare -n bash -c 'ip link set lo up; tests/support/with-test-session build-rel/bench/bench_fleet
//       [--printers 10,100,200] [--settle-s 20] [--window-s 60] [--bridge <executable>]'
//   ... bench_fleet --soak <printers> --minutes <m> [--sample-s 60]
// The soak run prints one line per sample (RSS, CPU, threads, descriptors, latency) and
// fails when the bridge ends early.
//
// More options:
//   --bridge-cpus <list>   runs the bridge under `taskset -c <list>` (CPU figures on one
//                          core while the printers and the cloud double use the others)
//   --hidden 1             the bridge runs on a virtual X display (Xvfb) with a tray on the
//                          session bus; once every printer is registered the bench clicks the
//                          tray icon, which hides the window as a user would, and measures
//                          with the window hidden
//   --callgrind 1          the bridge runs under callgrind with instrumentation off (give
//                          --bridge a script that execs `valgrind --tool=callgrind
//                          --instr-atstart=no ...`); it is on during the steady window only
//   --count-requests 1     counts what the bridge sends each printer: MQTT packets by kind
//                          and connections to its FTPS (990), camera (6000) and RTSP (322)
//                          ports, from start and over the steady window
//   --tick-ms <ms>         how often the fleet sends the reports that are due (default 10:
//                          at 1000 printers about ten go out together); 1 spreads them
//                          as unsynchronised printers would

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/models.h"
#include "platform/credential_store.h"
#include "platform/keychain_secret_store.h"
#include "support/mqtt_peers.h"
#include "bench_support.h"

namespace {

const QString accessCode = QStringLiteral("12345678");
constexpr int stepEverySeconds = 10;

double wallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs the event loop until `done` holds or `limit` passed; returns `done()`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  const QList<QByteArray> parts = file.readAll().split(' ');
  return parts.size() >= 3 ? QString::fromLatin1(parts[0] + ' ' + parts[1] + ' ' + parts[2]) : QStringLiteral("?");
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(values.size() - 1, index)];
}

// ------------------------------------------------------------------ one printer

QByteArray mqttPacket(quint8 header, const QByteArray& body) {
  QByteArray out;
  out.append(static_cast<char>(header));
  qsizetype length = body.size();
  do {
    quint8 digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.append(static_cast<char>(digit));
  } while (length > 0);
  out.append(body);
  return out;
}

QByteArray fullReport(int sequence, double nozzle) {
  Json print = Json::parse(R"({
    "upload": {"status": "idle", "progress": 0, "message": ""},
    "nozzle_target_temper": 0, "bed_temper": 24.0, "bed_target_temper": 0,
    "chamber_temper": 24, "mc_print_stage": "1", "heatbreak_fan_speed": "0", "cooling_fan_speed": "0",
    "big_fan1_speed": "0", "big_fan2_speed": "0", "mc_percent": 0, "mc_remaining_time": 0, "ams_status": 0,
    "hw_switch_state": 0, "spd_mag": 100, "spd_lvl": 2, "print_error": 0, "lifecycle": "product",
    "wifi_signal": "-44dBm", "gcode_state": "IDLE", "gcode_file_prepare_percent": "0", "project_id": "0",
    "profile_id": "0", "task_id": "0", "subtask_id": "0", "subtask_name": "", "gcode_file": "",
    "stg": [], "stg_cur": 0, "print_type": "idle", "home_flag": 322454935, "mc_print_line_number": "0",
    "mc_print_sub_stage": 0, "sdcard": true, "layer_num": 0, "total_layer_num": 0, "hms": [],
    "nozzle_diameter": "0.4", "nozzle_type": "hardened_steel",
    "online": {"ahb": false, "rfid": false, "version": 7},
    "lights_report": [{"node": "chamber_light", "mode": "on"}],
    "ipcam": {"ipcam_dev": "1", "ipcam_record": "enable", "timelapse": "disable", "resolution": "1080p"},
    "command": "push_status", "msg": 0
  })");
  print["nozzle_temper"] = nozzle;
  print["sequence_id"] = std::to_string(sequence);
  return json::bytes(Json{{"print", print}});
}

QByteArray deltaReport(int sequence, double nozzle) {
  Json print = Json::object();
  print["nozzle_temper"] = nozzle;
  print["bed_temper"] = 24.0;
  print["wifi_signal"] = "-44dBm";
  print["command"] = "push_status";
  print["msg"] = 1;
  print["sequence_id"] = std::to_string(sequence);
  return json::bytes(Json{{"print", print}});
}

// Enough of an MQTT 3.1.1 broker for one Bambu printer's link: CONNACK, SUBACK,
// PUBACK, PINGRESP, the answer to "pushall" and "get_version", and its reports.
class FakePrinter : public QObject {
 public:
  FakePrinter(int index, QString address, QString serial, const QSslConfiguration& tls)
      : index(index), address(std::move(address)), serial(std::move(serial)) {
    _server.setSslConfiguration(tls);
    // A thousand printers share this one process: its own turn may come late, which a
    // real printer's would not, so a slow handshake is not held against the bridge.
    _server.setHandshakeTimeout(60000);
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) _accept(qobject_cast<QSslSocket*>(socket));
    });
  }

  bool listen() { return _server.listen(QHostAddress(address), 8883); }
  bool linked() const { return _client && _subscribed; }
  // Also listens on the printer's other ports, counting each connection and closing it.
  bool listenOtherPorts() {
    for (const quint16 port : {quint16(990), quint16(6000), quint16(322)}) {
      auto* server = new QTcpServer(this);
      if (!server->listen(QHostAddress(address), port)) return false;
      QObject::connect(server, &QTcpServer::newConnection, this, [this, server, port] {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
          ++requests[QStringLiteral("TCP connection to port %1").arg(port)];
          socket->abort();
          socket->deleteLater();
        }
      });
    }
    return true;
  }

  // One report; `step` moves the nozzle by 10 degrees and reports when it was sent.
  void tick(bool step) {
    if (!linked()) return;
    if (step) nozzle = nozzle > 30 ? 25.0 : 35.0;
    const double sentAt = wallMs();
    _publish(deltaReport(++_sequence, nozzle));
    if (step && onStep) onStep(index, nozzle, sentAt);
  }

  const int index;
  const QString address;
  const QString serial;
  double nozzle = 25.0;
  std::function<void(int, double, double)> onStep;
  // What the bridge sent this printer, by kind.
  std::map<QString, int> requests;

 private:
  void _accept(QSslSocket* socket) {
    if (!socket) return;
    if (_client) _client->deleteLater();
    _client = socket;
    _subscribed = false;
    _buffer.clear();
    QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] { _read(socket); });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    _read(socket);
  }

  void _read(QSslSocket* socket) {
    if (socket != _client) return;
    _buffer.append(socket->readAll());
    while (true) {
      if (_buffer.size() < 2) return;
      qsizetype length = 0;
      int multiplier = 1;
      qsizetype at = 1;
      while (true) {
        if (at >= _buffer.size()) return;
        const auto digit = static_cast<quint8>(_buffer[at++]);
        length += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        if (!(digit & 0x80)) break;
      }
      if (_buffer.size() < at + length) return;
      const auto header = static_cast<quint8>(_buffer[0]);
      const QByteArray body = _buffer.mid(at, length);
      _buffer.remove(0, at + length);
      _handle(header, body);
      if (!_client) return;
    }
  }

  void _handle(quint8 header, const QByteArray& body) {
    switch (header >> 4) {
      case 1:  // CONNECT
        ++requests[QStringLiteral("MQTT CONNECT")];
        _send(mqttPacket(0x20, QByteArray("\x00\x00", 2)));
        break;
      case 8: {  // SUBSCRIBE: grant QoS 0
        ++requests[QStringLiteral("MQTT SUBSCRIBE")];
        _send(mqttPacket(0x90, body.left(2) + QByteArray(1, '\0')));
        _subscribed = true;
        break;
      }
      case 3: {  // PUBLISH
        const int qos = (header >> 1) & 3;
        const int topicLength = (static_cast<quint8>(body[0]) << 8) | static_cast<quint8>(body[1]);
        qsizetype at = 2 + topicLength;
        if (qos > 0) {
          _send(mqttPacket(0x40, body.mid(at, 2)));
          at += 2;
        }
        _onCommand(body.mid(at));
        break;
      }
      case 12:  // PINGREQ
        ++requests[QStringLiteral("MQTT PINGREQ")];
        _send(mqttPacket(0xD0, {}));
        break;
      case 14:  // DISCONNECT
        ++requests[QStringLiteral("MQTT DISCONNECT")];
        _client->disconnectFromHost();
        break;
      default:
        break;
    }
  }

  void _onCommand(const QByteArray& payload) {
    const Json command = Json::parse(payload.toStdString(), nullptr, false);
    if (!command.is_object()) return;
    for (const auto& [group, body] : command.items()) {
      const std::string name = body.is_object() && body.contains("command") && body["command"].is_string()
                                   ? body["command"].get<std::string>()
                                   : std::string("?");
      ++requests[QStringLiteral("MQTT PUBLISH %1.%2").arg(QString::fromStdString(group), QString::fromStdString(name))];
    }
    if (command.contains("pushing")) {
      _publish(fullReport(++_sequence, nozzle));
    } else if (command.contains("info")) {
      Json info = Json::parse(R"({"command": "get_version", "module": [{"name": "ota", "sw_ver": "01.08.00.00"}]})");
      info["sequence_id"] = std::to_string(++_sequence);
      _publish(json::bytes(Json{{"info", info}}));
    }
  }

  void _publish(const QByteArray& payload) {
    const QByteArray topic = QStringLiteral("device/%1/report").arg(serial).toUtf8();
    QByteArray body;
    body.append(static_cast<char>(topic.size() >> 8));
    body.append(static_cast<char>(topic.size() & 0xFF));
    body.append(topic);
    body.append(payload);
    _send(mqttPacket(0x30, body));
  }

  void _send(const QByteArray& packet) {
    if (!_client) return;
    _client->write(packet);
    _client->flush();
  }

  QSslServer _server;
  QPointer<QSslSocket> _client;
  QByteArray _buffer;
  bool _subscribed = false;
  int _sequence = 0;
};

// ------------------------------------------------------------------ cloud double

// The Node cloud double, printing every frame the bridge sends with its wall-clock
// time; the bench follows hellos (connection -> printer) and status events.
class Cloud : public QObject {
 public:
  Cloud(QString host, quint16 port) {
    _process.setWorkingDirectory(QStringLiteral(VENTRIX_SOURCE_DIR "/tests/peers/cloud"));
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, this, [this] { _read(); });
    _process.start(QStringLiteral("node"), {QStringLiteral("cloud.js"), QStringLiteral("--host"), host,
                                            QStringLiteral("--port"), QString::number(port),
                                            QStringLiteral("--print-frames"), QStringLiteral("1"),
                                            QStringLiteral("--keep-frames"), QStringLiteral("0")});
    if (!spinUntil([this] { return _listening; }, std::chrono::seconds(20))) qFatal("cloud double did not start");
  }
  ~Cloud() override {
    // Frames still arriving while it ends reach no fleet.
    _process.disconnect(this);
    _process.terminate();
    if (!_process.waitForFinished(5000)) _process.kill();
  }

  // Printer index of a LAN serial; set by the bench.
  QHash<QString, int> indexOfSerial;
  // A printer's first status after its hello; every later status with its nozzle value.
  std::function<void(int index)> onOnline;
  std::function<void(int index, double nozzle, double receivedAt)> onStatus;

 private:
  void _read() {
    while (_process.canReadLine()) {
      const QByteArray line = _process.readLine().trimmed();
      if (line.startsWith("cloud double listening")) {
        _listening = true;
        continue;
      }
      // "frame <wall ms> <connection> <engine.io text>"
      if (!line.startsWith("frame ")) continue;
      const qsizetype a = line.indexOf(' ', 6);
      const qsizetype b = line.indexOf(' ', a + 1);
      if (a < 0 || b < 0) continue;
      const double at = line.mid(6, a - 6).toDouble();
      const int connection = line.mid(a + 1, b - a - 1).toInt();
      const QByteArray frame = line.mid(b + 1);
      if (!frame.startsWith("42[")) continue;
      const Json event = Json::parse(frame.mid(2).toStdString(), nullptr, false);
      if (!event.is_array() || event.size() < 2 || !event[0].is_string()) continue;
      const std::string name = event[0].get<std::string>();
      const Json& payload = event[1];
      if (name == "hello" && payload.is_object()) {
        const auto serial = json::memberText(payload, "mfgSn");
        if (serial && indexOfSerial.contains(*serial)) _printerOf[connection] = indexOfSerial.value(*serial);
      } else if (name == "status" && payload.is_object()) {
        const auto found = _printerOf.find(connection);
        if (found == _printerOf.end()) continue;
        if (!_online.contains(found->second)) {
          _online.insert(found->second);
          if (onOnline) onOnline(found->second);
        }
        const auto tool = payload.find("tool0");
        if (tool != payload.end() && tool->is_number() && onStatus) onStatus(found->second, tool->get<double>(), at);
      }
    }
  }

 public:
  void forgetOnline() {
    _online.clear();
    _printerOf.clear();
  }

 private:
  QProcess _process;
  bool _listening = false;
  std::map<int, int> _printerOf;
  QSet<int> _online;
};

// ------------------------------------------------------------------ the bridge

struct ProcSample {
  long rssKb = -1;
  // Pages other programs map too (the shared libraries) count in RSS whole and here
  // split among those programs.
  long pssKb = -1;
  int threads = -1;
  int descriptors = -1;
  double cpuSeconds = NAN;
};

ProcSample sample(qint64 pid) {
  ProcSample s;
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("VmRSS:")) s.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
      if (line.startsWith("Threads:")) s.threads = line.mid(8).trimmed().toInt();
    }
  }
  QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
  if (rollup.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : rollup.readAll().split('\n')) {
      if (line.startsWith("Pss:")) s.pssKb = line.mid(4).trimmed().split(' ').first().toLong();
    }
  }
  s.descriptors = static_cast<int>(
      QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (stat.open(QIODevice::ReadOnly)) {
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold spaces): utime is the 14th field.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 12) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    }
  }
  return s;
}

// How the bridge is started: the program, optionally pinned to some CPUs, and the
// display it runs on.
struct Launch {
  QString program;
  QString cpus;     // for taskset; empty: no pinning
  QString display;  // X display (":N") with a tray; empty: offscreen
};

class Bridge {
 public:
  Bridge(const Launch& launch, const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (launch.display.isEmpty()) {
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
      env.insert(QStringLiteral("DISPLAY"), launch.display);
    }
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    _process.setProcessEnvironment(env);
    // The bridge writes every log line to standard output, as it does on a desktop.
    _process.setStandardOutputFile(home + QStringLiteral("/bridge.log"), QIODevice::Append);
    _process.setStandardErrorFile(home + QStringLiteral("/bridge.err"), QIODevice::Append);
    // taskset execs the bridge: the process id stays the bridge's.
    if (launch.cpus.isEmpty()) {
      _process.start(launch.program, {});
    } else {
      _process.start(QStringLiteral("taskset"), {QStringLiteral("-c"), launch.cpus, launch.program});
    }
    if (!_process.waitForStarted(10000)) qFatal("bridge did not start: %s", qPrintable(_process.errorString()));
    _started.start();
  }
  ~Bridge() { stop(); }

  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    if (!_process.waitForFinished(15000)) {
      _process.kill();
      _process.waitForFinished(5000);
    }
  }
  bool running() const { return _process.state() == QProcess::Running; }
  QString exitText() const {
    return QStringLiteral("exit status %1 code %2").arg(_process.exitStatus()).arg(_process.exitCode());
  }
  qint64 pid() const { return _process.processId(); }
  qint64 elapsedMs() const { return _started.elapsed(); }

 private:
  QProcess _process;
  QElapsedTimer _started;
};

// A virtual X display with a tray on the session bus (tests/peers/tray), so the bridge's
// window can be hidden the way a user hides it: a click on the tray icon.
class Desktop {
 public:
  Desktop() {
    _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -displayfd: the server picks a free display number and tells it. -noreset: the
    // server would reset when the first bridge ends, and a second one connecting just
    // then may wait for ever.
    _server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                                           QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("1280x800x24")});
    if (!_server.waitForStarted(10000)) qFatal("Xvfb did not start");
    if (!spinUntil([this] { return _server.canReadLine(); }, std::chrono::seconds(20))) qFatal("Xvfb gave no display");
    display = QStringLiteral(":") + QString::fromLatin1(_server.readLine()).trimmed();

    _tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&_tray, &QProcess::readyReadStandardOutput, [this] {
      while (_tray.canReadLine()) {
        const QByteArray line = _tray.readLine().trimmed();
        if (line == "watcher ready") _ready = true;
        if (line.startsWith("item ")) ++_items;
        if (line.startsWith("activated ")) ++_clicks;
      }
    });
    _tray.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(VENTRIX_SOURCE_DIR "/tests/peers/tray/status_notifier_host.py")});
    if (!spinUntil([this] { return _ready; }, std::chrono::seconds(20))) qFatal("the tray host did not start");
  }
  ~Desktop() {
    _tray.disconnect();
    _tray.write("quit\n");
    if (!_tray.waitForFinished(3000)) _tray.kill();
    _server.terminate();
    if (!_server.waitForFinished(5000)) _server.kill();
  }

  // Clicks the bridge's tray icon once it has one; false when none came.
  bool clickTrayIcon() {
    if (!spinUntil([this] { return _items > 0; }, std::chrono::seconds(30))) return false;
    const int before = _clicks;
    _tray.write("activate\n");
    return spinUntil([&] { return _clicks > before; }, std::chrono::seconds(10));
  }
  // "IsViewable", "IsUnMapped", ... of the bridge's window, as the X server sees it.
  QString windowMapState() const {
    QProcess info;
    info.start(QStringLiteral("xwininfo"),
               {QStringLiteral("-display"), display, QStringLiteral("-name"), QStringLiteral("Ventrix Bridge")});
    info.waitForFinished(5000);
    for (const QByteArray& line : info.readAllStandardOutput().split('\n')) {
      const QByteArray trimmed = line.trimmed();
      if (trimmed.startsWith("Map State:")) return QString::fromLatin1(trimmed.mid(10).trimmed());
    }
    return QStringLiteral("?");
  }

  QString display;

 private:
  QProcess _server;
  QProcess _tray;
  bool _ready = false;
  int _items = 0;
  int _clicks = 0;
};

// Turns callgrind's instrumentation of the bridge on or off, and dumps its counts.
void callgrind(qint64 pid, const QStringList& args) {
  QProcess control;
  control.start(QStringLiteral("callgrind_control"), args + QStringList{QString::number(pid)});
  if (!control.waitForFinished(60000) || control.exitCode() != 0) {
    std::fprintf(stderr, "callgrind_control %s failed\n", qPrintable(args.join(u' ')));
  }
}

// ------------------------------------------------------------------ the fleet

class Fleet {
 public:
  Fleet(int count, const TestCertificate& certificate, Cloud& cloud, bool otherPorts = false, int tickMs = 10)
      : _cloud(cloud) {
    _cloud.indexOfSerial.clear();
    _cloud.forgetOnline();
    const QSslConfiguration tls = certificate.serverConfiguration();
    for (int i = 0; i < count; ++i) {
      const QString address = QStringLiteral("127.1.%1.%2").arg(i / 200).arg(10 + i % 200);
      const QString serial = QStringLiteral("01P00A%1").arg(i, 9, 10, QLatin1Char('0'));
      auto printer = std::make_unique<FakePrinter>(i, address, serial, tls);
      if (!printer->listen()) qFatal("printer %d cannot listen on %s:8883", i, qPrintable(address));
      if (otherPorts && !printer->listenOtherPorts()) qFatal("printer %d cannot listen on its other ports", i);
      printer->onStep = [this](int index, double value, double at) {
        auto& pending = _pending[index];
        if (pending) ++_missed;
        pending = Pending{value, at};
      };
      _cloud.indexOfSerial.insert(serial, i);
      _printers.push_back(std::move(printer));
    }
    _cloud.onOnline = [this](int) { ++_online; };
    _cloud.onStatus = [this](int index, double value, double at) {
      auto found = _pending.find(index);
      if (found == _pending.end() || !found->second || std::fabs(found->second->value - value) > 0.5) return;
      if (_measuring) _latencies.push_back(at - found->second->sentAt);
      found->second.reset();
    };
    // One report a second per printer, spread over the second; each printer's
    // temperature steps once every ten of its reports.
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _tickSome(); });
    _timer.start(tickMs);
    _clock.start();
  }

  ~Fleet() {
    _cloud.onOnline = nullptr;
    _cloud.onStatus = nullptr;
  }

  // Writes the cloud account and the printers into a fresh store under `home`.
  void configure(const QString& home, const QString& cloudServer) {
    CredentialStore store(std::make_shared<KeychainSecretStore>(), home + QStringLiteral("/data"), cloudServer);
    runToEnd(store.saveCredentials(Credentials{QStringLiteral("fleet@example.org"), QStringLiteral("1234"), cloudServer}));
    QList<PrinterConfig> configs;
    for (const auto& printer : _printers) {
      PrinterConfig config;
      config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
      config.type = PrinterType::bambu;
      config.lanSerial = printer->serial;
      config.ipAddress = printer->address;
      config.accessCredential = accessCode;
      config.model = QStringLiteral("P1S");
      config.name = QStringLiteral("Fleet %1").arg(printer->index + 1);
      configs << config;
    }
    runToEnd(store.savePrinters(configs));
  }

  int size() const { return static_cast<int>(_printers.size()); }
  int online() const { return _online; }
  void resetOnline() {
    _online = 0;
    _cloud.forgetOnline();
  }
  void startMeasuring() {
    _latencies.clear();
    _missed = 0;
    _measuring = true;
  }
  std::vector<double> takeLatencies() {
    auto out = std::move(_latencies);
    _latencies.clear();
    return out;
  }
  int takeMissed() { return std::exchange(_missed, 0); }
  // What the bridge sent the printers, summed by kind.
  std::map<QString, int> requests() const {
    std::map<QString, int> sum;
    for (const auto& printer : _printers) {
      for (const auto& [kind, count] : printer->requests) sum[kind] += count;
    }
    return sum;
  }

 private:
  struct Pending {
    double value;
    double sentAt;
  };

  void _tickSome() {
    // Report n goes out at n/N seconds: each printer once a second, spread evenly.
    const qint64 count = size();
    const qint64 due = _clock.elapsed() * count / 1000;
    for (; _nextTick < due; ++_nextTick) {
      const auto index = static_cast<int>(_nextTick % count);
      const qint64 second = _nextTick / count;
      _printers[static_cast<size_t>(index)]->tick((second + index) % stepEverySeconds == 0);
    }
  }

  Cloud& _cloud;
  std::vector<std::unique_ptr<FakePrinter>> _printers;
  std::map<int, std::optional<Pending>> _pending;
  std::vector<double> _latencies;
  int _missed = 0;
  int _online = 0;
  bool _measuring = false;
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _nextTick = 0;
};

struct Options {
  QList<int> printers{10, 100, 200};
  int settleSeconds = 20;
  int windowSeconds = 60;
  int soakPrinters = 0;
  int soakMinutes = 0;
  int sampleSeconds = 60;
  int registerLimitSeconds = 300;
  bool keepHome = false;  // leave the bridge's folders (its log among them) behind
  bool hidden = false;
  bool callgrind = false;
  bool countRequests = false;
  int tickMs = 10;
  QString bridgeCpus;
  QString bridge;
};

void printRequests(const QString& title, const std::map<QString, int>& counts, int printers, double seconds) {
  std::printf("%s (per printer, per 2 minutes, over %.0f s):\n", qPrintable(title), seconds);
  double total = 0;
  for (const auto& [kind, count] : counts) {
    const double perPrinter = static_cast<double>(count) / printers * 120.0 / seconds;
    total += perPrinter;
    std::printf("  %7.2f  %s\n", perPrinter, qPrintable(kind));
  }
  std::printf("  %7.2f  in all\n", total);
}

std::map<QString, int> minus(std::map<QString, int> now, const std::map<QString, int>& before) {
  for (const auto& [kind, count] : before) now[kind] -= count;
  return now;
}

// Waits until every printer is registered; the bridge's age in ms then, or none.
std::optional<qint64> awaitRegistered(Fleet& fleet, Bridge& bridge, int limitSeconds) {
  const bool all = spinUntil([&] { return fleet.online() >= fleet.size() || !bridge.running(); },
                             std::chrono::seconds(limitSeconds));
  if (!bridge.running()) qFatal("bridge ended while printers registered (%s)", qPrintable(bridge.exitText()));
  if (!all) return std::nullopt;
  return bridge.elapsedMs();
}

QString seconds(std::optional<qint64> ms) {
  return ms ? QString::number(static_cast<double>(*ms) / 1000.0, 'f', 1) : QStringLiteral(">limit");
}

void keep(QTemporaryDir& home, const Options& options) {
  if (!options.keepHome) return;
  home.setAutoRemove(false);
  std::printf("bridge folders: %s\n", qPrintable(home.path()));
}

void measureCount(int count, const Options& options, const TestCertificate& certificate, Cloud& cloud,
                  const QString& cloudServer) {
  QTemporaryDir home;
  keep(home, options);
  Fleet fleet(count, certificate, cloud, options.countRequests, options.tickMs);
  fleet.configure(home.path(), cloudServer);
  std::unique_ptr<Desktop> desktop;
  if (options.hidden) desktop = std::make_unique<Desktop>();
  const Launch launch{options.bridge, options.bridgeCpus, desktop ? desktop->display : QString()};

  const QString loadAtStart = loadAverage();
  std::optional<qint64> fresh;
  ProcSample before;
  ProcSample after;
  std::vector<double> latencies;
  int missed = 0;
  {
    Bridge bridge(launch, home.path());
    fresh = awaitRegistered(fleet, bridge, options.registerLimitSeconds);
    if (desktop) {
      if (!desktop->clickTrayIcon()) qFatal("the bridge put no icon in the tray");
      if (!spinUntil([&] { return desktop->windowMapState() == u"IsUnMapped"; }, std::chrono::seconds(10))) {
        qFatal("the window did not hide (map state %s)", qPrintable(desktop->windowMapState()));
      }
    }
    spinFor(std::chrono::seconds(options.settleSeconds));
    const auto requestsBefore = fleet.requests();
    fleet.startMeasuring();
    if (options.callgrind) callgrind(bridge.pid(), {QStringLiteral("--zero"), QStringLiteral("--instr=on")});
    before = sample(bridge.pid());
    QElapsedTimer window;
    window.start();
    spinFor(std::chrono::seconds(options.windowSeconds));
    after = sample(bridge.pid());
    const double wall = static_cast<double>(window.elapsed()) / 1000.0;
    if (options.callgrind) {
      callgrind(bridge.pid(), {QStringLiteral("--instr=off")});
      callgrind(bridge.pid(), {QStringLiteral("--dump=steady window")});
      std::printf("callgrind: %d printers, %.1f s window, %lld reports sent\n", count, wall,
                  static_cast<long long>(std::llround(wall * count)));
    }
    latencies = fleet.takeLatencies();
    missed = fleet.takeMissed();
    if (!bridge.running()) qFatal("bridge ended during the window (%s)", qPrintable(bridge.exitText()));
    after.cpuSeconds = (after.cpuSeconds - before.cpuSeconds) / wall * 100.0;
    if (options.countRequests) {
      printRequests(QStringLiteral("requests to the printers since the bridge started"), fleet.requests(), count,
                    static_cast<double>(bridge.elapsedMs()) / 1000.0);
      printRequests(QStringLiteral("requests to the printers in the steady window"),
                    minus(fleet.requests(), requestsBefore), count, wall);
    }
  }
  const QString loadAtWindow = loadAverage();

  fleet.resetOnline();
  std::optional<qint64> withKeys;
  {
    Bridge bridge(launch, home.path());
    withKeys = awaitRegistered(fleet, bridge, options.registerLimitSeconds);
  }
  std::printf("%5d | %7.1f | %7.1f | %6.2f | %7d | %5d | %13s | %13s | %6.1f | %6.1f | %6zu | %5d | %s / %s / %s\n",
              count, static_cast<double>(after.rssKb) / 1024.0, static_cast<double>(after.pssKb) / 1024.0, after.cpuSeconds, after.threads, after.descriptors,
              qPrintable(seconds(withKeys)), qPrintable(seconds(fresh)), percentile(latencies, 0.5),
              percentile(latencies, 0.99), latencies.size(), missed, qPrintable(loadAtStart), qPrintable(loadAtWindow),
              qPrintable(loadAverage()));
  std::fflush(stdout);
}

void soak(const Options& options, const TestCertificate& certificate, Cloud& cloud, const QString& cloudServer) {
  QTemporaryDir home;
  keep(home, options);
  Fleet fleet(options.soakPrinters, certificate, cloud);
  fleet.configure(home.path(), cloudServer);
  Bridge bridge(Launch{options.bridge, options.bridgeCpus, QString()}, home.path());
  const auto registered = awaitRegistered(fleet, bridge, options.registerLimitSeconds);
  std::printf("%d printers registered after %s s (load %s); bridge pid %lld\n", options.soakPrinters,
              qPrintable(seconds(registered)), qPrintable(loadAverage()), bridge.pid());
  std::printf("%7s | %7s | %6s | %7s | %5s | %6s | %6s | %6s | %s\n", "minute", "RSS MB", "CPU %", "threads", "fds",
              "p50 ms", "p99 ms", "n", "load 1/5/15");
  std::fflush(stdout);
  fleet.startMeasuring();
  ProcSample last = sample(bridge.pid());
  QElapsedTimer clock;
  clock.start();
  qint64 lastAt = 0;
  const qint64 end = static_cast<qint64>(options.soakMinutes) * 60000;
  while (clock.elapsed() < end) {
    spinFor(std::chrono::seconds(options.sampleSeconds));
    if (!bridge.running()) qFatal("bridge ended after %lld s (%s)", clock.elapsed() / 1000, qPrintable(bridge.exitText()));
    const ProcSample now = sample(bridge.pid());
    const qint64 at = clock.elapsed();
    const double cpu = (now.cpuSeconds - last.cpuSeconds) / (static_cast<double>(at - lastAt) / 1000.0) * 100.0;
    const auto latencies = fleet.takeLatencies();
    std::printf("%7.1f | %7.1f | %6.2f | %7d | %5d | %6.1f | %6.1f | %6zu | %s\n", static_cast<double>(at) / 60000.0,
                static_cast<double>(now.rssKb) / 1024.0, cpu, now.threads, now.descriptors, percentile(latencies, 0.5),
                percentile(latencies, 0.99), latencies.size(), qPrintable(loadAverage()));
    std::fflush(stdout);
    last = now;
    lastAt = at;
  }
  std::printf("soak done: %d printers, %d minutes, bridge still running, missed steps %d\n", options.soakPrinters,
              options.soakMinutes, fleet.takeMissed());
  std::fflush(stdout);
}

Options parse(const QStringList& args) {
  Options options;
  options.bridge = QCoreApplication::applicationDirPath() + QStringLiteral("/../src/ventrix_bridge");
  for (int i = 1; i + 1 < args.size(); i += 2) {
    const QString& key = args[i];
    const QString& value = args[i + 1];
    if (key == u"--printers") {
      options.printers.clear();
      for (const QString& part : value.split(u',')) options.printers << part.toInt();
    } else if (key == u"--settle-s") {
      options.settleSeconds = value.toInt();
    } else if (key == u"--window-s") {
      options.windowSeconds = value.toInt();
    } else if (key == u"--soak") {
      options.soakPrinters = value.toInt();
    } else if (key == u"--minutes") {
      options.soakMinutes = value.toInt();
    } else if (key == u"--sample-s") {
      options.sampleSeconds = value.toInt();
    } else if (key == u"--register-limit-s") {
      options.registerLimitSeconds = value.toInt();
    } else if (key == u"--keep-home") {
      options.keepHome = value == u"1";
    } else if (key == u"--bridge") {
      options.bridge = value;
    } else if (key == u"--bridge-cpus") {
      options.bridgeCpus = value;
    } else if (key == u"--hidden") {
      options.hidden = value == u"1";
    } else if (key == u"--callgrind") {
      options.callgrind = value == u"1";
    } else if (key == u"--count-requests") {
      options.countRequests = value == u"1";
    } else if (key == u"--tick-ms") {
      options.tickMs = std::max(1, value.toInt());
    } else {
      qFatal("unknown option %s", qPrintable(key));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  AppLogger::instance().setEchoToStdout(false);
  const Options options = parse(app.arguments());
  if (::geteuid() != 0) qFatal("run as root: the printers listen on port 8883 of their own addresses");

  const QString cloudServer = QStringLiteral(HALCY_CLOUD_SERVER);
  const QUrl cloudUrl(cloudServer);
  if (cloudUrl.scheme() != u"http" || !cloudUrl.host().startsWith(QStringLiteral("127.")) || cloudUrl.port() <= 0) {
    qFatal("configure this build with -DHALCY_CLOUD_SERVER=http://127.0.0.1:<port> (now %s)", qPrintable(cloudServer));
  }
  QTemporaryDir certificateDir;
  const TestCertificate certificate = makeTestCertificate(certificateDir.path());
  Cloud cloud(cloudUrl.host(), static_cast<quint16>(cloudUrl.port()));

  if (options.soakPrinters > 0) {
    soak(options, certificate, cloud, cloudServer);
    return 0;
  }
  std::printf("bridge: %s\n", qPrintable(options.bridge));
  std::printf("steady window %d s after %d s settle; reports 1/s per printer, a 10-degree step every %d s\n",
              options.windowSeconds, options.settleSeconds, stepEverySeconds);
  std::printf("%5s | %7s | %7s | %6s | %7s | %5s | %13s | %13s | %6s | %6s | %6s | %5s | %s\n", "N", "RSS MB", "PSS MB", "CPU %",
              "threads", "fds", "reg keys (s)", "reg new (s)", "p50 ms", "p99 ms", "n", "miss",
              "load 1/5/15 at start / window / end");
  std::fflush(stdout);
  for (const int count : options.printers) measureCount(count, options, certificate, cloud, cloudServer);
  return 0;
}
