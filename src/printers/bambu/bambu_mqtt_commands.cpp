#include <cmath>

#include "core/async.h"
#include "core/log_format.h"
#include "core/logger.h"
#include "printers/bambu_ams.h"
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

namespace {

Json changeFilament(const QString& sequenceId, int amsId, int slotId, int target, int temperature) {
  Json print = Json::object();
  print["command"] = "ams_change_filament";
  print["sequence_id"] = json::str(sequenceId);
  print["ams_id"] = amsId;
  print["slot_id"] = slotId;
  print["target"] = target;
  print["curr_temp"] = temperature;
  print["tar_temp"] = temperature;
  return wrap("print", std::move(print));
}

}  // namespace

QCoro::Task<> BambuMqttClient::amsUnloadFilament() {
  publish(changeFilament(_nextSequenceId(), 255, 255, 255, 210));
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
  publish(changeFilament(_nextSequenceId(), amsId, slotId, trayIndex, -1));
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
  const QString state = _lastSnapshot ? _lastSnapshot->gcodeState.toUpper() : QString();
  QString subtask = _lastSnapshot ? _lastSnapshot->subtaskId.value_or(QString()) : QString();
  if (subtask.isEmpty() || subtask == QStringLiteral("0")) subtask = _lastTaskId.value_or(QString());
  const qint64 err = _lastSnapshot ? _lastSnapshot->printError.value_or(0) : 0;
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

CloudStatusFigures BambuMqttClient::cloudStatusFigures(const std::optional<QString>& jobId) const {
  return _mapper.figures(_lastSnapshot.value_or(BambuPrinterSnapshot::defaults()), jobId, _printStartedAt);
}

namespace {

// The decimal text of an entry's value, 255 when it is missing or not a whole number.
int entryInt(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) return 255;
  const std::optional<QString> text = bambuValueText(entry[key]);
  if (!text) return 255;
  bool ok = false;
  const int value = text->toInt(&ok, 10);
  return ok ? value : 255;
}

QString withoutSuffix(QString name, const QString& suffix) {
  if (name.endsWith(suffix, Qt::CaseInsensitive)) name.chop(suffix.size());
  return name;
}

}  // namespace

QCoro::Task<> BambuMqttClient::startPrint(BambuStartPrintArgs args) {
  const bool dual = BambuDualNozzle::isDualNozzleModel(model);
  const QList<qint64> flat = BambuAmsPrint::wireFlatMapping(args.amsMapping);
  Json flatJson = Json::array();
  for (qint64 v : flat) flatJson.push_back(v);
  Json entries = Json::array();
  for (const Json& e : args.amsMapping2) {
    Json entry = Json::object();
    entry["ams_id"] = entryInt(e, "ams_id");
    entry["slot_id"] = entryInt(e, "slot_id");
    entries.push_back(std::move(entry));
  }
  std::optional<Json> nozzle;
  if (args.nozzleMapping && !args.nozzleMapping->isEmpty()) {
    nozzle = Json::array();
    for (int v : *args.nozzleMapping) nozzle->push_back(v);
  }
  const QString taskId = QString::number(_clock.nowMs() % 2147483647);
  _lastTaskId = taskId;
  QString base = withoutSuffix(args.fileName, QStringLiteral(".gcode.3mf"));
  base = withoutSuffix(base, QStringLiteral(".3mf"));
  base = withoutSuffix(base, QStringLiteral(".gcode"));
  const QString url = QStringLiteral("ftp:///") + args.fileName;

  Json print = Json::object();
  print["sequence_id"] = "20000";
  print["command"] = "project_file";
  print["param"] = json::str(QStringLiteral("Metadata/plate_%1.gcode").arg(args.plateId));
  print["url"] = json::str(url);
  print["file"] = json::str(args.fileName);
  print["md5"] = "";
  print["bed_type"] = "auto";
  print["timelapse"] = false;
  print["bed_leveling"] = true;
  print["auto_bed_leveling"] = 1;
  print["flow_cali"] = false;
  print["vibration_cali"] = false;
  print["layer_inspect"] = false;
  print["use_ams"] = args.useAms;
  print["ams_mapping"] = flatJson;
  print["ams_mapping2"] = entries;
  print["cfg"] = "0";
  print["extrude_cali_flag"] = 0;
  print["extrude_cali_manual_mode"] = 0;
  print["nozzle_offset_cali"] = 0;
  print["subtask_name"] = json::str(base.isEmpty() ? args.subtaskName : base);
  print["profile_id"] = "0";
  print["project_id"] = json::str(taskId);
  print["subtask_id"] = json::str(taskId);
  print["task_id"] = json::str(taskId);
  if (nozzle) print["nozzle_mapping"] = *nozzle;
  const Json command = wrap("print", std::move(print));

  appLog().cloudPrint(_mqttLogLabel() + QStringLiteral(" project_file dual=") + logfmt::flag(dual) +
                      QStringLiteral(" use_ams=") + logfmt::flag(args.useAms) + QStringLiteral(" plate=") +
                      QString::number(args.plateId) + QStringLiteral(" url=") + url + QStringLiteral(" ams_mapping=") +
                      logfmt::value(flatJson) + QStringLiteral(" ams_mapping2=") + logfmt::value(entries) +
                      QStringLiteral(" nozzle_mapping=") + (nozzle ? logfmt::value(*nozzle) : QStringLiteral("(none)")) +
                      QStringLiteral(" file=") + args.fileName);
  appLog().cloudPrint(_mqttLogLabel() + QStringLiteral(" project_file json=") + QString::fromUtf8(json::bytes(command)));
  publish(command);
  runDetached(_watchPrintStart(args.fileName));
  co_return;
}

