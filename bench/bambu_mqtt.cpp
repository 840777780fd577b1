// Bambu MQTT link figures:
//  - messages per second that the link parses and merges (report handling of one
//    received payload: JSON decoding, Developer Mode tracking, snapshot and merge,
//    the owner's snapshot callback) for a full status report and for a delta report;
//  - end-to-end latency from a report published on a real mosquitto broker (TLS on a
//    loopback address) to the runtime-state callback (the snapshot mapped to a
//    PrinterRuntimeState), median and p99 over N reports sent one after another.
// mosquitto runs from a private temporary folder with a certificate made by openssl
// and is stopped at the end.
//
// Usage: bench_bambu_mqtt [reports-for-latency (default 1000)] [address (127.0.1.30)]

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/async.h"
#include "core/logger.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_status_mapper.h"
#include "printers/mqtt_client.h"
#include "bench_support.h"

namespace {

const QString serial = QStringLiteral("01S00C123456789");
const QString accessCode = QStringLiteral("12345678");

void tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0) {
    qFatal("%s failed: %s", qPrintable(program), p.readAll().constData());
  }
}

// A full report as an X1-class printer sends it after a push request.
QByteArray fullReport(int sequence) {
  Json print = Json::parse(R"({
    "ipcam": {"ipcam_dev": "1", "ipcam_record": "enable", "timelapse": "disable", "resolution": "1080p"},
    "upload": {"status": "idle", "progress": 0, "message": ""},
    "nozzle_temper": 219.875, "nozzle_target_temper": 220, "bed_temper": 60.0625, "bed_target_temper": 60,
    "chamber_temper": 32, "mc_print_stage": "2", "heatbreak_fan_speed": "15", "cooling_fan_speed": "15",
    "big_fan1_speed": "0", "big_fan2_speed": "0", "mc_percent": 42, "mc_remaining_time": 73, "ams_status": 0,
    "ams_rfid_status": 6, "hw_switch_state": 1, "spd_mag": 100, "spd_lvl": 2, "print_error": 0, "lifecycle": "product",
    "wifi_signal": "-44dBm", "gcode_state": "RUNNING", "gcode_file_prepare_percent": "100", "queue_number": 0,
    "queue_total": 0, "queue_est": 0, "queue_sts": 0, "project_id": "123456789", "profile_id": "987654",
    "task_id": "55555555", "subtask_id": "66666666", "subtask_name": "Benchy", "gcode_file": "/sdcard/Benchy.gcode.3mf",
    "stg": [2, 14, 1], "stg_cur": 0, "print_type": "local", "home_flag": 322454935, "mc_print_line_number": "48223",
    "mc_print_sub_stage": 0, "sdcard": true, "force_upgrade": false, "mess_production_state": "active",
    "layer_num": 57, "total_layer_num": 249, "s_obj": [], "filam_bak": [], "fan_gear": 14080, "nozzle_diameter": "0.4",
    "nozzle_type": "hardened_steel", "gcode_start_time": "1750000000", "hms": [],
    "online": {"ahb": false, "rfid": false, "version": 7},
    "ams": {"ams": [], "ams_exist_bits": "1", "tray_exist_bits": "f", "tray_is_bbl_bits": "f", "tray_tar": "255",
            "tray_now": "1", "tray_pre": "1", "tray_read_done_bits": "f", "tray_reading_bits": "0",
            "version": 4, "insert_flag": true, "power_on_flag": false},
    "vt_tray": {"id": "254", "tag_uid": "0000000000000000", "tray_id_name": "", "tray_info_idx": "GFL99",
                "tray_type": "PLA", "tray_sub_brands": "", "tray_color": "00AE42FF", "tray_weight": "0",
                "tray_diameter": "0.00", "tray_temp": "0", "tray_time": "0", "bed_temp_type": "0", "bed_temp": "0",
                "nozzle_temp_max": "240", "nozzle_temp_min": "190", "xcam_info": "000000000000000000000000",
                "tray_uuid": "00000000000000000000000000000000", "remain": 0, "k": 0.02, "n": 1, "cali_idx": -1},
    "lights_report": [{"node": "chamber_light", "mode": "on"}, {"node": "work_light", "mode": "flashing"}],
    "fun": "3EC1AFFF9CFF", "command": "push_status", "msg": 0
  })");
  Json unit = Json::parse(R"({"id": "0", "humidity": "4", "temp": "24.5", "tray": []})");
  for (int t = 0; t < 4; ++t) {
    Json tray = Json::parse(R"({"tag_uid": "5AD33C4400000100", "tray_id_name": "A00-W1", "tray_info_idx": "GFA00",
      "tray_type": "PLA", "tray_sub_brands": "PLA Basic", "tray_color": "FFFFFFFF", "tray_weight": "1000",
      "tray_diameter": "1.75", "tray_temp": "55", "tray_time": "8", "bed_temp_type": "1", "bed_temp": "35",
      "nozzle_temp_max": "230", "nozzle_temp_min": "190", "xcam_info": "803E803EE803E8039A99193F",
      "tray_uuid": "9D4E2B6B4E6C4C3A9B1C0E0A2D6F4B11", "remain": 87, "k": 0.02, "n": 1, "cali_idx": -1,
      "ctype": 0, "cols": ["FFFFFFFF"]})");
    tray["id"] = std::to_string(t);
    unit["tray"].push_back(tray);
  }
  print["ams"]["ams"].push_back(unit);
  print["sequence_id"] = std::to_string(sequence);
  return json::bytes(Json{{"print", print}});
}

