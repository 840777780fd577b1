#include "printers/moonraker/snapmaker/snapmaker_u1.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <cmath>
#include <vector>

#include "printers/print_job_values.h"

namespace {

// The text of a list entry, trimmed; none when the list is too short or the entry null.
std::optional<QString> entryText(const Json& config, const char* key, size_t index) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_array() || index >= it->size()) return std::nullopt;
  const Json& entry = (*it)[index];
  if (entry.is_null()) return std::nullopt;
  return jobvalue::text(entry).trimmed();
}

// Python's repr of a float: shortest digits, plain notation from 1e-4 up to below
// 1e16 with at least one decimal, else d.ddde±XX.
QString pythonFloat(double value) {
  if (std::isnan(value)) return QStringLiteral("nan");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
  if (value == 0) return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
  const QString scientific = QString::number(value, 'e', QLocale::FloatingPointShortest);  // "-1.25e+02"
  const qsizetype e = scientific.indexOf(QLatin1Char('e'));
  const int exponent = scientific.mid(e + 1).toInt();
  QString mantissa = scientific.left(e);
  const bool negative = mantissa.startsWith(QLatin1Char('-'));
  if (negative) mantissa.remove(0, 1);
  QString digits = mantissa;
  digits.remove(QLatin1Char('.'));
  QString out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out = QStringLiteral("0.") + QString(-exponent - 1, QLatin1Char('0')) + digits;
    } else if (digits.size() <= exponent + 1) {
      out = digits + QString(exponent + 1 - digits.size(), QLatin1Char('0')) + QStringLiteral(".0");
    } else {
      out = digits.left(exponent + 1) + QLatin1Char('.') + digits.mid(exponent + 1);
    }
  } else {
    out = mantissa + QStringLiteral("e") + (exponent < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
          QStringLiteral("%1").arg(std::abs(exponent), 2, 10, QLatin1Char('0'));
  }
  return negative ? QLatin1Char('-') + out : out;
}

// Inside a double-quoted G-code parameter: no quote or backslash may end the value
// early, and no line break may start a new command.
QString quotedValue(QString text) {
  text.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  text.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
  return text;
}

}  // namespace

std::optional<QList<FilamentSlot>> SnapmakerU1::toolsFromStatus(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  auto cfg = status.find("print_task_config");
  if (cfg == status.end() || !cfg->is_object()) return std::nullopt;
  auto exist = cfg->find("filament_exist");
  if (exist == cfg->end() || !exist->is_array()) return std::nullopt;
  static const QRegularExpression sixHex(QStringLiteral("^[0-9A-Fa-f]{6}"));
  QList<FilamentSlot> tools;
  for (size_t i = 0; i < exist->size(); ++i) {
    const bool loaded = (*exist)[i].is_boolean() && (*exist)[i].get<bool>();
    std::optional<QString> material = entryText(*cfg, "filament_type", i);
    if (material && (material->isEmpty() || *material == QLatin1String("NONE"))) material.reset();
    std::optional<QString> color;
    if (const auto rgba = entryText(*cfg, "filament_color_rgba", i); rgba && sixHex.match(*rgba).hasMatch()) {
      color = QLatin1Char('#') + rgba->left(6).toUpper();
    }
    tools.append(FilamentSlot(static_cast<int>(i), loaded, material, color));
  }
  return tools;
}

QString SnapmakerU1::python(const Json& value, bool quoteText) {
  // Metadata comes from the printer: nesting is walked with a stack of our own, not
  // with the call stack.
  auto scalar = [](const Json& item, bool quote) {
    if (item.is_null()) return QStringLiteral("None");
    if (item.is_boolean()) return item.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (item.is_number_float()) return pythonFloat(item.get<double>());
    if (item.is_number()) return QString::fromStdString(item.dump());
    if (item.is_string()) {
      const QString text = json::qstr(item.get_ref<const std::string&>());
      return quote ? QLatin1Char('\'') + text + QLatin1Char('\'') : text;
    }
    return QStringLiteral("None");
  };
  if (!value.is_structured()) return scalar(value, quoteText);
  struct Open {
    Json::const_iterator next, end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  QString out;
  auto enter = [&](const Json& node) {
    if (!node.is_structured()) {
      out += scalar(node, true);
      return;
    }
    out += node.is_object() ? QLatin1Char('{') : QLatin1Char('[');
    open.push_back(Open{node.cbegin(), node.cend(), node.is_object(), true});
  };
  enter(value);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      out += top.object ? QLatin1Char('}') : QLatin1Char(']');
      open.pop_back();
      continue;
    }
    if (!top.first) out += QStringLiteral(", ");
    top.first = false;
    const auto item = top.next++;
    if (top.object) out += QLatin1Char('\'') + json::qstr(item.key()) + QStringLiteral("': ");
    enter(item.value());  // may grow `open`: `top` is not used after this
  }
  return out;
}

QString SnapmakerU1::startScript(const QString& remoteName, const Json& metadata, const QMap<int, int>& toolToTray) {
  QString name = remoteName;
  if (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
  QString script = QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS FILENAME=\"") + quotedValue(name) + QLatin1Char('"');
  if (!toolToTray.isEmpty()) {
    QStringList entries;
    for (auto it = toolToTray.cbegin(); it != toolToTray.cend(); ++it) {
      entries << QStringLiteral("[%1,%2]").arg(it.key()).arg(it.value());
    }
    script += QStringLiteral(" MAP_TABLE=\"[") + entries.join(QLatin1Char(',')) + QStringLiteral("]\"");
  }
  static const char* const keys[] = {
      "line_width",          "layer_height",         "outer_wall_speed",
      "nozzle_diameter_list", "nozzle_temp",         "filament_type",
      "filament_flow_ratio", "filament_diameter",    "filament_max_volumetric_speed",
      "filament_used_g",     "filament_used_mm",     "outer_wall_acceleration",
      "filament_volume_type", "print_sequence",      "outer_wall_speed_list",
      "outer_wall_acceleration_list", "process_flow_support", "slicer",
      "slicer_version"};
  for (const char* key : keys) {
    const std::string source = std::string(key) == "filament_used_g" ? "filament_weight" : key;
    const Json* value = metadata.is_object() ? jobvalue::present(metadata, source.c_str()) : nullptr;
    if (!value) continue;
    Json written = *value;
    if (source == "filament_type") {
      written = Json::array();
      for (const QString& piece : jobvalue::text(*value).split(QLatin1Char(';'))) {
        written.push_back(piece.isEmpty() ? std::string("NONE") : json::str(piece));
      }
    }
    script += QLatin1Char(' ') + QString::fromLatin1(key).toUpper() + QStringLiteral("=\"") +
              quotedValue(python(written)) + QLatin1Char('"');
  }
  return script;
}
