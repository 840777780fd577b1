#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/app_context.h"

class AppShell;
class CloudStatusPill;
class QVBoxLayout;
class ResourceBanner;
class SidebarNav;

// How the shell builds its pages and opens the add-printer wizard. Each page is built
// afresh whenever it is selected and deleted when another page is.
struct ShellPages {
  std::function<QWidget*(AppShell& shell)> credentials;
  std::function<QWidget*(AppShell& shell)> printers;
  std::function<QWidget*(AppShell& shell)> tools;
  std::function<QWidget*(AppShell& shell)> about;
  std::function<void(AppShell& shell)> openAddPrinterWizard;

  // The application's pages.
  static ShellPages standard();
};

// The one screen of the application: a top bar with the logo, the version and the
// cloud status pill; the resource banner; the sidebar beside the selected page. It owns
// the page selection, Ctrl+N and the add-printer action the pages share.
class AppShell : public QWidget {
  Q_OBJECT
 public:
  // `context.manager` must be set.
  explicit AppShell(const AppContext& context, ShellPages pages = ShellPages::standard(),
                    QWidget* parent = nullptr);

  const AppContext& context() const { return _context; }
  int index() const { return _index; }
  // The page shown now.
  QWidget* page() const { return _page; }

  // Shows the page of `index`. The selected page stays as it is when selected again;
  // any other page is built afresh, and the one it replaces is deleted.
  void select(int index);

  // Switches to the printers page, then opens the add-printer wizard when an e-mail
  // and a PIN are stored, else explains that they are needed first.
  void openAddPrinter();
  // The add-printer shortcut as this platform writes it ("Ctrl+N").
  static QString addPrinterShortcutText();

  CloudStatusPill* pill() const { return _pill; }
  SidebarNav* sidebar() const { return _sidebar; }
  ResourceBanner* resourceBanner() const { return _banner; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* _buildTopBar();
  QWidget* _buildPage(int index);
  void _refresh();
  void _openLoginRequired();

  AppContext _context;
  ShellPages _pages;
  int _index;
  QPointer<QWidget> _page;
  QVBoxLayout* _pageArea = nullptr;
  CloudStatusPill* _pill = nullptr;
  SidebarNav* _sidebar = nullptr;
  ResourceBanner* _banner = nullptr;
  bool _focusedOnce = false;
};