QCoro::Task<> BambuMqttClient::_watchPrintStart(QString fileName) {
  QPointer<BambuMqttClient> self(this);
  const std::optional<qint64> notedError = _lastSnapshot ? _lastSnapshot->printError : std::nullopt;
  const std::optional<QString> notedState =
      _lastSnapshot ? std::optional<QString>(_lastSnapshot->gcodeState.toUpper()) : std::nullopt;
  const auto interval = _timings.startWatchInterval;
  const int checks = _timings.startWatchChecks;
  for (int check = 1; check <= checks; ++check) {
    co_await sleepFor(interval);
    if (!self) co_return;
    if (_devMode.developerMode == false) {
      appLog().error(_mqttLogLabel() + QStringLiteral(" printer refused project_file file=") + fileName +
                     QStringLiteral(" — Developer Mode is OFF (") + _devMode.reason +
                     QStringLiteral("). Enable it on the printer (Settings → Network → LAN Only Mode → Developer "
                                    "Mode), restart, and re-enter the new access code."));
      co_return;
    }
    if (!_lastSnapshot) continue;
    const QString state = _lastSnapshot->gcodeState.toUpper();
    if (state != notedState && !state.isEmpty() && state != QStringLiteral("IDLE") &&
        state != QStringLiteral("UNKNOWN")) {
      const double waited = static_cast<double>(check) * static_cast<double>(interval.count()) / 1000.0;
      appLog().cloudPrint(_mqttLogLabel() + QStringLiteral(" print accepted → gcode_state=") + state +
                          QStringLiteral(" file=") + fileName + QStringLiteral(" (after ") +
                          QString::number(waited, 'f', 1) + QStringLiteral("s)"));
      co_return;
    }
    const std::optional<qint64> error = _lastSnapshot->printError;
    if (error && *error != 0 && error != notedError) {
      appLog().error(_mqttLogLabel() + QStringLiteral(" printer rejected project_file print_error=") +
                     QString::number(*error) + QStringLiteral(" (0x") + QString::number(*error, 16) +
                     QStringLiteral(") file=") + fileName +
                     QStringLiteral(" — check AMS/external mapping, plate id, and LAN Mode"));
      co_return;
    }
  }
  const qint64 total = std::chrono::duration_cast<std::chrono::seconds>(interval * checks).count();
  appLog().warn(_mqttLogLabel() + QStringLiteral(" not started ") + QString::number(total) +
                QStringLiteral("s after project_file file=") + fileName +
                QStringLiteral(" — no print_error reported, so the command may still be pending; check AMS/plate "
                               "mapping and LAN Mode if it never starts (see prior project_file json)"));
}