QByteArray deltaReport(int sequence, int percent) {
  Json print = Json::object();
  print["nozzle_temper"] = 219.5 + (sequence % 3) * 0.25;
  print["bed_temper"] = 60.0;
  print["mc_percent"] = percent;
  print["mc_remaining_time"] = 100 - percent;
  print["subtask_id"] = std::to_string(sequence);
  print["command"] = "push_status";
  print["msg"] = 1;
  print["sequence_id"] = std::to_string(sequence);
  return json::bytes(Json{{"print", print}});
}

void throughput(const char* name, const std::function<QByteArray(int)>& make, int count) {
  int snapshots = 0;
  BambuMqttClient::Callbacks callbacks;
  callbacks.onSnapshot = [&](const BambuPrinterSnapshot&) { ++snapshots; };
  BambuMqttClient client(QStringLiteral("127.0.0.1"), serial, accessCode, QStringLiteral("X1C"), callbacks);
  std::vector<QByteArray> payloads;
  payloads.reserve(100);
  for (int i = 0; i < 100; ++i) payloads.push_back(make(i));
  for (int i = 0; i < 200; ++i) client.handleReportPayload(payloads[i % payloads.size()]);  // warm-up
  snapshots = 0;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < count; ++i) client.handleReportPayload(payloads[i % payloads.size()]);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (snapshots != count) qFatal("only %d of %d reports gave a snapshot", snapshots, count);
  std::printf("%-13s %6lld bytes  %9.0f messages/s  %7.1f MB/s  %6.2f us/message\n", name,
              static_cast<long long>(payloads[0].size()), count / seconds,
              count * static_cast<double>(payloads[0].size()) / seconds / 1e6, seconds / count * 1e6);
  std::fflush(stdout);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

