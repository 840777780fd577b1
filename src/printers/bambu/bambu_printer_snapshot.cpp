#include "printers/bambu/bambu_printer_snapshot.h"

#include <QStringDecoder>
#include <cmath>
#include <string_view>

#include "core/errors.h"

std::optional<QString> bambuValueText(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_string()) return json::qstr(value.get<std::string>());
  return json::qstr(value.dump());
}

std::optional<Json> bambuParseReport(const QByteArray& payload, const std::function<QString()>& source) {
  json::Intake intake = json::read(payload);
  if (intake.value) return std::move(intake.value);
  const auto sourceName = [&source] { return source ? source() : QStringLiteral("Bambu"); };
  if (intake.refusal != json::Refusal::malformed) return json::tryParse(payload, sourceName());  // logs the refusal
  QStringDecoder strict(QStringDecoder::Utf8);
  const QString decoded = strict(payload);
  if (!strict.hasError()) return std::nullopt;
  return json::tryParse(QString::fromLatin1(payload).toUtf8(), sourceName());
}

std::optional<double> bambuReportReal(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  const std::optional<QString> text = bambuValueText(value);
  if (!text) return std::nullopt;
  bool ok = false;
  const double d = text->trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

std::optional<qint64> roundedInt(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(std::llround(d));  // halves away from zero
}

}  // namespace

std::optional<qint64> bambuReportInt(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<quint64>() > static_cast<quint64>(INT64_MAX)) return std::nullopt;
    return value.get<qint64>();
  }
  if (value.is_number_float()) return roundedInt(value.get<double>());
  const std::optional<QString> text = bambuValueText(value);
  if (!text) return std::nullopt;
  const QString t = text->trimmed();
  bool ok = false;
  qint64 parsed = 0;
  if (t.startsWith(QStringLiteral("0x")) || t.startsWith(QStringLiteral("0X"))) {
    parsed = t.mid(2).toLongLong(&ok, 16);
  } else {
    parsed = t.toLongLong(&ok, 10);
  }
  if (ok) return parsed;
  const double d = t.toDouble(&ok);
  if (ok) return roundedInt(d);
  return std::nullopt;
}

namespace {

// Keys go to the lookups as views: a member whose key differs in length then costs no
// text compare, and a report is searched some forty times.
using namespace std::string_view_literals;

// Snake-case key first, camel-case key when the first is absent or null.
const Json* field(const Json& section, std::string_view snake, std::string_view camel) {
  auto it = section.find(snake);
  if (it != section.end() && !it->is_null()) return &*it;
  it = section.find(camel);
  if (it != section.end() && !it->is_null()) return &*it;
  return nullptr;
}

std::optional<double> realField(const Json& section, std::string_view snake, std::string_view camel) {
  const Json* v = field(section, snake, camel);
  return v ? bambuReportReal(*v) : std::nullopt;
}

std::optional<qint64> intField(const Json& section, std::string_view snake, std::string_view camel) {
  const Json* v = field(section, snake, camel);
  return v ? bambuReportInt(*v) : std::nullopt;
}

std::optional<QString> textField(const Json& section, std::string_view snake, std::string_view camel) {
  const Json* v = field(section, snake, camel);
  return v ? bambuValueText(*v) : std::nullopt;
}

// Seconds printed: the printer's own count, else since the G-code started.
std::optional<qint64> elapsedFromReport(const Json& section, const Clock& clock) {
  for (const std::string_view key : {"print_time"sv, "printTime"sv, "mc_print_time"sv}) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) continue;
    const std::optional<qint64> seconds = bambuReportInt(*it);
    if (seconds && *seconds > 0) return seconds;
    break;
  }
  const std::optional<qint64> start = intField(section, "gcode_start_time", "gcodeStartTime");
  if (start && *start > 0) {
    const qint64 now = clock.nowMs() / 1000;
    if (now - *start > 0) return now - *start;
  }
  return std::nullopt;
}

bool hasTelemetryKeys(const Json& map) {
  if (!map.is_object()) return false;
  for (const std::string_view key : {"nozzle_temper"sv, "nozzleTemper"sv, "bed_temper"sv, "bedTemper"sv, "gcode_state"sv,
                                    "gcodeState"sv, "mc_percent"sv, "mcPercent"sv, "chamber_temper"sv,
                                    "chamberTemper"sv}) {
    if (map.contains(key)) return true;
  }
  return false;
}

