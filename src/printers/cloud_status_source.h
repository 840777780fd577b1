#pragma once

#include <QString>
#include <optional>

#include "core/json.h"
#include "core/models.h"

// What the cloud link reads from a printer: its state, the "status" and
// "statusUpdate" maps it sends, and the family's rules about them. Every printer
// adapter is one; the cloud client holds it without owning it.
//
// The answers have neutral defaults; the comment of each lists what every family
// answers (see PrinterAdapter for the families not in this build yet).
class CloudStatusSource {
 public:
  virtual ~CloudStatusSource() = default;

  virtual PrinterRuntimeState runtimeState() const = 0;
  // The cloud "status" and "statusUpdate" maps, for the serial the printer is known by
  // (cloud serial, else LAN serial) and the current job id.
  virtual Json buildHalcyStatus(const QString& serial, const std::optional<QString>& jobId) = 0;
  virtual Json buildHalcyStatusUpdate(const QString& serial, const std::optional<QString>& jobId) = 0;

  // Whether the cloud status sends wait for the LAN link: while it is down, nothing
  // is sent.
  //   elegoo (cc1, cc2, moonraker), qidi, snapmaker, prusa: yes; bambu: no.
  virtual bool cloudStatusWaitsForLan() const { return false; }

  // Whether the "statusUpdate" map with status `code` reads as idle once the operator
  // cleared the plate (the "status" map always does for 15 and 12).
  //   bambu: 15 and 12; prusa: 15; elegoo, qidi, snapmaker: none.
  virtual bool masksClearedPlateUpdateCode(int code) const {
    (void)code;
    return false;
  }

  // Whether a cloud print first switches the printer's timelapse on.
  //   bambu: yes; others: no.
  virtual bool enablesTimelapseForCloudPrint() const { return false; }

  // Identifies the finished (or failed) job on the plate, or none; a plate the
  // operator cleared is remembered under this key across restarts.
  //   bambu: its key; others: none.
  virtual std::optional<QString> finishedJobKey() const { return std::nullopt; }
};
