#include "printers/bambu/bambu_slice_info.h"

#include <zip.h>

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <limits>
#include <memory>

#include "core/errors.h"
#include "printers/print_job_values.h"

namespace {

std::optional<int> toInt(QStringView text) {
  const auto value = jobvalue::parseInt(text);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

QString zipReason(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  QString reason = QString::fromUtf8(zip_error_strerror(&error));
  zip_error_fini(&error);
  return reason;
}

// A zip archive opened read-only from disk: only the central directory and the
// entries asked for are read.
class ZipReader {
 public:
  explicit ZipReader(const QString& path) : _path(path) {
    int code = 0;
    _zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!_zip) throw _error(zipReason(code));
  }
  ~ZipReader() {
    if (_zip) zip_discard(_zip);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Names of the entries that are files, backslashes read as forward slashes, with
  // their indexes, in the archive's order.
  QList<std::pair<zip_uint64_t, QString>> files() const {
    QList<std::pair<zip_uint64_t, QString>> out;
    const zip_int64_t count = zip_get_num_entries(_zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(_zip, static_cast<zip_uint64_t>(i), 0);
      if (!raw) continue;
      QString name = QString::fromUtf8(raw);
      name.replace(u'\\', u'/');
      if (name.endsWith(u'/')) continue;
      out.append({static_cast<zip_uint64_t>(i), name});
    }
    return out;
  }

  QByteArray read(zip_uint64_t index, const QString& name) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(_zip, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
        stat.size > static_cast<zip_uint64_t>(BambuSliceInfo::maxEntryBytes)) {
      throw _tooLarge(name);
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(_zip, index, 0),
                                                            &zip_fclose);
    if (!file) throw _error(QString::fromUtf8(zip_strerror(_zip)));
    QByteArray data;
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
      if (got < 0) throw _error(QString::fromUtf8(zip_file_strerror(file.get())));
      if (got == 0) break;
      // The stored size may lie; what counts is what inflates.
      if (data.size() + got > BambuSliceInfo::maxEntryBytes) throw _tooLarge(name);
      data.append(buffer, static_cast<qsizetype>(got));
    }
    return data;
  }

 private:
  BridgeException _error(const QString& reason) const {
    return BridgeException(
        QStringLiteral("Cannot read the 3MF file %1: %2").arg(QFileInfo(_path).fileName(), reason));
  }
  BridgeException _tooLarge(const QString& name) const {
    return _error(QStringLiteral("entry %1 is larger than %2 MiB")
                      .arg(name)
                      .arg(BambuSliceInfo::maxEntryBytes / (1024 * 1024)));
  }

  QString _path;
  zip_t* _zip = nullptr;
};

// Value of one attribute in an element's attribute text: group 1 of
// `(?:^|\s)name="([^"]*)"`.
QRegularExpression attributePattern(const char* name) {
  return QRegularExpression(QStringLiteral("(?:^|\\s)") + QString::fromLatin1(name) +
                            QStringLiteral("=\"([^\"]*)\""));
}

std::optional<int> intAttribute(const QString& attributes, const QRegularExpression& pattern) {
  const auto m = pattern.match(attributes);
  if (!m.hasMatch()) return std::nullopt;
  return toInt(m.capturedView(1));
}

}  // namespace

int BambuSliceInfo::readPlateId(const QString& path) {
  const auto xml = _readSliceInfoXml(path);
  if (xml && !xml->isEmpty()) {
    static const QRegularExpression plateTag(QStringLiteral("<plate\\b([^>]*)>"));
    const auto tag = plateTag.match(*xml);
    const QString attributes = tag.hasMatch() ? tag.captured(1) : QString();
    std::optional<QList<int>> plates;  // read only when a plate attribute is found
    // Not anchored to a word start, so "id" can also hit the end of another name.
    static const QRegularExpression plateAttributes[] = {
        QRegularExpression(QStringLiteral("index_id=\"(\\d+)\"")),
        QRegularExpression(QStringLiteral("plater_id=\"(\\d+)\"")),
        QRegularExpression(QStringLiteral("plate_id=\"(\\d+)\"")),
        QRegularExpression(QStringLiteral("id=\"(\\d+)\""))};
    for (const QRegularExpression& pattern : plateAttributes) {
      const auto m = pattern.match(attributes);
      if (!m.hasMatch()) continue;
      const auto v = toInt(m.capturedView(1));
      if (!v) continue;
      if (!plates) plates = _plateIdsFromArchive(path);
      // Some slicers count plates from 0 in the description and from 1 in the entries.
      if (plates->contains(*v)) return *v;
      if (*v < std::numeric_limits<int>::max() && plates->contains(*v + 1)) return *v + 1;
      if (*v > 0) return *v;
    }
    static const QRegularExpression indexMeta(
        QStringLiteral("<metadata\\b[^>]*key=\"index\"[^>]*value=\"(\\d+)\""));
    if (const auto m = indexMeta.match(*xml); m.hasMatch()) {
      if (const auto v = toInt(m.capturedView(1)); v && *v > 0) return *v;
    }
  }
  const QList<int> plates = _plateIdsFromArchive(path);
  return plates.isEmpty() ? 1 : plates.front();
}

