// The Snapmaker U1 readers: the tools in a status answer, and the start command built
// from a job file's metadata (which the printer reports). The input is an object with
// "status", "metadata" and "file" (the job file's name).
#include <QRegularExpression>

#include "printers/moonraker/snapmaker/snapmaker_u1.h"
#include "support/fuzz_support.h"

namespace {

// One G-code command of parameters KEY="value", every quote and backslash inside a
// value escaped: a value can end no earlier than its closing quote, so nothing from
// the metadata can add a parameter or a command of its own.
bool wellFormed(const QString& script) {
  static const QRegularExpression parameter(QStringLiteral("\\G ([A-Z_]+)=\""));
  const QString command = QStringLiteral("SDCARD_PRINT_FILE_WITH_PARAMETERS");
  if (!script.startsWith(command) || script.contains(u'\n') || script.contains(u'\r')) return false;
  qsizetype i = command.size();
  while (i < script.size()) {
    const QRegularExpressionMatch m = parameter.match(script, i);
    if (!m.hasMatch()) return false;
    i = m.capturedEnd();
    while (i < script.size() && script[i] != u'"') i += script[i] == u'\\' ? 2 : 1;
    if (i >= script.size()) return false;
    ++i;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const std::optional<Json> input = json::tryParse(fuzz::bytes(data, size));
  if (!input || !input->is_object()) return 0;
  const Json status = input->value("status", Json());
  if (const auto tools = SnapmakerU1::toolsFromStatus(status)) {
    for (qsizetype i = 0; i < tools->size(); ++i) {
      const FilamentSlot& tool = (*tools)[i];
      fuzz::require(tool.trayId() == i);
      if (tool.color()) fuzz::require(tool.color()->size() == 7 && tool.color()->startsWith(u'#'));
    }
  }
  const Json file = input->value("file", Json());
  const QString name = file.is_string() ? json::qstr(file.get<std::string>()) : QStringLiteral("cube.gcode");
  const Json metadata = input->value("metadata", Json());
  for (const auto& map : {QMap<int, int>(), QMap<int, int>{{0, 2}, {1, 0}}}) {
    const QString script = SnapmakerU1::startScript(name, metadata, map);
    fuzz::require(wellFormed(script));
    fuzz::require(script.size() <= 4096 + 16 * qsizetype(size));
  }
  return 0;
}
