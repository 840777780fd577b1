// What ElegooCc2Client does with the content of the printer's messages: status parts
// merged into one tree, completion tracking, the effective snapshot, model and
// firmware, and the filament box.

#include <QPointer>
#include <QRegularExpression>
#include <algorithm>

#include "core/log_format.h"
#include "core/logger.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/print_job_values.h"

namespace {

constexpr const char* statusKeys[] = {"machine_status", "print_status", "extruder",          "heater_bed",
                                      "ztemperature_sensor", "sub_status", "fans", "gcode_move_inf", "toolhead"};

bool isStatusPart(const Json& candidate) {
  if (!candidate.is_object()) return false;
  return std::any_of(std::begin(statusKeys), std::end(statusKeys),
                     [&](const char* key) { return candidate.contains(key); });
}

// A member's value as received, for log lines; null when missing.
QString raw(const Json& tree, const char* section, const char* key) {
  auto s = tree.find(section);
  if (s == tree.end() || !s->is_object()) return QStringLiteral("null");
  auto v = s->find(key);
  return v == s->end() ? QStringLiteral("null") : logfmt::value(*v);
}

Json withMembers(const Json& tree, const char* section, const Json& members) {
  Json copy = tree;
  Json part = copy.contains(section) && copy[section].is_object() ? copy[section] : Json::object();
  for (const auto& [key, value] : members.items()) part[key] = value;
  copy[section] = std::move(part);
  return copy;
}

}  // namespace

// ---- status parts --------------------------------------------------------------------

std::optional<Json> ElegooCc2Client::extractStatus(const Json& message) {
  if (isStatusPart(message)) return message;
  if (!message.is_object()) return std::nullopt;
  for (const char* key : {"status", "data", "result"}) {
    auto it = message.find(key);
    if (it != message.end() && isStatusPart(*it)) return *it;
  }
  return std::nullopt;
}

void ElegooCc2Client::mergeStatus(Json& target, const Json& part) {
  json::assignMembers(target, part, [](Json& held, const Json& given) {
    if (held.is_object() && given.is_object()) {
      Json merged = held;
      json::assignMembers(merged, given);
      held = std::move(merged);
    } else {
      held = given;
    }
  });
}

Json ElegooCc2Client::_statusTree() const {
  if (_carried.empty()) return _accumulated;
  Json tree = _accumulated;
  for (const auto& [key, value] : _carried.items()) {
    if (!tree.contains(key)) tree[key] = value;
  }
  return tree;
}

void ElegooCc2Client::_intake(const Json& message) {
  // The tree lives as long as the link and is copied for every message: a part that
  // could grow it past what any printer reports is dropped whole (a message that large
  // before it is copied).
  const bool tooLarge = json::valueCount(message, maxStatusValues) > maxStatusValues;
  const std::optional<Json> part = tooLarge ? std::nullopt : extractStatus(message);
  if (!tooLarge && !part) return;
  if (tooLarge || json::valueCount(_accumulated, maxStatusValues) + json::valueCount(*part, maxStatusValues) >
                      maxStatusValues) {
    json::logRefusal(QStringLiteral("Elegoo CC2 ") + _label(),
                     QStringLiteral("the status would hold more than %1 values").arg(maxStatusValues));
    return;
  }
  mergeStatus(_accumulated, *part);
  if (_accumulated.contains("machine_status")) _carried = Json::object();
  const ElegooCc2Snapshot snapshot = ElegooCc2Snapshot::fromStatus(_statusTree());
  _logRawState();

  if (snapshot.isPrinting()) {
    _sawPrinting = true;
    _completionAcknowledged = false;
    _completionPending = false;
  } else if (snapshot.isComplete() && _sawPrinting && !_completionAcknowledged) {
    _completionPending = true;
  }
  _lastSnapshot = snapshot;
  if (_callbacks.onSnapshot) _callbacks.onSnapshot(snapshot);
}

void ElegooCc2Client::_logRawState() {
  const Json tree = _statusTree();
  QString subStatus = raw(tree, "machine_status", "sub_status");
  if (subStatus == QStringLiteral("null") && tree.contains("sub_status")) subStatus = logfmt::value(tree["sub_status"]);
  const QString status = raw(tree, "machine_status", "status");
  const QString state = raw(tree, "print_status", "state");
  const QString key = QStringLiteral("status=") + status + QStringLiteral(" sub_status=") + subStatus +
                      QStringLiteral(" state=") + state;
  if (key == _lastRawKey) return;
  _lastRawKey = key;
  const QString who = QStringLiteral("Elegoo CC2 ") + _label();
  _rawLog.write(who,
                QStringLiteral("%1 raw %2 progress=%3 layer=%4/%5 remaining=%6 duration=%7")
                    .arg(who, key, raw(tree, "machine_status", "progress"), raw(tree, "print_status", "current_layer"),
                         raw(tree, "print_status", "total_layer"), raw(tree, "print_status", "remaining_time_sec"),
                         raw(tree, "print_status", "print_duration")),
                [](const QString& line) { appLog().debug(line); });
}