void latency(int count, const QString& address) {
  QTemporaryDir dir;
  const QString folder = dir.path();
  tool(QStringLiteral("openssl"),
       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        folder + "/key.pem", "-out", folder + "/cert.pem", "-days", "1", "-subj", "/CN=printer"});
  tool(QStringLiteral("mosquitto_passwd"), {"-b", "-c", folder + "/passwd", "bblp", accessCode});
  QFile conf(folder + "/mosquitto.conf");
  if (!conf.open(QIODevice::WriteOnly)) qFatal("cannot write the broker configuration");
  QString text = QStringLiteral("listener 8883 %1\ncertfile %2/cert.pem\nkeyfile %2/key.pem\npassword_file %2/passwd\n"
                                "allow_anonymous false\npersistence false\nlog_dest none\n")
                     .arg(address, folder);
  if (::geteuid() == 0) text += QStringLiteral("user root\n");
  conf.write(text.toUtf8());
  conf.close();

  QProcess broker;
  broker.setProcessChannelMode(QProcess::MergedChannels);
  broker.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
  if (!broker.waitForStarted(5000)) qFatal("mosquitto did not start");
  for (int i = 0;; ++i) {
    QTcpSocket probe;
    probe.connectToHost(address, 8883);
    if (probe.waitForConnected(200)) break;
    if (i > 50) qFatal("mosquitto is not listening: %s", broker.readAll().constData());
    QThread::msleep(100);
  }

  // The printer side: publishes reports on the report topic.
  MqttClient::Options printer;
  printer.host = address;
  printer.port = 8883;
  printer.clientId = QStringLiteral("bench-printer");
  printer.userName = QStringLiteral("bblp");
  printer.password = accessCode;
  printer.useTls = true;
  printer.certificateDecision = [](const QSslCertificate&, const QList<QSslError>&) { return true; };
  MqttClient publisher(printer);
  runToEnd(publisher.connect());

  BambuStatusMapper mapper;
  std::vector<std::chrono::steady_clock::time_point> sentAt(count);
  std::vector<double> latencies;
  latencies.reserve(count);
  int expected = -1;
  BambuMqttClient* linkPtr = nullptr;
  BambuMqttClient::Callbacks callbacks;
  callbacks.onSnapshot = [&](const BambuPrinterSnapshot& snapshot) {
    const PrinterRuntimeState state = mapper.toRuntime(snapshot, linkPtr->printStartedAt());
    const int id = snapshot.subtaskId.value_or(QString()).toInt();
    if (id != expected || wireCode(state.halcyStatusCode) < 0) return;
    const auto now = std::chrono::steady_clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(now - sentAt[id]).count());
    expected = -1;
  };
  BambuMqttClient link(address, serial, accessCode, QStringLiteral("X1C"), callbacks);
  linkPtr = &link;
  runToEnd(link.connect());

  const QString topic = QStringLiteral("device/") + serial + QStringLiteral("/report");
  publisher.publish(topic, fullReport(0), 0);
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < count; ++i) {
    const QByteArray payload = deltaReport(i, i % 100);
    expected = i;
    sentAt[i] = std::chrono::steady_clock::now();
    publisher.publish(topic, payload, 0);
    QElapsedTimer wait;
    wait.start();
    while (expected == i && wait.elapsed() < 2000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    if (expected == i) qFatal("report %d never reached the callback", i);
  }
  const double total = static_cast<double>(clock.elapsed()) / 1000.0;
  runToEnd(link.disconnect());
  runToEnd(publisher.disconnect());
  broker.terminate();
  broker.waitForFinished(3000);

  double sum = 0;
  for (double v : latencies) sum += v;
  std::printf("latency over %d reports (broker %s:8883, TLS): median %.0f us, p99 %.0f us, mean %.0f us, max %.0f us"
              " (%.2f s)\n",
              count, qPrintable(address), percentile(latencies, 0.5), percentile(latencies, 0.99),
              sum / static_cast<double>(latencies.size()), *std::max_element(latencies.begin(), latencies.end()), total);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  AppLogger::instance().setEchoToStdout(false);
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const QString address = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("127.0.1.30");
  std::printf("report handling (parse + merge + snapshot callback), one client, no link:\n");
  throughput("full report", fullReport, 20000);
  throughput("delta report", [](int i) { return deltaReport(i, i % 100); }, 200000);
  latency(count, address);
  return 0;
}
