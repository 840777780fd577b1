// Moonraker answers: the first line is the HTTP status, the rest the body. The body
// is unwrapped as every Moonraker request unwraps it; a status query's "status" is read
// as the polling client reads it (snapshot, QIDI Box, Snapmaker U1 tools) and mapped to
// the cloud's status maps.
#include "core/clock.h"
#include "printers/moonraker/moonraker_client.h"
#include "printers/moonraker/moonraker_info.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "printers/moonraker/qidi/qidi_box.h"
#include "printers/moonraker/snapmaker/snapmaker_u1.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  static ManualClock clock;
  const QByteArray input = fuzz::bytes(data, size);
  const qsizetype lineEnd = input.indexOf('\n');
  bool ok = false;
  const int status = (lineEnd < 0 ? input : input.left(lineEnd)).trimmed().toInt(&ok);
  if (!ok) return 0;
  std::optional<Json> result;
  try {
    result = MoonrakerHttp::unwrapBody(status, lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1));
  } catch (const MoonrakerUnauthorized&) {
    fuzz::require(status == 401 || status == 403);
    return 0;
  } catch (const MoonrakerHttpError&) {
    fuzz::require(status < 200 || status > 299);
    return 0;
  }
  if (!result || !result->is_object()) return 0;
  const auto it = result->find("status");
  if (it == result->end() || !it->is_object()) return 0;
  const Json& reported = *it;

  QStringList objects;
  for (auto member = reported.begin(); member != reported.end(); ++member) objects << json::qstr(member.key());
  const std::optional<QString> chamber = MoonrakerClient::chamberObjectFrom(objects);
  const MoonrakerSnapshot snapshot = MoonrakerSnapshot::fromStatus(reported, chamber, 3600);
  const MoonrakerStatusMapper mapper(clock);
  fuzz::require(fuzz::isCloudStatusCode(MoonrakerStatusMapper::statusCode(snapshot)));
  (void)mapper.toRuntime(snapshot, false, true, clock.nowDateTime());
  fuzz::requireCloudFigures(mapper.figures(snapshot, QStringLiteral("7")), mapper.figures(snapshot, std::nullopt), size);

  // A Box has at most 64 units of four slots; U1 tools come one per reported head.
  if (const std::optional<QidiBox> box = QidiBox::fromStatus(reported, std::nullopt)) {
    fuzz::require(!box->filamentSlots.isEmpty() && box->filamentSlots.size() <= 64 * 4);
  }
  if (const auto tools = SnapmakerU1::toolsFromStatus(reported)) fuzz::require(tools->size() <= qsizetype(size));
  return 0;
}
