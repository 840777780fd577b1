#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "core/models.h"

class BridgeManagerApi;
class PrinterTable;
class QFrame;
class QPushButton;
class QScrollArea;

// The page's rules apart from its widgets.
namespace printers_page {

// The red box shows while the e-mail or the PIN is missing (as stored, not trimmed).
bool showsMissingCredentials(const Credentials& credentials);
// Names the cloud web site's domain.
QString missingCredentialsText(const QString& webDomain);

inline const QString emptyTitle = QStringLiteral("No printers configured yet.");
inline const QString emptyHint = QStringLiteral("Discover Bambu, Prusa, and Elegoo devices on your network.");

}  // namespace printers_page

// The page the window starts on: the Add Printer button, the local-network banner, the
// printer table (or, with no printers, an invitation to add one) and, while the cloud
// account is missing, a box that leads to the Credentials page. It follows the
// manager's notifications and keeps no state of its own.
class PrintersPage : public QWidget {
  Q_OBJECT
 public:
  // `onAddPrinter` is the window's add-printer action; `onOpenCredentials` switches to
  // the Credentials page.
  PrintersPage(BridgeManagerApi& manager, std::function<void()> onOpenCredentials,
               std::function<void()> onAddPrinter, QWidget* parent = nullptr);

  void refresh();

  // The table, once a printer was configured; null before.
  PrinterTable* table() const { return _table; }
  QScrollArea* tableArea() const { return _tableArea; }
  QWidget* emptyState() const { return _empty; }
  QFrame* missingCredentialsBox() const { return _missing; }

 private:
  QPushButton* _addPrinterButton(const QString& objectName, bool withShortcut);
  QWidget* _buildEmptyState();
  QFrame* _buildMissingCredentials();

  QPointer<BridgeManagerApi> _manager;
  std::function<void()> _onOpenCredentials;
  std::function<void()> _onAddPrinter;
  QScrollArea* _tableArea = nullptr;
  PrinterTable* _table = nullptr;
  QWidget* _empty = nullptr;
  QFrame* _missing = nullptr;
};
