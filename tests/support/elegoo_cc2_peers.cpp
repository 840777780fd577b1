#include "support/elegoo_cc2_peers.h"

#include <QFile>
#include <QFileInfo>

#include "support/test_support.h"

// ---- printer -------------------------------------------------------------------------

FakeCc2Printer::FakeCc2Printer(Options options) : _options(std::move(options)) {
  status = Json::parse(R"({
    "machine_status": {"status": 1, "sub_status": 0, "progress": 0},
    "print_status": {"state": "", "filename": "", "current_layer": 0, "total_layer": 0, "print_duration": 0,
                     "remaining_time_sec": 0},
    "extruder": {"temperature": 24.5, "target": 0},
    "heater_bed": {"temperature": 22.0, "target": 0},
    "ztemperature_sensor": {"temperature": 25.0},
    "fans": {"fan": {"speed": 0}}
  })");
  QObject::connect(&_lifecycle, &QTimer::timeout, [this] { _tick(); });
}

FakeCc2Printer::~FakeCc2Printer() { stop(); }

QString FakeCc2Printer::_topic(const QString& tail) const {
  return QStringLiteral("elegoo/") + _options.serial + QLatin1Char('/') + tail;
}

void FakeCc2Printer::start() {
  MqttClient::Options options;
  options.host = _options.address;
  options.port = 1883;
  options.clientId = QStringLiteral("printer-") + _options.serial;
  options.userName = QStringLiteral("elegoo");
  options.password = _options.accessCode;
  _client = std::make_unique<MqttClient>(options);
  QObject::connect(_client.get(), &MqttClient::messageReceived, [this](const MqttMessage& m) { _onMessage(m); });
  runTask(_client->connect());
  auto granted = std::make_shared<int>(0);
  QObject::connect(_client.get(), &MqttClient::subscribed, [granted] { ++*granted; });
  _client->subscribe(_topic(QStringLiteral("api_register")), 0);
  _client->subscribe(_topic(QStringLiteral("+/api_request")), 0);
  waitUntil([&] { return *granted == 2; });
}

void FakeCc2Printer::stop() {
  _lifecycle.stop();
  if (_client) {
    runTask(_client->disconnect());
    _client.reset();
  }
}

QList<FakeCc2Printer::Request> FakeCc2Printer::requestsOf(int method) const {
  QList<Request> found;
  for (const Request& r : requests) {
    if (r.method() == method) found << r;
  }
  return found;
}

void FakeCc2Printer::push(const Json& delta) {
  for (const auto& [key, value] : delta.items()) {
    if (status.contains(key) && status[key].is_object() && value.is_object()) {
      for (const auto& [inner, v] : value.items()) status[key][inner] = v;
    } else {
      status[key] = value;
    }
  }
  if (!_client || !_client->isConnected()) return;
  Json message = Json::object();
  message["id"] = ++_pushId;
  message["method"] = 6000;
  message["result"] = delta;
  _client->publish(_topic(QStringLiteral("api_status")), json::bytes(message));
}

void FakeCc2Printer::_reply(const QString& clientId, const Json& request, Json result) {
  Json message = Json::object();
  message["id"] = request.value("id", 0);
  message["method"] = request.value("method", 0);
  message["result"] = std::move(result);
  _client->publish(_topic(clientId + QStringLiteral("/api_response")), json::bytes(message));
}

