#pragma once

#include <QList>
#include <QString>

#include "core/clock.h"
#include "core/json.h"
#include "printers/cloud_status_figures.h"

// Writes the cloud's "status" and "statusUpdate" maps from a printer's figures, for the
// serial the printer is known by. The key order, the number types and the texts are
// the ones the cloud has always received; where families differ, their figures' style
// says how.
class HalcyStatusMaps {
 public:
  static Json status(const QString& serial, const CloudStatusFigures& figures);
  static Json statusUpdate(const QString& serial, const CloudStatusFigures& figures);

  // The "statusUpdate" detail: "printer:<percent>%" while printing with a percent that
  // rounds above 0 (or always, as the style says), else the status word in lower case.
  static QString updateDetail(const CloudStatusFigures& figures);
  // The cloud's AMS list of the units.
  static Json amsList(const QList<CloudAmsUnit>& units);
  // UTC, milliseconds (microseconds when there are any, unless `millisecondsOnly`),
  // final "Z".
  static QString isoUtc(Clock::TimePoint time, bool millisecondsOnly = false);
};
