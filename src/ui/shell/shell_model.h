#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <optional>

#include "core/models.h"

class BridgeManagerApi;

// The window shell's rules, apart from its widgets: which page an index shows, what
// the resource banner and the cloud status pill say, and where the add-printer action
// leads.
namespace shell {

enum class Page { credentials, printers, tools, about };

// The sidebar's entries in index order.
struct SidebarEntry {
  int index;
  QString label;
};
const QList<SidebarEntry>& sidebarEntries();

// The page the shell starts on.
inline constexpr int startIndex = 1;
inline constexpr int credentialsIndex = 0;
inline constexpr int printersIndex = 1;
inline constexpr int toolsIndex = 2;
inline constexpr int aboutIndex = 3;

// The page for any index; one outside the sidebar shows the printers.
Page pageFor(int index);

// The strip under the top bar while the bridge runs short of open files.
struct ResourceBanner {
  FdPressure level;
  QColor color;
  QString text;
};
// None unless the pressure is warning or critical.
std::optional<ResourceBanner> resourceBanner(FdPressure pressure, std::optional<qint64> open,
                                             std::optional<qint64> limit);

struct CloudPill {
  bool connected;
  QString tooltip;
};
CloudPill cloudPill(const BridgeManagerApi& manager);

// What the add-printer action opens after switching to the printers page.
enum class AddPrinterStep { wizard, loginRequired };
// The wizard needs an e-mail and a PIN as stored (not trimmed).
AddPrinterStep addPrinterStep(const Credentials& credentials);

inline const QString loginRequiredTitle = QStringLiteral("Halcy Cloud login required");
// Ends with the cloud web site's domain.
QString loginRequiredText(const QString& webDomain);

}  // namespace shell
