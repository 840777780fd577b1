#include "printers/printer_errors.h"

QString mqttReturnCodeName(std::optional<int> code) {
  if (!code) return QStringLiteral("noneSpecified");
  switch (*code) {
    case 0: return QStringLiteral("connectionAccepted");
    case 1: return QStringLiteral("unacceptedProtocolVersion");
    case 2: return QStringLiteral("identifierRejected");
    case 3: return QStringLiteral("brokerUnavailable");
    case 4: return QStringLiteral("badUsernameOrPassword");
    case 5: return QStringLiteral("notAuthorized");
    default: return QStringLiteral("code %1").arg(*code);
  }
}

BambuAccessCodeRejected::BambuAccessCodeRejected(std::optional<int> returnCode)
    : AccessCodeRejected(QStringLiteral("Printer rejected the access code (MQTT ") +
                      mqttReturnCodeName(returnCode) + QStringLiteral(")")),
      _returnCode(returnCode) {}

ElegooCc2AccessCodeRejected::ElegooCc2AccessCodeRejected(std::optional<int> returnCode)
    : AccessCodeRejected(QStringLiteral("Printer rejected the access code (MQTT ") +
                      mqttReturnCodeName(returnCode) + QStringLiteral(")")),
      _returnCode(returnCode) {}

PrinterFamilyUnavailable::PrinterFamilyUnavailable(const QString& family)
    : StateError(QStringLiteral("%1 printers are not supported by this version of the bridge").arg(family)) {}
