#include "printers/moonraker/qidi/qidi_box.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <climits>
#include <string_view>

#include "printers/print_job_values.h"

namespace {

// An integer as QIDI's saved variables hold it: a JSON integer, or text that reads as
// one.
std::optional<qint64> integerOf(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<qint64>();
  return jobvalue::parseInt(jobvalue::text(*value));
}

// An index that fits a map key.
std::optional<int> indexOf(std::optional<qint64> value) {
  if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
  return static_cast<int>(*value);
}

const Json* find(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Four slots a Box; no printer carries more Boxes than this.
constexpr qint64 maxBoxes = 64;

}  // namespace

QidiFilamentList QidiFilamentList::parse(const QString& text) {
  static const QRegularExpression colour(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
  QidiFilamentList list;
  std::optional<QString> section;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      section = line.mid(1, line.size() - 2).trimmed();
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0 || !section) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (*section == QLatin1String("colordict")) {
      const std::optional<int> index = indexOf(jobvalue::parseInt(key));
      if (index && colour.match(value).hasMatch()) list.colors[*index] = value.toUpper();
    } else if (section->startsWith(QLatin1String("fila")) && key == QLatin1String("type")) {
      const std::optional<int> index = indexOf(jobvalue::parseInt(section->mid(4)));
      if (index && !value.isEmpty()) list.types[*index] = value;
    }
  }
  return list;
}

QStringList QidiBox::slotObjectsFrom(const QStringList& objectNames) {
  if (!objectNames.contains(QStringLiteral("box_extras")) || !objectNames.contains(QStringLiteral("save_variables"))) {
    return {};
  }
  QStringList slotObjects;
  for (const QString& name : objectNames) {
    if (name.startsWith(QLatin1String("box_stepper slot"))) slotObjects << name;
  }
  std::sort(slotObjects.begin(), slotObjects.end());
  return slotObjects;
}

namespace {

// The members of `object` named `prefix` + a slot number below `count`, by number:
// one pass over the object, however many members a printer sends.
QHash<int, const Json*> numbered(const Json& object, std::string_view prefix, int count) {
  QHash<int, const Json*> found;
  if (!object.is_object()) return found;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() <= prefix.size() || key.size() > prefix.size() + 3 || key.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    int number = 0;
    bool digits = key[prefix.size()] != '0' || key.size() == prefix.size() + 1;
    for (std::size_t i = prefix.size(); digits && i < key.size(); ++i) {
      digits = key[i] >= '0' && key[i] <= '9';
      number = number * 10 + (key[i] - '0');
    }
    if (digits && number < count && !found.contains(number)) found.insert(number, &it.value());
  }
  return found;
}

}  // namespace

std::optional<QidiBox> QidiBox::fromStatus(const Json& status, const std::optional<QidiFilamentList>& list) {
  const Json* saved = find(status, "save_variables");
  const Json* variables = saved ? find(*saved, "variables") : nullptr;
  if (!variables || !variables->is_object()) return std::nullopt;
  const std::optional<qint64> boxes = integerOf(find(*variables, "box_count"));
  if (!boxes || *boxes <= 0) return std::nullopt;

  QidiBox box;
  const int count = static_cast<int>(std::min(*boxes, maxBoxes)) * 4;
  const QHash<int, const Json*> steppers = numbered(status, "box_stepper slot", count);
  const QHash<int, const Json*> types = list ? numbered(*variables, "filament_slot", count) : QHash<int, const Json*>();
  const QHash<int, const Json*> shades = list ? numbered(*variables, "color_slot", count) : QHash<int, const Json*>();
  for (int i = 0; i < count; ++i) {
    const Json* slot = steppers.value(i);
    if (!slot || !slot->is_object()) continue;
    const std::optional<qint64> runout = integerOf(find(*slot, "runout_button"));
    if (!runout) continue;
    std::optional<QString> material;
    std::optional<QString> color;
    if (list) {
      const std::optional<int> type = indexOf(integerOf(types.value(i)));
      if (type && list->types.contains(*type)) material = list->types.value(*type);
      const std::optional<int> shade = indexOf(integerOf(shades.value(i)));
      if (shade && list->colors.contains(*shade)) color = list->colors.value(*shade);
    }
    box.filamentSlots.append(FilamentSlot(i, *runout == 0, material, color));
  }
  if (box.filamentSlots.isEmpty()) return std::nullopt;
  box.enabled = integerOf(find(*variables, "enable_box")) == 1;
  return box;
}

QString QidiBox::toolMapScript(const QMap<int, int>& toolToTray) {
  QStringList lines;
  for (auto it = toolToTray.cbegin(); it != toolToTray.cend(); ++it) {
    lines << QStringLiteral("SAVE_VARIABLE VARIABLE=value_t%1 VALUE=\"'slot%2'\"").arg(it.key()).arg(it.value());
  }
  return lines.join(QLatin1Char('\n'));
}
