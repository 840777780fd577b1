#include "bambu_printer_simulator.h"

#include <QFileInfo>

#include "support/test_support.h"

namespace {
// print_error of a job whose file is not on the SD card.
constexpr qint64 fileMissingError = 0x07008011;
}  // namespace

QString BambuPrinterSimulator::Request::command() const {
  for (const auto& [module, body] : json.items()) {
    if (body.is_object() && body.contains("command") && body["command"].is_string()) {
      return json::qstr(module) + QStringLiteral(".") + json::qstr(body["command"].get<std::string>());
    }
  }
  return {};
}

BambuPrinterSimulator::BambuPrinterSimulator(Options options) : _options(std::move(options)) {
  print = Json::parse(R"({
    "nozzle_temper": 24.5, "nozzle_target_temper": 0, "bed_temper": 22.0, "bed_target_temper": 0,
    "chamber_temper": 25, "wifi_signal": "-44dBm", "fan_gear": 0, "heatbreak_fan_speed": "0",
    "cooling_fan_speed": "0", "big_fan1_speed": "0", "big_fan2_speed": "0", "mc_percent": 0,
    "mc_remaining_time": 0, "mc_print_stage": "1", "mc_print_sub_stage": 0, "mc_print_error_code": "0",
    "mc_print_line_number": "0", "print_error": 0, "print_type": "idle", "print_gcode_action": 0,
    "gcode_state": "IDLE", "gcode_file": "", "gcode_file_prepare_percent": "0", "gcode_start_time": "0",
    "subtask_name": "", "subtask_id": "0", "task_id": "0", "project_id": "0", "profile_id": "0",
    "layer_num": 0, "total_layer_num": 0, "spd_lvl": 2, "spd_mag": 100, "home_flag": 322454935,
    "lifecycle": "product", "sdcard": true, "hms": [],
    "ams": {"ams": [{"id": "0", "humidity": "4", "temp": "24.5", "tray": [
      {"id": "0", "tray_type": "PLA", "tray_color": "FFFFFFFF", "nozzle_temp_min": "190", "nozzle_temp_max": "230"},
      {"id": "1", "tray_type": "PETG", "tray_color": "000000FF"},
      {"id": "2"}, {"id": "3", "tray_type": "PLA", "tray_color": "FF0000FF"}]}],
      "ams_exist_bits": "1", "tray_exist_bits": "f", "tray_now": "255", "version": 3},
    "vt_tray": {"id": "254", "tray_type": "PLA", "tray_sub_brands": "", "tray_color": "00AE42FF",
      "tray_info_idx": "GFA00", "nozzle_temp_min": "190", "nozzle_temp_max": "240", "setting_id": ""}
  })");
  if (_options.reportsFun) print["fun"] = _options.developerMode ? "0" : "20000000";
  QObject::connect(&_lifecycle, &QTimer::timeout, [this] { _tick(); });
}

BambuPrinterSimulator::~BambuPrinterSimulator() { stop(); }

void BambuPrinterSimulator::start() {
  _clock.start();
  MqttClient::Options options;
  options.host = _options.brokerHost;
  options.port = _options.port;
  options.clientId = QStringLiteral("printer-") + _options.serial;
  options.userName = QStringLiteral("bblp");
  options.password = _options.password;
  options.useTls = true;
  options.certificateDecision = [](const QSslCertificate&, const QList<QSslError>&) { return true; };
  _client = std::make_unique<MqttClient>(options);
  QObject::connect(_client.get(), &MqttClient::messageReceived, [this](const MqttMessage& m) { _onRequest(m); });
  runTask(_client->connect());
  auto subscribed = std::make_shared<bool>(false);
  QObject::connect(_client.get(), &MqttClient::subscribed, [subscribed] { *subscribed = true; });
  _client->subscribe(QStringLiteral("device/") + _options.serial + QStringLiteral("/request"), 1);
  waitUntil([&] { return *subscribed; });
}

void BambuPrinterSimulator::stop() {
  _lifecycle.stop();
  if (_client) {
    runTask(_client->disconnect());
    _client.reset();
  }
}

QList<BambuPrinterSimulator::Request> BambuPrinterSimulator::requestsOf(const QString& command) const {
  QList<Request> found;
  for (const auto& r : requests) {
    if (r.command() == command) found << r;
  }
  return found;
}

void BambuPrinterSimulator::publishReport(const Json& report) {
  if (silent || !_client || !_client->isConnected()) return;
  ++reportsSent;
  _client->publish(QStringLiteral("device/") + _options.serial + QStringLiteral("/report"), json::bytes(report), 0);
}

void BambuPrinterSimulator::sendDelta(const Json& fields) {
  Json body = fields;
  for (const auto& [key, value] : fields.items()) print[key] = value;
  body["command"] = "push_status";
  body["msg"] = 1;
  body["sequence_id"] = std::to_string(++_reportSequence);
  publishReport(Json{{"print", body}});
}

void BambuPrinterSimulator::_fullReport(const QString&) {
  Json body = print;
  body["command"] = "push_status";
  body["msg"] = 0;
  body["sequence_id"] = std::to_string(++_reportSequence);
  publishReport(Json{{"print", body}});
}

