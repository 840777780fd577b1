#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

#include "platform/fd_limits.h"
#include "ui/app_context.h"

class BridgeLanServer;
class PrinterFamilies;
class QMainWindow;
class QTextEdit;
class SecretStore;

// Brings the bridge from nothing to a running window and runs the event loop.
// Returns the process exit code. Command-line arguments are not read.
int runBridgeApplication(int argc, char** argv);

// The application object. An exception that escapes an event handler ends here
// instead of unwinding through Qt (which would end the process).
class BridgeApplication : public QApplication {
  Q_OBJECT
 public:
  // What happens with an exception thrown while a view handled an event (building,
  // laying out, painting, input).
  using UiErrorHandler = std::function<void(const std::exception_ptr&)>;

  BridgeApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // Runs one delivery to `receiver`. A failure of a view goes to the UI error handler,
  // any other to the handler for uncaught errors of detached work; the event then
  // counts as not handled.
  static bool deliverGuarded(QObject* receiver, const std::function<bool()>& deliver);

  // Installs `handler` and returns the one it replaces. Until start-up installs its
  // own, the toolkit's report is in place.
  static UiErrorHandler setUiErrorHandler(UiErrorHandler handler);

  // The toolkit's own handling: Qt's warning channel.
  static void reportToToolkit(const std::exception_ptr& error);
};

// The normal application's root view: the dark theme around the window shell.
class HalcyBridgeApp : public QWidget {
  Q_OBJECT
 public:
  explicit HalcyBridgeApp(AppContext context, QWidget* parent = nullptr);

  const AppContext& context() const { return _context; }
  QWidget* home() const { return _home; }

 private:
  AppContext _context;
  QWidget* _home = nullptr;
};

// Shown instead of the application when start-up fails: what went wrong, as text the
// user can select and copy. It offers no action.
class StartupErrorApp : public QWidget {
  Q_OBJECT
 public:
  StartupErrorApp(QString error, QString stackTrace, QWidget* parent = nullptr);

  const QString& error() const { return _error; }
  const QString& stackTrace() const { return _stackTrace; }
  QTextEdit* textView() const { return _view; }

  static const QString headline;
  static const QString supportLine;

 private:
  QString _error;
  QString _stackTrace;
  QTextEdit* _view = nullptr;
};

namespace startup {

// The manager side of the application, as start-up hands it to the views.
struct ManagerSide {
  BridgeManagerApi* manager = nullptr;
  FdWatchdog* fdWatchdog = nullptr;
};

// The parts of start-up that belong to other components. Unset members fall back to
// running without them (no agent, no manager) and to showing the window directly.
struct StartupHooks {
  // Creates the desktop agent for the main window.
  std::function<DesktopAgent*(QMainWindow* window)> createDesktopAgent;
  // Runs the agent's initialisation (window options, tray icon, launch at login).
  std::function<QCoro::Task<>(DesktopAgent* agent)> initializeDesktopAgent;
  // Creates the credential store and the bridge manager and waits for its initialisation.
  std::function<QCoro::Task<ManagerSide>()> startManager;
  // Shows and focuses the window once the chosen view is in it.
  std::function<QCoro::Task<>(DesktopAgent* agent, QMainWindow* window)> showWindow;
};

// Creates the credential store over `secrets` (its data directory inside
// `baseDirectory`, the platform's per-user data location when empty) and the bridge
// manager over it, and waits for the manager's initialisation. Both live for the rest
// of the run, also when initialisation fails. `createLanServer` gives the manager its
// LAN HTTP server; without it the bridge serves no camera streams. `families` are the
// printer families over the LAN; without them the manager finds no printer and adds
// none (tests reach no network that way).
QCoro::Task<ManagerSide> startBridgeManager(std::shared_ptr<SecretStore> secrets, QString baseDirectory = {},
                                            std::function<std::unique_ptr<BridgeLanServer>()> createLanServer = {},
                                            std::shared_ptr<const PrinterFamilies> families = nullptr);

// Shows, raises and activates the window.
QCoro::Task<> showWindowDirectly(DesktopAgent* agent, QMainWindow* window);

// Installs the two process-wide handlers that log uncaught errors.
void _logUncaughtErrors();

// Raises the soft open-file limit and logs the outcome.
void _raiseOpenFileLimit(FdLimitOs& os = FdLimitOs::native());

// Start-up from the open-file limit on: reads the version, starts the agent and the
// manager, puts the root view (or the error view) into `window` and shows it once the
// event loop has laid it out.
QCoro::Task<> startBridge(QMainWindow* window, StartupHooks hooks);

}  // namespace startup
