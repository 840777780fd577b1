#include "ui/tools/diagnostics_report.h"

#include "core/config.h"
#include "core/json.h"
#include "core/logger.h"
#include "platform/os_info.h"
#include "printers/printer_family.h"
#include "services/bridge_manager_api.h"

namespace DiagnosticsReport {

namespace {

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString isoTime(const QDateTime& time) {
  return AppLogger::formatTime(TimePoint(std::chrono::milliseconds(time.toMSecsSinceEpoch())));
}

}  // namespace

QString build(const BridgeManagerApi& manager, TimePoint now) {
  QString text;
  const auto line = [&text](const QString& content) { text += content + QLatin1Char('\n'); };

  line(QStringLiteral("Ventrix Bridge \u2014 diagnostics"));
  line(QStringLiteral("Generated: ") + AppLogger::formatTime(now));
  line(QStringLiteral("App version: ") + AppConfig::version);
  line(QStringLiteral("Platform: ") + platformText());
  line(QStringLiteral("Cloud status: ") + manager.cloudStatusSummary());
  line(QStringLiteral("LAN MJPEG: ") + manager.lanServerStatus());
  const QString email = manager.credentials().email;
  line(QStringLiteral("Account email: ") + (email.isEmpty() ? QStringLiteral("(none set)") : email) +
       QStringLiteral("  (PIN excluded)"));
  line(QString());

  const QList<PrinterConfig> printers = manager.printers();
  line(QStringLiteral("Printers (%1):").arg(printers.size()));
  for (const PrinterConfig& printer : printers) {
    // The manager answers a fresh offline state for a printer it has not heard from.
    const PrinterRuntimeState state = manager.runtimeFor(printer.id);
    line(QStringLiteral("  \u2022 ") + printer.cloudOrLanSerial() + QStringLiteral("  (") + displayModel(printer) +
         QStringLiteral(")"));
    line(QStringLiteral("      ip=") + printer.ipAddress + QStringLiteral("  registered=") + flag(printer.registered) +
         QStringLiteral("  online=") + flag(state.lanConnected) + QStringLiteral("  cloudOnline=") +
         flag(state.cloudConnected && state.connection == BridgeConnectionState::online));
    QString last = QStringLiteral("      lastOnline=") +
                   (state.lastReportAt ? isoTime(*state.lastReportAt) : QStringLiteral("never"));
    if (state.cloudError) last += QStringLiteral("  error=") + *state.cloudError;
    line(last);
  }
  line(QString());

  line(QStringLiteral("Health snapshot (same as http://<bridge-ip>:%1/diagnostics):").arg(manager.lanServerPort()));
  line(QString::fromUtf8(json::bytes(manager.diagnosticsSnapshot(), 2)));
  return text;
}

QString clipboardText(const QString& report, const QStringList& entries) {
  const QStringList kept = entries.size() > clipboardLogLines ? entries.mid(entries.size() - clipboardLogLines) : entries;
  return report + QStringLiteral("\nRecent log (%1 lines):\n").arg(kept.size()) + kept.join(QLatin1Char('\n')) +
         QLatin1Char('\n');
}

QString archiveName(TimePoint now) {
  QString stamp = AppLogger::formatTime(now).replace(QLatin1Char(':'), QLatin1Char('-'));
  const qsizetype dot = stamp.indexOf(QLatin1Char('.'));
  if (dot >= 0) stamp.truncate(dot);
  return QStringLiteral("ventrix-bridge-logs-") + stamp + QStringLiteral(".zip");
}

}  // namespace DiagnosticsReport
