#include <cmath>

#include "core/async.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "printers/bambu/bambu_mqtt_client.h"

namespace {

Json wrap(const char* module, Json body) {
  Json command = Json::object();
  command[module] = std::move(body);
  return command;
}

}  // namespace

QCoro::Task<> BambuMqttClient::gcodeLine(const QString& gcode) {
  Json print = Json::object();
  print["command"] = "gcode_line";
  print["param"] = json::str(gcode.endsWith(QLatin1Char('\n')) ? gcode : gcode + QLatin1Char('\n'));
  print["sequence_id"] = json::str(_nextSequenceId());
  publish(wrap("print", std::move(print)));
  co_return;
}

namespace {

Json simple(const char* name, const QString& sequenceId) {
  Json print = Json::object();
  print["command"] = name;
  print["sequence_id"] = json::str(sequenceId);
  return wrap("print", std::move(print));
}

}  // namespace

QCoro::Task<> BambuMqttClient::pause() {
  publish(simple("pause", _nextSequenceId()));
  co_return;
}

QCoro::Task<> BambuMqttClient::resume() {
  publish(simple("resume", _nextSequenceId()));
  co_return;
}

QCoro::Task<> BambuMqttClient::stop() {
  publish(simple("stop", _nextSequenceId()));
  co_return;
}

QCoro::Task<> BambuMqttClient::amsControl(const QString& param) {
  Json print = Json::object();
  print["command"] = "ams_control";
  print["param"] = json::str(param);
  print["sequence_id"] = json::str(_nextSequenceId());
  publish(wrap("print", std::move(print)));
  co_return;
}

QCoro::Task<> BambuMqttClient::amsUnloadFilament() {
  Json print = Json::object();
  print["command"] = "ams_change_filament";
  print["sequence_id"] = json::str(_nextSequenceId());
  print["ams_id"] = 255;
  print["slot_id"] = 255;
  print["target"] = 255;
  print["curr_temp"] = 210;
  print["tar_temp"] = 210;
  publish(wrap("print", std::move(print)));
  co_return;
}

QCoro::Task<> BambuMqttClient::amsLoadFilament(int trayIndex) {
  int amsId = 0;
  int slotId = 0;
  if (trayIndex == 254) {
    amsId = 255;
    slotId = 254;
  } else if (trayIndex == 255) {
    amsId = 255;
    slotId = 0;
  } else {
    amsId = trayIndex / 4;
    slotId = trayIndex & 3;
  }
  Json print = Json::object();
  print["command"] = "ams_change_filament";
  print["sequence_id"] = json::str(_nextSequenceId());
  print["ams_id"] = amsId;
  print["slot_id"] = slotId;
  print["target"] = trayIndex;
  print["curr_temp"] = -1;
  print["tar_temp"] = -1;
  publish(wrap("print", std::move(print)));
  co_return;
}

QCoro::Task<> BambuMqttClient::setChamberLight(bool on) {
  Json system = Json::object();
  system["sequence_id"] = json::str(_nextSequenceId());
  system["command"] = "ledctrl";
  system["led_node"] = "chamber_light";
  system["led_mode"] = on ? "on" : "off";
  system["led_on_time"] = 500;
  system["led_off_time"] = 500;
  system["loop_times"] = 1;
  system["interval_time"] = 1000;
  publish(wrap("system", std::move(system)));
  co_return;
}

QCoro::Task<> BambuMqttClient::enableTimelapse(bool on) {
  Json camera = Json::object();
  camera["command"] = "ipcam_record_set";
  camera["control"] = on ? "enable" : "disable";
  camera["sequence_id"] = json::str(_nextSequenceId());
  publish(wrap("camera", std::move(camera)));
  co_return;
}

QCoro::Task<> BambuMqttClient::dismissTerminalState() {
  const QString state = lastSnapshot ? lastSnapshot->gcodeState.toUpper() : QString();
  QString subtask = lastSnapshot ? lastSnapshot->subtaskId.value_or(QString()) : QString();
  if (subtask.isEmpty() || subtask == QStringLiteral("0")) subtask = lastTaskId.value_or(QString());
  const qint64 err = lastSnapshot ? lastSnapshot->printError.value_or(0) : 0;
  appLog().mqtt(_mqttLogLabel() + QStringLiteral(" dismissTerminal: gcode_state=") + state +
                QStringLiteral(" subtask_id=") + subtask + QStringLiteral(" print_error=") + QString::number(err));

  Json clean = Json::object();
  clean["command"] = "clean_print_error";
  clean["sequence_id"] = json::str(_nextSequenceId());
  clean["subtask_id"] = json::str(subtask);
  clean["print_error"] = 0;
  if (state != QStringLiteral("FAILED")) {
    clean["reason"] = "SUCCESS";
    clean["result"] = "SUCCESS";
  }
  publish(wrap("print", std::move(clean)));

  if (state == QStringLiteral("FINISH") || state == QStringLiteral("FAILED")) {
    const bool failed = state == QStringLiteral("FAILED");
    Json dialog = Json::object();
    dialog["sequence_id"] = json::str(_nextSequenceId());
    dialog["command"] = "uiop";
    dialog["name"] = failed ? "print_error" : "print_finish";
    dialog["action"] = "close";
    dialog["source"] = 1;
    dialog["type"] = "dialog";
    if (failed) {
      dialog["err"] = json::str(
          QStringLiteral("%1").arg(static_cast<quint32>(err), 8, 16, QLatin1Char('0')).toUpper());
    }
    publish(wrap("system", std::move(dialog)));
  }
  _requestPushAll();
  co_return;
}

Json BambuMqttClient::halcyStatus(const QString& cloudSerial, const std::optional<QString>& jobId) const {
  return _mapper.toHalcyStatus(cloudSerial, lastSnapshot.value_or(BambuPrinterSnapshot::defaults()), jobId,
                               printStartedAt);
}

Json BambuMqttClient::halcyStatusUpdate(const QString& cloudSerial, const std::optional<QString>& jobId) const {
  return _mapper.toStatusUpdate(cloudSerial, lastSnapshot.value_or(BambuPrinterSnapshot::defaults()), jobId,
                                printStartedAt);
}
