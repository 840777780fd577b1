#pragma once

#include <QString>

#include "core/json.h"

class PrinterAdapter;

// The "customCommandList" announcement: the commands the printer's family offers in
// the cloud's UI.
class HalcyCustomCommands {
 public:
  // {"serialNumber": serial, "commandList": [{"label", "command", "helpText"}, ...]}
  static Json buildList(const QString& serial, const PrinterAdapter& adapter);
};
