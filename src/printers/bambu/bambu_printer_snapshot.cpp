#include "printers/bambu/bambu_printer_snapshot.h"

std::optional<QString> bambuValueText(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_string()) return json::qstr(value.get<std::string>());
  return json::qstr(value.dump());
}

BambuPrinterSnapshot BambuPrinterSnapshot::defaults() {
  BambuPrinterSnapshot s;
  s.gcodeState = QStringLiteral("IDLE");
  return s;
}

namespace {

template <typename T>
std::optional<T> newerUnlessNone(const std::optional<T>& older, const std::optional<T>& newer) {
  return newer.has_value() ? newer : older;
}

}  // namespace

BambuPrinterSnapshot BambuPrinterSnapshot::merge(const BambuPrinterSnapshot& newer) const {
  BambuPrinterSnapshot m;
  m.gcodeState = newer.gcodeState.isEmpty() ? gcodeState : newer.gcodeState;
  m.nozzleTemp = newerUnlessNone(nozzleTemp, newer.nozzleTemp);
  m.nozzleTargetTemp = newerUnlessNone(nozzleTargetTemp, newer.nozzleTargetTemp);
  m.bedTemp = newerUnlessNone(bedTemp, newer.bedTemp);
  m.bedTargetTemp = newerUnlessNone(bedTargetTemp, newer.bedTargetTemp);
  m.percent = newerUnlessNone(percent, newer.percent);
  m.remainingMinutes = newerUnlessNone(remainingMinutes, newer.remainingMinutes);
  m.printTime = newerUnlessNone(printTime, newer.printTime);
  m.gcodeStartTime = newerUnlessNone(gcodeStartTime, newer.gcodeStartTime);
  m.filamentUsed = newerUnlessNone(filamentUsed, newer.filamentUsed);
  m.subtaskName = newerUnlessNone(subtaskName, newer.subtaskName);
  m.subtaskId = newerUnlessNone(subtaskId, newer.subtaskId);
  m.taskId = newerUnlessNone(taskId, newer.taskId);
  m.printError = newerUnlessNone(printError, newer.printError);
  m.hmsCount = newerUnlessNone(hmsCount, newer.hmsCount);
  m.amsRoot = newerUnlessNone(amsRoot, newer.amsRoot);
  m.hasChamber = hasChamber || newer.hasChamber;
  if (newer.hasChamber) {
    m.chamberTemp = newerUnlessNone(chamberTemp, newer.chamberTemp);
    m.chamberTargetTemp = newerUnlessNone(chamberTargetTemp, newer.chamberTargetTemp);
  } else {
    m.chamberTemp = chamberTemp;
    m.chamberTargetTemp = chamberTargetTemp;
  }
  // Partial reports often leave "home_flag" out; the door stays as last reported.
  m.doorOpen = newer.doorReported ? newer.doorOpen : doorOpen;
  m.doorReported = doorReported || newer.doorReported;
  m.trays = newer.trays.empty() ? trays : newer.trays;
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
