#include "printers/bambu/bambu_printer_snapshot.h"

#include <QStringDecoder>

std::optional<QString> bambuValueText(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  if (value.is_string()) return json::qstr(value.get<std::string>());
  return json::qstr(value.dump());
}

std::optional<Json> bambuParseReport(const QByteArray& payload) {
  if (std::optional<Json> report = json::tryParse(payload)) return report;
  QStringDecoder strict(QStringDecoder::Utf8);
  const QString decoded = strict(payload);
  if (!strict.hasError()) return std::nullopt;
  return json::tryParse(QString::fromLatin1(payload).toUtf8());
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