std::vector<Json> amsTrays(const Json& value) {
  std::vector<Json> trays;
  if (!value.is_object()) return trays;
  auto units = value.find("ams");
  if (units != value.end() && units->is_array()) {
    for (const Json& unit : *units) {
      if (!unit.is_object()) continue;
      auto list = unit.find("tray");
      if (list == unit.end() || !list->is_array()) continue;
      for (const Json& tray : *list) {
        if (tray.is_object()) trays.push_back(tray);
      }
    }
  }
  auto own = value.find("tray");
  if (own != value.end() && own->is_array()) {
    for (const Json& tray : *own) {
      if (tray.is_object()) trays.push_back(tray);
    }
  }
  return trays;
}

std::optional<Json> externalTray(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<QString> type =
      value.contains("tray_type") ? bambuValueText(value["tray_type"]) : bambuValueText(value.value("type", Json()));
  if (!type || type->isEmpty() || type->compare(QStringLiteral("empty"), Qt::CaseInsensitive) == 0) {
    return std::nullopt;
  }
  Json copy = value;
  copy["__external"] = true;
  return copy;
}

std::optional<Json> cloneAmsRoot(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return Json(value);  // a deep copy
}

}  // namespace

std::optional<BambuPrinterSnapshot> BambuPrinterSnapshot::fromReport(const Json& report, const Clock& clock) {
  auto printIt = report.find("print"sv);
  const bool hasPrint = printIt != report.end();
  if (hasPrint && !printIt->is_object()) throw StateError(QStringLiteral("\"print\" is not an object"));
  if (!hasPrint && !report.contains("ams"sv) && !hasTelemetryKeys(report)) return std::nullopt;
  const Json& section = hasPrint ? *printIt : report;

  BambuPrinterSnapshot s;
  s.hasChamber = section.contains("chamber_temper"sv) || section.contains("chamberTemper"sv) ||
                 section.contains("chamber_target_temper"sv) || section.contains("chamberTargetTemper"sv);
  if (const Json* state = field(section, "gcode_state", "gcodeState")) {
    s.gcodeState = bambuValueText(*state).value_or(QString());
  } else if (section.contains("gcode_state"sv) || section.contains("gcodeState"sv)) {
    s.gcodeState = QStringLiteral("IDLE");
  }
  s.nozzleTemp = realField(section, "nozzle_temper", "nozzleTemper");
  s.nozzleTargetTemp = realField(section, "nozzle_target_temper", "nozzleTargetTemper");
  s.bedTemp = realField(section, "bed_temper", "bedTemper");
  s.bedTargetTemp = realField(section, "bed_target_temper", "bedTargetTemper");
  if (s.hasChamber) {
    s.chamberTemp = realField(section, "chamber_temper", "chamberTemper");
    s.chamberTargetTemp = realField(section, "chamber_target_temper", "chamberTargetTemper");
  }
  s.percent = realField(section, "mc_percent", "mcPercent");
  s.remainingMinutes = intField(section, "mc_remaining_time", "mcRemainingTime");
  s.printTime = elapsedFromReport(section, clock);
  s.gcodeStartTime = intField(section, "gcode_start_time", "gcodeStartTime");
  s.filamentUsed = intField(section, "filament_used", "filamentUsed");
  s.subtaskName = textField(section, "subtask_name", "subtaskName");
  s.subtaskId = textField(section, "subtask_id", "subtaskId");
  s.taskId = textField(section, "task_id", "taskId");
  s.printError = intField(section, "print_error", "printError");
  auto hms = section.find("hms"sv);
  if (hms != section.end() && hms->is_array()) s.hmsCount = static_cast<qint64>(hms->size());

  auto homeFlag = section.find("home_flag"sv);
  if (homeFlag != section.end()) {
    s.doorReported = true;
    const qint64 flags = bambuReportInt(*homeFlag).value_or(0);
    s.doorOpen = (flags & 0x800000) != 0;
  }

  const Json* ams = nullptr;
  if (auto top = report.find("ams"sv); top != report.end()) {
    ams = &*top;
  } else if (auto inner = section.find("ams"sv); inner != section.end()) {
    ams = &*inner;
  }
  if (ams) s.trays = amsTrays(*ams);
  const Json* spool = nullptr;
  if (auto inner = section.find("vt_tray"sv); inner != section.end()) {
    spool = &*inner;
  } else if (auto top = report.find("vt_tray"sv); top != report.end()) {
    spool = &*top;
  }
  if (spool) {
    if (std::optional<Json> external = externalTray(*spool)) s.trays.push_back(std::move(*external));
  }
  if (ams) s.amsRoot = cloneAmsRoot(*ams);
  return s;
}

