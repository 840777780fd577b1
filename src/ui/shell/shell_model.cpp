#include "ui/shell/shell_model.h"

#include "services/bridge_manager_api.h"
#include "ui/theme.h"

namespace shell {

const QList<SidebarEntry>& sidebarEntries() {
  static const QList<SidebarEntry> entries = {
      {credentialsIndex, QStringLiteral("Credentials")},
      {printersIndex, QStringLiteral("Printers")},
      {toolsIndex, QStringLiteral("Tools")},
      {aboutIndex, QStringLiteral("About / FAQ")},
  };
  return entries;
}

Page pageFor(int index) {
  switch (index) {
    case credentialsIndex:
      return Page::credentials;
    case toolsIndex:
      return Page::tools;
    case aboutIndex:
      return Page::about;
    default:
      return Page::printers;
  }
}

std::optional<ResourceBanner> resourceBanner(FdPressure pressure, std::optional<qint64> open,
                                             std::optional<qint64> limit) {
  QString text;
  QColor color;
  if (pressure == FdPressure::critical) {
    color = ThemeColors::red;
    text = QStringLiteral(
        "Ventrix Bridge is almost out of system resources and is restarting its printer connections to recover.");
  } else if (pressure == FdPressure::warning) {
    color = ThemeColors::amber;
    text = QStringLiteral(
        "Ventrix Bridge is running low on system resources. It will restart its printer connections automatically "
        "if this gets worse.");
  } else {
    return std::nullopt;
  }
  const auto count = [](std::optional<qint64> value) {
    return value ? QString::number(*value) : QStringLiteral("null");
  };
  text += QStringLiteral(" (%1 of %2 open files)").arg(count(open), count(limit));
  return ResourceBanner{pressure, color, text};
}

CloudPill cloudPill(const BridgeManagerApi& manager) {
  return CloudPill{manager.cloudConnected(), manager.cloudStatusSummary()};
}

AddPrinterStep addPrinterStep(const Credentials& credentials) {
  return !credentials.email.isEmpty() && !credentials.pin.isEmpty() ? AddPrinterStep::wizard
                                                                    : AddPrinterStep::loginRequired;
}

QString loginRequiredText(const QString& webDomain) {
  return QStringLiteral(
             "Enter your Halcy Cloud account email and PIN under Credentials before adding a printer. That account "
             "is used to register the printer on ") +
         webDomain + QStringLiteral(".");
}

}  // namespace shell