QList<int> BambuSliceInfo::readFilamentIds(const QString& path) {
  QList<int> ids;
  const auto xml = _readSliceInfoXml(path);
  if (!xml || xml->isEmpty()) return ids;
  const auto plate = _firstPlateSection(*xml);
  if (!plate) return ids;
  static const QRegularExpression filament(QStringLiteral("<filament\\b[^>]*\\bid=\"(\\d+)\""));
  for (auto it = filament.globalMatch(*plate); it.hasNext();) {
    const auto id = toInt(it.next().capturedView(1));
    if (id && *id >= 1 && *id <= 16 && !ids.contains(*id)) ids.append(*id);
  }
  return ids;
}

std::optional<BambuSlotExtruders> BambuSliceInfo::readSlotExtruders(const QString& path) {
  try {
    return _slotExtruders(path);
  } catch (...) {
    return std::nullopt;
  }
}

QList<int> BambuSliceInfo::readNozzleExtruderIds(const QString& path) {
  const auto extruders = readSlotExtruders(path);
  if (!extruders) return {};
  QList<int> ids;
  for (const int e : extruders->bySlot) {
    if (e >= 0 && !ids.contains(e)) ids.append(e);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<int> BambuSliceInfo::readSingleNozzleExtruder(const QString& path) {
  const QList<int> ids = readNozzleExtruderIds(path);
  if (ids.size() != 1) return std::nullopt;
  return ids.front();
}

std::optional<BambuSlotExtruders> BambuSliceInfo::_slotExtruders(const QString& path) {
  const auto settings = _readProjectSettings(path);
  const auto physical =
      settings ? _intList(jobvalue::present(*settings, "physical_extruder_map")) : std::nullopt;
  if (!physical || physical->size() < 2) return std::nullopt;
  auto physicalOf = [&](int logical) -> std::optional<int> {
    if (logical < 0 || logical >= physical->size()) return std::nullopt;
    return physical->at(logical);
  };

  const auto xml = _readSliceInfoXml(path);
  const auto plate = xml ? _firstPlateSection(*xml) : std::nullopt;

  // Nozzle id -> logical extruder (from 0). One malformed nozzle voids the whole map.
  QMap<int, int> nozzles;
  QList<int> slotOrder;                  // filament slots in order of first appearance
  QMap<int, std::optional<int>> groups;  // slot -> group id
  if (plate) {
    static const QRegularExpression nozzle(QStringLiteral("<nozzle\\b([^>]*)/?>"));
    static const QRegularExpression idAttribute = attributePattern("id");
    static const QRegularExpression extruderAttribute = attributePattern("extruder_id");
    static const QRegularExpression groupAttribute = attributePattern("group_id");
    for (auto it = nozzle.globalMatch(*plate); it.hasNext();) {
      const QString attributes = it.next().captured(1);
      const auto idValue = intAttribute(attributes, idAttribute);
      const auto extruderValue = intAttribute(attributes, extruderAttribute);
      if (!idValue || !extruderValue || *extruderValue <= 0) {
        nozzles.clear();
        break;
      }
      nozzles.insert(*idValue, *extruderValue - 1);
    }
    static const QRegularExpression filament(QStringLiteral("<filament\\b([^>]*)/?>"));
    for (auto it = filament.globalMatch(*plate); it.hasNext();) {
      const QString attributes = it.next().captured(1);
      const auto slot = intAttribute(attributes, idAttribute);
      if (!slot) continue;
      if (!groups.contains(*slot)) slotOrder.append(*slot);
      groups.insert(*slot, intAttribute(attributes, groupAttribute));
    }
  }

  const QList<int> nozzleExtruders = nozzles.values();
  const bool severalNozzles =
      !nozzles.isEmpty() &&
      QSet<int>(nozzleExtruders.begin(), nozzleExtruders.end()).size() < nozzles.size();

  QList<int> usedExtruders;
  if (const Json* stats = jobvalue::present(*settings, "extruder_nozzle_stats");
      stats && stats->is_array()) {
    for (size_t i = 0; i < stats->size(); ++i) {
      const Json& element = (*stats)[i];
      const QString text =
          element.is_string() ? json::qstr(element.get<std::string>()) : jobvalue::text(element);
      for (const QString& part : text.split(u'|')) {
        const qsizetype hash = part.indexOf(u'#');
        if (hash < 0) continue;
        const QString count = part.mid(hash + 1);
        if (!count.isEmpty() && count != u"0") {
          usedExtruders.append(static_cast<int>(i));
          break;
        }
      }
    }
  }

  QSet<int> groupIds;
  for (const auto& group : groups) {
    if (group) groupIds.insert(*group);
  }

  QMap<int, int> assignment;
  if (usedExtruders.size() == 1 && groupIds.size() <= 1) {
    const auto p = physicalOf(usedExtruders.front());
    if (!p) return std::nullopt;
    for (const int slot : slotOrder) assignment.insert(slot, *p);
    return _dense(assignment, severalNozzles);
  }

  bool ungrouped = false;
  for (const int slot : slotOrder) {
    const std::optional<int> group = groups.value(slot);
    if (!group) {
      ungrouped = true;
      continue;
    }
    std::optional<int> logical = group;
    if (!nozzles.isEmpty())
      logical = nozzles.contains(*group) ? std::optional(nozzles.value(*group)) : std::nullopt;
    const auto p = logical ? physicalOf(*logical) : std::nullopt;
    if (!p) return std::nullopt;
    assignment.insert(slot, *p);
  }
  if (!assignment.isEmpty()) {
    if (ungrouped) return std::nullopt;
    return _dense(assignment, severalNozzles);
  }
  // No filament names its extruder: the project's own slot-to-extruder list decides.
  const auto filamentNozzles = _intList(jobvalue::present(*settings, "filament_nozzle_map"));
  if (!filamentNozzles) return std::nullopt;
  for (qsizetype j = 0; j < filamentNozzles->size(); ++j) {
    if (const auto p = physicalOf(filamentNozzles->at(j)))
      assignment.insert(static_cast<int>(j + 1), *p);
  }
  return _dense(assignment, severalNozzles);
}

std::optional<QString> BambuSliceInfo::_readArchiveText(const QString& path,
                                                        const QStringList& names) {
  if (!QFileInfo::exists(path)) return std::nullopt;
  const ZipReader zip(path);
  const auto files = zip.files();
  for (const QString& wanted : names) {
    for (const auto& [index, name] : files) {
      if (name == wanted) return QString::fromUtf8(zip.read(index, name));
    }
  }
  return std::nullopt;
}

std::optional<QString> BambuSliceInfo::_readSliceInfoXml(const QString& path) {
  return _readArchiveText(path, {QStringLiteral("Metadata/slice_info.config"),
                                 QStringLiteral("metadata/slice_info.config")});
}

std::optional<Json> BambuSliceInfo::_readProjectSettings(const QString& path) {
  const auto text = _readArchiveText(path, {QStringLiteral("Metadata/project_settings.config"),
                                            QStringLiteral("metadata/project_settings.config")});
  if (!text) return std::nullopt;
  const std::optional<Json> parsed = json::tryParse(text->toUtf8(), QStringLiteral("3MF project settings"));
  if (!parsed) throw BridgeException(QStringLiteral("The 3MF project settings are not valid JSON"));
  if (!parsed->is_object()) return std::nullopt;
  // Only the keys read here are kept: a project holds hundreds of settings.
  Json kept = Json::object();
  for (const char* key : {"physical_extruder_map", "extruder_nozzle_stats", "filament_nozzle_map"}) {
    if (const auto it = parsed->find(key); it != parsed->end()) kept[key] = *it;
  }
  return kept;
}

std::optional<QString> BambuSliceInfo::_firstPlateSection(const QString& xml) {
  static const QRegularExpression section(QStringLiteral("<plate\\b[^>]*>([\\s\\S]*?)</plate>"));
  const auto m = section.match(xml);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

std::optional<QList<int>> BambuSliceInfo::_intList(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  QList<int> out;
  for (const Json& element : *value) {
    const QString text =
        element.is_string() ? json::qstr(element.get<std::string>()) : jobvalue::text(element);
    const auto number = toInt(text);
    if (!number) return std::nullopt;
    out.append(*number);
  }
  return out;
}

std::optional<BambuSlotExtruders> BambuSliceInfo::_dense(const QMap<int, int>& assignment,
                                                         bool severalNozzles) {
  if (assignment.isEmpty()) return std::nullopt;
  const int highest = assignment.lastKey();
  if (highest < 1 || highest > 32) return std::nullopt;
  BambuSlotExtruders result;
  for (int slot = 1; slot <= highest; ++slot) result.bySlot.append(assignment.value(slot, -1));
  result.severalNozzles = severalNozzles;
  return result;
}

QList<int> BambuSliceInfo::_plateIdsFromArchive(const QString& path) {
  try {
    if (!QFileInfo::exists(path)) return {};
    static const QRegularExpression plateEntry(QStringLiteral("Metadata/plate_(\\d+)\\.gcode$"),
                                               QRegularExpression::CaseInsensitiveOption);
    QList<int> ids;
    for (const auto& [index, name] : ZipReader(path).files()) {
      const auto m = plateEntry.match(name);
      if (!m.hasMatch()) continue;
      if (const auto id = toInt(m.capturedView(1)); id && !ids.contains(*id)) ids.append(*id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  } catch (...) {
    return {};
  }
}