BambuPrinterSnapshot BambuPrinterSnapshot::defaults() {
  BambuPrinterSnapshot s;
  s.gcodeState = QStringLiteral("IDLE");
  return s;
}

namespace {

template <typename T>
void takeUnlessNone(std::optional<T>& merged, std::optional<T>& newer) {
  if (newer.has_value()) merged = std::move(newer);
}

}  // namespace

BambuPrinterSnapshot BambuPrinterSnapshot::merge(const BambuPrinterSnapshot& newer) const& {
  return BambuPrinterSnapshot(*this).merge(BambuPrinterSnapshot(newer));
}

BambuPrinterSnapshot BambuPrinterSnapshot::merge(BambuPrinterSnapshot&& newer) && {
  BambuPrinterSnapshot m = std::move(*this);
  if (!newer.gcodeState.isEmpty()) m.gcodeState = std::move(newer.gcodeState);
  takeUnlessNone(m.nozzleTemp, newer.nozzleTemp);
  takeUnlessNone(m.nozzleTargetTemp, newer.nozzleTargetTemp);
  takeUnlessNone(m.bedTemp, newer.bedTemp);
  takeUnlessNone(m.bedTargetTemp, newer.bedTargetTemp);
  takeUnlessNone(m.percent, newer.percent);
  takeUnlessNone(m.remainingMinutes, newer.remainingMinutes);
  takeUnlessNone(m.printTime, newer.printTime);
  takeUnlessNone(m.gcodeStartTime, newer.gcodeStartTime);
  takeUnlessNone(m.filamentUsed, newer.filamentUsed);
  takeUnlessNone(m.subtaskName, newer.subtaskName);
  takeUnlessNone(m.subtaskId, newer.subtaskId);
  takeUnlessNone(m.taskId, newer.taskId);
  takeUnlessNone(m.printError, newer.printError);
  takeUnlessNone(m.hmsCount, newer.hmsCount);
  takeUnlessNone(m.amsRoot, newer.amsRoot);
  if (newer.hasChamber) {
    takeUnlessNone(m.chamberTemp, newer.chamberTemp);
    takeUnlessNone(m.chamberTargetTemp, newer.chamberTargetTemp);
  }
  m.hasChamber = m.hasChamber || newer.hasChamber;
  // Partial reports often leave "home_flag" out; the door stays as last reported.
  if (newer.doorReported) m.doorOpen = newer.doorOpen;
  m.doorReported = m.doorReported || newer.doorReported;
  if (!newer.trays.empty()) m.trays = std::move(newer.trays);
  return m;
}

std::optional<qint64> BambuRackState::liveNozzleId() const {
  if (tarId && *tarId >= 16 && *tarId <= 21) return tarId;
  return srcId;
}

bool BambuRackState::update(const Json& report) {
  if (!report.is_object()) return false;
  auto print = report.find("print");
  if (print == report.end() || !print->is_object()) return false;
  auto device = print->find("device");
  if (device == print->end() || !device->is_object()) return false;
  auto nozzle = device->find("nozzle");
  if (nozzle == device->end() || !nozzle->is_object()) return false;
  bool changed = false;
  auto take = [&](const char* key, std::optional<qint64>& slot) {
    auto it = nozzle->find(key);
    if (it == nozzle->end()) return;
    const std::optional<QString> text = bambuValueText(*it);
    if (!text) return;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok, 10);
    if (ok && slot != value) {
      slot = value;
      changed = true;
    }
  };
  take("src_id", srcId);
  take("tar_id", tarId);
  return changed;
}