void ElegooCc2Client::markCompletionAcknowledged() {
  _completionAcknowledged = true;
  _completionPending = false;
}

std::optional<ElegooCc2Snapshot> ElegooCc2Client::effectiveSnapshot() const {
  if (!_lastSnapshot) return std::nullopt;
  const ElegooCc2Snapshot& last = *_lastSnapshot;
  if (last.isComplete()) {
    if (_sawPrinting && !_completionAcknowledged) return last;
    Json tree = withMembers(_statusTree(), "print_status", Json{{"state", ""}});
    tree = withMembers(tree, "machine_status", Json{{"status", 1}, {"sub_status", 0}});
    return ElegooCc2Snapshot::fromStatus(tree);
  }
  if (_completionPending && !last.isPrinting()) {
    return ElegooCc2Snapshot::fromStatus(withMembers(_statusTree(), "machine_status", Json{{"sub_status", 2077}}));
  }
  return last;
}

// ---- attributes ------------------------------------------------------------------------

void ElegooCc2Client::_readAttributes(const Json& result) {
  QPointer<ElegooCc2Client> self(this);
  const std::optional<QString> model = ElegooCanvas::_text(result.value("machine_model", Json()));
  if (model && model != _model) {
    _model = model;
    if (_callbacks.onModelDetected) _callbacks.onModelDetected(*model);
    if (!self) return;
  }
  Json software = result.value("software_version", Json());
  if (software.is_object()) software = software.value("ota_version", Json());
  const std::optional<QString> version = ElegooCanvas::_text(software);
  if (version && version != firmwareVersion) {
    firmwareVersion = version;
    if (_callbacks.onFirmwareDetected) _callbacks.onFirmwareDetected(*version);
  }
}

// ---- filament box ------------------------------------------------------------------------

const ElegooCanvas& ElegooCanvas::empty() {
  static const ElegooCanvas none;
  return none;
}

std::optional<QString> ElegooCanvas::_text(const Json& value) {
  if (value.is_null() || value.is_discarded()) return std::nullopt;
  const QString text = jobvalue::text(value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<QString> ElegooCanvas::_color(const Json& value) {
  std::optional<QString> text = _text(value);
  if (!text) return std::nullopt;
  QString digits = *text;
  if (digits.startsWith(QLatin1Char('#'))) {
    digits.remove(0, 1);
  } else if (digits.startsWith(QStringLiteral("0x")) || digits.startsWith(QStringLiteral("0X"))) {
    digits.remove(0, 2);
  }
  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$"));
  if (!hex.match(digits).hasMatch()) return std::nullopt;
  return QLatin1Char('#') + digits.left(6).toUpper();
}

std::optional<ElegooCanvas> ElegooCanvas::fromResult(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto info = result.find("canvas_info");
  if (info == result.end() || !info->is_object()) return std::nullopt;
  auto list = info->find("canvas_list");
  if (list == info->end() || !list->is_array()) return empty();

  const Json* box = nullptr;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const Json connected = entry.value("connected", Json());
    if ((connected.is_number_integer() && connected.get<qint64>() == 1) ||
        (connected.is_boolean() && connected.get<bool>())) {
      box = &entry;
      break;
    }
  }
  if (!box) return empty();

  ElegooCanvas reading;
  reading.connected = true;
  auto trays = box->find("tray_list");
  if (trays != box->end() && trays->is_array()) {
    for (const Json& tray : *trays) {
      if (!tray.is_object()) continue;
      const std::optional<QString> idText = _text(tray.value("tray_id", Json()));
      const std::optional<QString> statusText = _text(tray.value("status", Json()));
      const std::optional<qint64> id = idText ? jobvalue::parseInt(*idText) : std::nullopt;
      const std::optional<qint64> status = statusText ? jobvalue::parseInt(*statusText) : std::nullopt;
      if (!id || *id < 0 || *id > 3 || !status) continue;
      reading.trays.append(FilamentSlot(static_cast<int>(*id), *status == 1 || *status == 2,
                                        _text(tray.value("filament_type", Json())),
                                        _color(tray.value("filament_color", Json()))));
    }
  }
  std::stable_sort(reading.trays.begin(), reading.trays.end(),
                   [](const FilamentSlot& a, const FilamentSlot& b) { return a.trayId() < b.trayId(); });
  return reading;
}
