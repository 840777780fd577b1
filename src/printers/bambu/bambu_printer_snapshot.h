#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

// Text form of a report value: texts as they are, numbers in decimal, flags as
// true/false; none for null or a missing value.
std::optional<QString> bambuValueText(const Json& value);

// A report payload as JSON; none when it is no JSON. A payload that is no valid UTF-8
// is read one character per byte, as the printer means it, rather than lost. `source`
// names the sender in the line about a refused payload ("Bambu" when not given); it is
// asked only for that line.
std::optional<Json> bambuParseReport(const QByteArray& payload, const std::function<QString()>& source = {});

// A report value as a finite number: a number, or a number in its text.
std::optional<double> bambuReportReal(const Json& value);
// A report value as a whole number: integers that fit 64 bits, decimals rounded
// (halves away from zero), decimal or 0x-hex texts.
std::optional<qint64> bambuReportInt(const Json& value);

// One merged state of a Bambu printer, built from its MQTT reports.
struct BambuPrinterSnapshot {
  QString gcodeState;
  std::optional<double> nozzleTemp;
  std::optional<double> nozzleTargetTemp;
  std::optional<double> bedTemp;
  std::optional<double> bedTargetTemp;
  std::optional<double> chamberTemp;
  std::optional<double> chamberTargetTemp;
  bool hasChamber = false;
  std::optional<double> percent;
  std::optional<qint64> remainingMinutes;
  std::optional<qint64> printTime;
  std::optional<qint64> gcodeStartTime;
  std::optional<qint64> filamentUsed;
  std::optional<QString> subtaskName;
  std::optional<QString> subtaskId;
  std::optional<QString> taskId;
  std::optional<qint64> printError;
  std::optional<qint64> hmsCount;
  bool doorOpen = false;
  // Whether the report carried "home_flag": only such a report says where the door is.
  bool doorReported = false;
  std::vector<Json> trays;
  std::optional<Json> amsRoot;

  // Stands in before the first report.
  static BambuPrinterSnapshot defaults();
  // What one report says (fields it does not carry stay none); none when it carries
  // no printer state. A "print" that is no object throws StateError.
  static std::optional<BambuPrinterSnapshot> fromReport(const Json& report, const Clock& clock = Clock::system());

  // This (older, merged) state updated by what `newer` carries.
  BambuPrinterSnapshot merge(const BambuPrinterSnapshot& newer) const&;
  // The same, taking the parts of both instead of copying them.
  BambuPrinterSnapshot merge(BambuPrinterSnapshot&& newer) &&;
};

// Nozzle-rack positions of rack printers.
struct BambuRackState {
  std::optional<qint64> srcId;
  std::optional<qint64> tarId;

  std::optional<qint64> liveNozzleId() const;
  // True when a position changed.
  bool update(const Json& report);
};