void BambuPrinterSimulator::_answer(const Json& request, bool success, const QString& reason) {
  for (const auto& [module, body] : request.items()) {
    Json answer = Json::object();
    answer["command"] = body.value("command", "");
    answer["sequence_id"] = body.value("sequence_id", "");
    answer["result"] = success ? "success" : "failed";
    answer["reason"] = success ? "" : json::str(reason);
    Json report = Json::object();
    report[module] = answer;
    publishReport(report);
  }
}

void BambuPrinterSimulator::_onRequest(const MqttMessage& message) {
  Request request{_clock.elapsed(), message.payload, message.qos, Json::parse(message.payload, nullptr, false)};
  requests << request;
  const QString command = request.command();
  const Json& json = request.json;
  if (command == QStringLiteral("pushing.pushall")) {
    if (answerPushes) _fullReport(json::text(json["pushing"], "sequence_id"));
  } else if (command == QStringLiteral("info.get_version")) {
    Json info = Json::object();
    info["command"] = "get_version";
    info["sequence_id"] = json["info"].value("sequence_id", "");
    info["module"] = Json::array({Json{{"name", "mc"}, {"sw_ver", "00.00.28.55"}},
                                  Json{{"name", "ota"}, {"sw_ver", json::str(_options.firmware)}}});
    info["machine_type"] = json::str(_options.model);
    publishReport(Json{{"info", info}});
  } else if (command == QStringLiteral("print.ams_filament_setting")) {
    _answer(json, _options.developerMode, QStringLiteral("verify failed"));
  } else if (command == QStringLiteral("print.project_file")) {
    if (!_options.developerMode) {
      _answer(json, false, QStringLiteral("verify failed"));
      sendDelta(Json{{"hms", Json::array({Json{{"attr", 83887360}, {"code", 65543}}})}});
      return;
    }
    if (_options.ignoreProjectFile) return;
    if (!_options.storageRoot.isEmpty()) {
      const QString file = json::qstr(json["print"].value("file", ""));
      if (file.isEmpty() || file.contains(QLatin1Char('/')) ||
          !QFileInfo(_options.storageRoot + QLatin1Char('/') + file).isFile()) {
        _answer(json, false, QStringLiteral("file not found"));
        sendDelta(Json{{"gcode_state", "FAILED"}, {"print_error", fileMissingError}});
        return;
      }
    }
    if (_options.printErrorOnStart != 0) {
      _answer(json, false, QStringLiteral("print error"));
      sendDelta(Json{{"print_error", _options.printErrorOnStart}});
      return;
    }
    _answer(json, true);
    const Json& p = json["print"];
    // Printers report LAN-started jobs with subtask_id "0".
    sendDelta(Json{{"gcode_state", "PREPARE"},
                   {"subtask_name", p.value("subtask_name", "")},
                   {"task_id", p.value("task_id", "")},
                   {"subtask_id", "0"},
                   {"mc_percent", 0},
                   {"nozzle_target_temper", 220},
                   {"bed_target_temper", 60}});
    _lifecycle.start(_options.tick);
  } else if (command == QStringLiteral("print.pause")) {
    _lifecycle.stop();
    sendDelta(Json{{"gcode_state", "PAUSE"}});
  } else if (command == QStringLiteral("print.resume")) {
    sendDelta(Json{{"gcode_state", "RUNNING"}});
    _lifecycle.start(_options.tick);
  } else if (command == QStringLiteral("print.stop")) {
    _lifecycle.stop();
    sendDelta(Json{{"gcode_state", "FAILED"}, {"print_error", 0}});
  } else if (command == QStringLiteral("print.clean_print_error")) {
    sendDelta(Json{{"gcode_state", "IDLE"}, {"print_error", 0}, {"mc_percent", 0}});
  } else if (command == QStringLiteral("print.gcode_line") || command == QStringLiteral("system.ledctrl") ||
             command == QStringLiteral("print.ams_change_filament") || command == QStringLiteral("print.ams_control") ||
             command == QStringLiteral("camera.ipcam_record_set")) {
    _answer(json, _options.developerMode, QStringLiteral("verify failed"));
  }
}

void BambuPrinterSimulator::_tick() {
  const QString state = json::qstr(print.value("gcode_state", ""));
  if (state == QStringLiteral("PREPARE")) {
    sendDelta(Json{{"gcode_state", "RUNNING"}, {"nozzle_temper", 220.0}, {"bed_temper", 60.0},
                   {"gcode_start_time", "1750000000"}});
    return;
  }
  if (state != QStringLiteral("RUNNING")) return;
  const int percent = std::min(100, print.value("mc_percent", 0) + _options.progressStep);
  if (percent >= 100) {
    _lifecycle.stop();
    sendDelta(Json{{"gcode_state", "FINISH"}, {"mc_percent", 100}, {"mc_remaining_time", 0},
                   {"nozzle_target_temper", 0}, {"bed_target_temper", 0}});
    return;
  }
  sendDelta(Json{{"mc_percent", percent}, {"mc_remaining_time", (100 - percent) / 5}, {"nozzle_temper", 219.5}});
}
