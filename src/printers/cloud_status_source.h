#pragma once

#include <QString>
#include <optional>

#include "core/cloud_status.h"
#include "core/models.h"
#include "printers/cloud_status_figures.h"

// What the cloud link reads from a printer: its state, the figures of the "status" and
// "statusUpdate" maps it sends, and the family's rules about them. Every printer
// adapter is one; the cloud client holds it without owning it.
//
// The answers have neutral defaults; the comment of each lists what every family
// answers (see PrinterAdapter for the families not in this build yet).
class CloudStatusSource {
 public:
  virtual ~CloudStatusSource() = default;

  virtual PrinterRuntimeState runtimeState() const = 0;
  // The figures of the cloud "status" and "statusUpdate" maps for the current job id;
  // the cloud client writes both maps from them.
  virtual CloudStatusFigures cloudStatusFigures(const std::optional<QString>& jobId) const = 0;

  // Whether the cloud status sends wait for the LAN link: while it is down, nothing
  // is sent.
  //   elegoo (cc1, cc2, moonraker), qidi, snapmaker, prusa: yes; bambu: no.
  virtual bool cloudStatusWaitsForLan() const { return false; }

  // Whether the "statusUpdate" map with status `code` reads as idle once the operator
  // cleared the plate (the "status" map always does for 15 and 12).
  //   bambu: 15 and 12; prusa: 15; elegoo, qidi, snapmaker: none.
  virtual bool masksClearedPlateUpdateCode(CloudStatus code) const {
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