void FakeCc2Printer::_onMessage(const MqttMessage& message) {
  const Json json = Json::parse(message.payload.constData(), message.payload.constData() + message.payload.size(),
                                nullptr, false);
  if (!json.is_object()) return;
  if (message.topic.endsWith(QStringLiteral("/api_register"))) {
    registrations << json;
    if (!_options.registrationAnswer) return;
    Json answer = Json::object();
    answer["client_id"] = json.value("client_id", "");
    answer["error"] = json::str(*_options.registrationAnswer);
    _client->publish(_topic(json::qstr(json.value("request_id", "")) + QStringLiteral("/register_response")),
                     json::bytes(answer));
    return;
  }
  requests << Request{message.topic, json};
  if (json.contains("type") || !answerRequests) return;  // the PING gets no answer
  const QString clientId = message.topic.section(QLatin1Char('/'), 2, 2);
  const int method = json.value("method", 0);
  Json result = Json::object();
  result["error_code"] = 0;
  switch (method) {
    case 1001:
      result["machine_model"] = json::str(_options.model);
      result["software_version"] = Json{{"ota_version", json::str(_options.firmware)}, {"mcu_version", "00.01"}};
      result["sn"] = json::str(_options.serial);
      break;
    case 1002:
      for (const auto& [key, value] : status.items()) result[key] = value;
      break;
    case 2005:
      result["canvas_info"] = _options.canvasInfo;
      break;
    case 1020: {
      if (!_options.answerStart) return;
      const QString file = json::qstr(json["params"].value("filename", ""));
      if (!_options.storageRoot.isEmpty() && !QFileInfo(QDir(_options.storageRoot).filePath(file)).isFile()) {
        result["error_code"] = 1021;
      } else if (_options.startErrorCode != 0) {
        result["error_code"] = _options.startErrorCode;
      }
      _reply(clientId, json, result);
      if (result["error_code"] == 0) {
        push(Json{{"machine_status", {{"status", 2}, {"sub_status", 1045}, {"progress", 0}}},
                  {"print_status", {{"state", "printing"}, {"filename", json::str(file)}, {"current_layer", 0},
                                    {"total_layer", 4}, {"print_duration", 0}, {"remaining_time_sec", 120}}},
                  {"extruder", {{"target", 220}}},
                  {"heater_bed", {{"target", 60}}}});
        _stopStep = 0;
        _lifecycle.start(_options.tick);
      }
      return;
    }
    case 1021:
      _lifecycle.stop();
      push(Json{{"machine_status", {{"sub_status", 2501}}}, {"print_status", {{"state", "paused"}}}});
      break;
    case 1023:
      push(Json{{"machine_status", {{"sub_status", 2075}}}, {"print_status", {{"state", "printing"}}}});
      _lifecycle.start(_options.tick);
      break;
    case 1022:
      _reply(clientId, json, result);
      stopAtPrinter();
      return;
    default:
      break;
  }
  _reply(clientId, json, result);
}

void FakeCc2Printer::stopAtPrinter() {
  _stopStep = 1;
  push(Json{{"machine_status", {{"sub_status", 2503}}}, {"print_status", {{"state", "stopping"}}}});
  _lifecycle.start(_options.tick);
}

void FakeCc2Printer::_tick() {
  if (_stopStep == 1) {
    _stopStep = 2;
    push(Json{{"machine_status", {{"status", 1}, {"sub_status", 2504}}},
              {"print_status", {{"state", "stopped"}}},
              {"extruder", {{"target", 0}}}});
    return;
  }
  if (_stopStep == 2) {
    _stopStep = 0;
    _lifecycle.stop();
    push(Json{{"machine_status", {{"sub_status", 0}, {"progress", 0}}}, {"print_status", {{"state", ""}}}});
    return;
  }
  const int progress = status["machine_status"].value("progress", 0);
  const int next = std::min(100, progress + _options.progressStep);
  if (next >= 100) {
    _lifecycle.stop();
    push(Json{{"machine_status", {{"status", 1}, {"sub_status", 2077}, {"progress", 100}}},
              {"print_status", {{"state", "complete"}, {"remaining_time_sec", 0}}},
              {"extruder", {{"target", 0}}},
              {"heater_bed", {{"target", 0}}}});
    return;
  }
  push(Json{{"machine_status", {{"sub_status", 2075}, {"progress", next}}},
            {"print_status", {{"current_layer", next / 25}, {"print_duration", next}, {"remaining_time_sec", 100 - next}}},
            {"extruder", {{"temperature", 219.5}}}});
}

Cc2PrinterPeers::Cc2PrinterPeers(FakeCc2Printer::Options options)
    : broker({options.address, 1883, false, QStringLiteral("elegoo"), options.accessCode}), printer(std::move(options)) {}

void Cc2PrinterPeers::start() {
  broker.start();
  printer.start();
}
