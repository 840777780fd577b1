#include "halcy/halcy_status_maps.h"

#include <cmath>
#include <ctime>

namespace {

using Style = CloudStatusStyle;

Json startTimeOf(const CloudStatusFigures& figures) {
  switch (figures.style.startTime) {
    case Style::StartTime::epochMilliseconds:
      return std::chrono::duration_cast<std::chrono::milliseconds>(figures.startTime.time_since_epoch()).count();
    case Style::StartTime::isoUtcMilliseconds: return json::str(HalcyStatusMaps::isoUtc(figures.startTime, true));
    case Style::StartTime::isoUtc: break;
  }
  return json::str(HalcyStatusMaps::isoUtc(figures.startTime));
}

// The maps name each key once, in wire order: members are appended into room made up
// front, without the ordered object's search for a key already there.
class MapWriter {
 public:
  MapWriter() { _members().reserve(20); }
  void put(const char* key, Json value) { _members().emplace_back(key, std::move(value)); }
  Json take() { return std::move(_map); }

 private:
  Json::object_t& _members() { return _map.get_ref<Json::object_t&>(); }
  Json _map = Json::object();
};

}  // namespace

Json HalcyStatusMaps::status(const QString& serial, const CloudStatusFigures& f) {
  const bool filamentFirst = f.style.filamentKey == Style::FilamentKey::afterPrintSeconds;
  MapWriter m;
  m.put("serialNumber", json::str(serial));
  m.put("status", wireCode(f.status));
  m.put("progress", json::str(f.statusWord));
  m.put("progressDetail", json::str(f.statusDetail()));
  if (f.doorOpen == true) m.put("door", 1);
  m.put("tool0", f.nozzle.value_or(0.0));
  m.put("targetTool0", f.nozzleTarget.value_or(0.0));
  m.put("bed", f.bed.value_or(0.0));
  m.put("targetBed", f.bedTarget.value_or(0.0));
  if (f.chamber) m.put("chamber", *f.chamber);
  if (f.chamberTarget) m.put("targetChamber", *f.chamberTarget);
  m.put("printSeconds", f.printSeconds.value_or(0));
  if (filamentFirst) m.put("filamentUsed", f.filamentUsed.value_or(0));
  m.put("estimatedTime", f.remainingSeconds.value_or(0));
  m.put("jobId", json::str(f.jobId.value_or(QStringLiteral("0"))));
  if (!filamentFirst) m.put("filamentUsed", f.filamentUsed.value_or(0));
  m.put("bytesRead", 0);
  m.put("fileSize", f.fileSize.value_or(0));
  if (!f.ams.isEmpty()) m.put("ams", amsList(f.ams));
  return m.take();
}

Json HalcyStatusMaps::statusUpdate(const QString& serial, const CloudStatusFigures& f) {
  // "0" is no job in the "status" map, and the empty text in this one.
  const QString job = f.jobId && *f.jobId != QLatin1String("0") ? *f.jobId : QString();
  MapWriter m;
  m.put("serialNumber", json::str(serial));
  m.put("status", wireCode(f.status));
  m.put("progress", "0");
  m.put("progressDetail", json::str(updateDetail(f)));
  m.put("estimatedTime", f.remainingSeconds.value_or(0));
  m.put("filamentUsed", f.filamentUsed.value_or(0));
  m.put("startTime", startTimeOf(f));
  m.put("printSeconds", f.printSeconds.value_or(0));
  m.put("bytesRead", 0);
  m.put("fileSize", f.fileSize.value_or(0));
  m.put("temperature", f.nozzle.value_or(0.0));
  m.put("temperature_bed", f.bed.value_or(0.0));
  m.put("targetTemperature", f.nozzleTarget.value_or(0.0));
  m.put("targetTemperature_bed", f.bedTarget.value_or(0.0));
  m.put("door", f.doorOpen ? Json(*f.doorOpen) : Json(0));
  m.put("file", json::str(f.file));
  m.put("jobId", json::str(job));
  m.put("jobID", json::str(job));
  if (!f.ams.isEmpty()) m.put("ams", amsList(f.ams));
  return m.take();
}

QString HalcyStatusMaps::updateDetail(const CloudStatusFigures& f) {
  const qint64 percent = f.percent ? std::llround(*f.percent) : 0;
  if (f.style.percentInEveryUpdate || (f.status == CloudStatus::printing && percent > 0)) {
    return QStringLiteral("printer:") + QString::number(percent) + QLatin1Char('%');
  }
  return f.statusWord.toLower();
}

Json HalcyStatusMaps::amsList(const QList<CloudAmsUnit>& units) {
  Json list = Json::array();
  for (const CloudAmsUnit& unit : units) {
    Json trays = Json::array();
    for (const CloudAmsTray& tray : unit.trays) {
      trays.push_back(Json{{"id", json::str(tray.id)},
                           {"tag_uid", json::str(tray.tagUid)},
                           {"tray_info_idx", json::str(tray.trayInfoIdx)},
                           {"tray_type", json::str(tray.trayType)},
                           {"tray_sub_brands", json::str(tray.traySubBrands)},
                           {"tray_color", json::str(tray.trayColor)}});
    }
    Json out{{"id", json::str(unit.id)},
             {"humidity", json::str(unit.humidity)},
             {"temp", json::str(unit.temp)},
             {"info", json::str(unit.info)}};
    if (unit.extruderId) out["extruder_id"] = *unit.extruderId;
    out["tray"] = std::move(trays);
    list.push_back(std::move(out));
  }
  return list;
}

QString HalcyStatusMaps::isoUtc(Clock::TimePoint time, bool millisecondsOnly) {
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  qint64 seconds = micros / 1000000;
  qint64 fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  if (millisecondsOnly) fraction -= fraction % 1000;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  const QString decimals = fraction % 1000 != 0 ? QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0'))
                                                : QStringLiteral("%1").arg(fraction / 1000, 3, 10, QLatin1Char('0'));
  return QString::fromLatin1(date) + QLatin1Char('.') + decimals + QLatin1Char('Z');
}
