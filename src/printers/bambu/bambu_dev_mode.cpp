#include "printers/bambu/bambu_dev_mode.h"

#include <cmath>

#include "printers/bambu/bambu_printer_snapshot.h"

namespace {

// Integer of an HMS field: integers unchanged, other numbers truncated, anything else
// its decimal text.
std::optional<qint64> hmsInt(const Json& value) {
  if (value.is_number_integer()) return value.get<qint64>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<qint64>(std::trunc(d));
  }
  const std::optional<QString> text = bambuValueText(value);
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 parsed = text->toLongLong(&ok, 10);
  return ok ? std::optional<qint64>(parsed) : std::nullopt;
}

QString hex8(qint64 value) {
  return QString::number(value, 16).rightJustified(8, QLatin1Char('0'));
}

}  // namespace

BambuDevModeDetector::BambuDevModeDetector() : _timings(Timings()) {}

void BambuDevModeDetector::reset() {
  developerMode.reset();
  reason.clear();
  _hmsVerifyFailed = false;
  _rechecking = false;
  _probeSent = false;
  _probeSequenceId.reset();
  _probeSentAt.reset();
  _probeTimeouts = 0;
}

void BambuDevModeDetector::recheck() {
  _rechecking = true;
  _probeSent = false;
  _probeSequenceId.reset();
  _probeSentAt.reset();
  _probeTimeouts = 0;
}

void BambuDevModeDetector::checkProbeTimeout(TimePoint now) {
  if (!_probeSequenceId || !_probeSentAt) return;
  if (now - *_probeSentAt < _timings.probeTimeout) return;
  _probeSequenceId.reset();
  ++_probeTimeouts;
  if (_probeTimeouts < maxProbes) _probeSent = false;
}

void BambuDevModeDetector::_set(std::optional<bool> value, const QString& why) {
  if (value == developerMode) return;
  developerMode = value;
  reason = why;
}

std::optional<quint64> BambuDevModeDetector::parseFun(const Json& value) {
  if (value.is_number_unsigned()) return value.get<quint64>();
  if (value.is_number_integer()) {
    const qint64 v = value.get<qint64>();
    return static_cast<quint64>(v);
  }
  if (value.is_string()) {
    const QString text = json::qstr(value.get<std::string>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    const quint64 parsed = text.toULongLong(&ok, 16);
    if (ok) return parsed;
  }
  return std::nullopt;
}

bool BambuDevModeDetector::hmsHasVerifyFailed(const Json& list) {
  if (!list.is_array()) return false;
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    auto attr = entry.find("attr");
    auto code = entry.find("code");
    if (attr == entry.end() || code == entry.end()) continue;
    const auto a = hmsInt(*attr);
    const auto c = hmsInt(*code);
    if (!a || !c) continue;
    if ((hex8(*a) + hex8(*c)).toUpper() == hmsVerifyFailedCode) return true;
  }
  return false;
}

bool BambuDevModeDetector::onReport(const Json& report) {
  const std::optional<bool> before = developerMode;
  const Json* print = nullptr;
  if (report.is_object()) {
    auto it = report.find("print");
    if (it != report.end() && it->is_object()) print = &*it;
  }

  std::optional<quint64> fun;
  if (report.is_object() && report.contains("fun")) {
    fun = parseFun(report["fun"]);
  } else if (print && print->contains("fun")) {
    fun = parseFun((*print)["fun"]);
  }
  if (fun && !_hmsVerifyFailed) {
    _set((*fun & funBit) == 0, QStringLiteral("fun=0x") + QString::number(*fun, 16));
  }

  if (print) {
    auto hms = print->find("hms");
    if (hms != print->end() && hms->is_array()) {
      if (hmsHasVerifyFailed(*hms)) {
        _hmsVerifyFailed = true;
        _set(false, QStringLiteral("HMS 0500050000010007 (MQTT command verification failed)"));
      } else if (_hmsVerifyFailed) {
        _hmsVerifyFailed = false;
        _probeSent = false;
        _probeTimeouts = 0;
        _set(std::nullopt, QStringLiteral("HMS 0500050000010007 cleared — re-checking"));
      }
    }
    _onCommandResponse(*print);
  }
  return developerMode != before;
}

void BambuDevModeDetector::_onCommandResponse(const Json& print) {
  const QString result = bambuValueText(print.value("result", Json())).value_or(QString()).toLower();
  const std::optional<QString> reasonSent =
      print.contains("reason") ? bambuValueText(print["reason"]) : std::nullopt;
  const bool refused = result == QStringLiteral("failed") && reasonSent &&
                       reasonSent->toLower().contains(QStringLiteral("verify failed"));

  if (_probeSequenceId && print.contains("sequence_id") &&
      bambuValueText(print["sequence_id"]) == _probeSequenceId) {
    _probeSequenceId.reset();
    _probeTimeouts = 0;
    _rechecking = false;
    if (refused) {
      _set(false, QStringLiteral("probe refused: ") + *reasonSent);
    } else if (result == QStringLiteral("success")) {
      if (!_hmsVerifyFailed) _set(true, QStringLiteral("probe accepted"));
    } else if (!_hmsVerifyFailed) {
      _set(std::nullopt, QStringLiteral("probe inconclusive (result=\"%1\")").arg(result));
    }
    return;
  }
  if (refused) {
    const QString command = bambuValueText(print.value("command", Json())).value_or(QStringLiteral("command"));
    _set(false, command + QStringLiteral(" refused: ") + *reasonSent);
  }
}

bool BambuDevModeDetector::shouldProbe(const Json& report) const {
  if (_probeSent) return false;
  if (developerMode.has_value() && !_rechecking) return false;
  if (!report.is_object()) return false;
  auto it = report.find("print");
  if (it == report.end() || !it->is_object()) return false;
  if (report.contains("fun") || it->contains("fun")) return false;
  auto spool = it->find("vt_tray");
  return it->size() > static_cast<size_t>(fullReportKeys) && spool != it->end() && spool->is_object();
}

Json BambuDevModeDetector::buildProbe(const QString& sequenceId, const Json& externalSpool, TimePoint now) {
  _probeSent = true;
  _probeSequenceId = sequenceId;
  _probeSentAt = now;
  const Json spool = externalSpool.is_object() ? externalSpool : Json::object();
  auto given = [&](const char* key, Json fallback) {
    auto it = spool.find(key);
    return it != spool.end() ? *it : fallback;
  };
  Json command = Json::object();
  command["command"] = "ams_filament_setting";
  command["ams_id"] = 255;
  command["tray_id"] = 0;
  command["slot_id"] = 0;
  command["tray_info_idx"] = given("tray_info_idx", "");
  command["tray_type"] = given("tray_type", "");
  command["tray_sub_brands"] = given("tray_sub_brands", "");
  command["tray_color"] = given("tray_color", "00000000");
  command["nozzle_temp_min"] = given("nozzle_temp_min", 0);
  command["nozzle_temp_max"] = given("nozzle_temp_max", 0);
  if (spool.contains("setting_id")) {
    const std::optional<QString> setting = bambuValueText(spool["setting_id"]);
    if (setting && !setting->isEmpty()) command["setting_id"] = json::str(*setting);
  }
  command["sequence_id"] = json::str(sequenceId);
  Json probe = Json::object();
  probe["print"] = std::move(command);
  return probe;
}
