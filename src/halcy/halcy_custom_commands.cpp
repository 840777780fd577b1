#include "halcy/halcy_custom_commands.h"

#include "printers/printer_adapter.h"

Json HalcyCustomCommands::buildList(const QString& serial, const PrinterAdapter& adapter) {
  Json list = adapter.customCommandList();
  Json payload = Json::object();
  payload["serialNumber"] = json::str(serial);
  payload["commandList"] = list.is_array() ? std::move(list) : Json::array();
  return payload;
}
