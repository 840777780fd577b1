// The cloud's "jogPrinter" requests: at most one G-code text is sent, and a request
// can never add lines of its own to it.
#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "core/errors.h"
#include "printers/halcy_jog.h"
#include "support/fuzz_support.h"

namespace {

QCoro::Task<> recordInto(QStringList* sent, QString gcode) {
  sent->append(gcode);
  co_return;
}

QCoro::Task<> jog(Json request, QStringList* sent, bool* refused) {
  try {
    co_await applyHalcyJog([sent](QString gcode) { return recordInto(sent, std::move(gcode)); }, std::move(request));
  } catch (const BridgeException&) {
    *refused = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ensureApp();
  const std::optional<Json> request = json::tryParse(fuzz::bytes(data, size));
  if (!request) return 0;
  QStringList sent;
  bool refused = false;
  auto task = jog(*request, &sent, &refused);
  // The sender never waits, so the request is settled without an event loop turn.
  if (!task.isReady()) __builtin_trap();
  if (sent.size() > 1 || (refused && !sent.isEmpty())) __builtin_trap();
  for (const QString& gcode : sent) {
    const qsizetype lines = gcode.count(QLatin1Char('\n'));
    if (!gcode.endsWith(QLatin1Char('\n')) || (lines != 1 && lines != 3) || gcode.contains(QLatin1Char('\r')))
      __builtin_trap();
  }
  return 0;
}
