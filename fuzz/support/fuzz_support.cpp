#include "support/fuzz_support.h"

#include <QCoreApplication>
#include <vector>

#include "core/logger.h"
#include "halcy/halcy_status_maps.h"
#include "printers/cloud_status_figures.h"

namespace fuzz {

void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // The log stays in memory (its ring is still exercised) but is not printed.
  AppLogger::instance().setEchoToStdout(false);
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

void drain() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool isCloudStatusCode(int code) {
  for (const int known : {0, 2, 3, 4, 6, 10, 12, 15}) {
    if (code == known) return true;
  }
  return false;
}

void requireBounded(const Json& built, size_t inputSize, int maxDepth) {
  std::vector<std::pair<const Json*, int>> pending{{&built, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    require(depth <= maxDepth);
    for (const Json& item : *node) pending.emplace_back(&item, depth + 1);
  }
  // Escapes write one character of the input as up to six.
  require(json::bytes(built).size() <= 16384 + 16 * static_cast<qsizetype>(inputSize));
}

}  // namespace fuzz

namespace fuzz {

void requireCloudFigures(const CloudStatusFigures& status, const CloudStatusFigures& update, size_t inputSize) {
  for (const CloudStatusFigures* figures : {&status, &update}) {
    for (const std::optional<double>& t : {figures->nozzle, figures->nozzleTarget, figures->bed, figures->bedTarget,
                                           figures->chamber, figures->chamberTarget}) {
      require(!t || (*t >= bounded::lowestCelsius && *t <= bounded::highestCelsius));
    }
    require(!figures->percent || (*figures->percent >= 0 && *figures->percent <= bounded::highestPercent));
    for (const std::optional<qint64>& s : {figures->printSeconds, figures->remainingSeconds}) {
      require(!s || (*s >= 0 && *s <= bounded::longestSeconds));
    }
  }
  requireBounded(HalcyStatusMaps::status(QStringLiteral("HC1"), status), inputSize);
  requireBounded(HalcyStatusMaps::statusUpdate(QStringLiteral("HC1"), update), inputSize);
}

}  // namespace fuzz
