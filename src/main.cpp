#include "main.h"

#include <QKeySequence>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QShortcut>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/logger.h"
#include "halcy/halcy_camera_uploader.h"
#include "halcy/halcy_socket_client.h"
#include "halcy/rsa_key_pair_store.h"
#include "platform/credential_store.h"
#include "platform/keychain_secret_store.h"
#include "platform/desktop_services.h"
#include "platform/freed_memory_return.h"
#include "platform/main_event_dispatcher.h"
#include "platform/single_instance.h"
#include "printers/lan_families.h"
#include "services/bridge_manager.h"
#include "services/desktop_agent.h"
#include "services/lan_server_binding.h"
#include "ui/shell/app_shell.h"
#include "ui/theme.h"

namespace {

const QString kTitle = QStringLiteral("Ventrix Bridge");

BridgeApplication::UiErrorHandler& uiErrorHandlerSlot() {
  static BridgeApplication::UiErrorHandler handler = &BridgeApplication::reportToToolkit;
  return handler;
}

// Both roots share the title, the theme and the one supported locale.
void setUpRoot(QWidget* root) {
  root->setWindowTitle(kTitle);
  root->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) AppTheme::apply(*app);
}

QTextCharFormat charFormat(const QFont& font, const QColor& color) {
  QTextCharFormat format;
  format.setFont(font);
  format.setForeground(color);
  return format;
}

// What start-up creates for the manager side is never freed.
struct RunLifetime {
  std::vector<std::unique_ptr<CredentialStore>> stores;
  std::vector<std::unique_ptr<BridgeManager>> managers;
};

RunLifetime& runLifetime() {
  static RunLifetime* lifetime = new RunLifetime;
  return *lifetime;
}

// A failure of work started after a wait must not escape into the event loop.
QCoro::Task<> ignoringFailure(std::function<QCoro::Task<>()> work) {
  try {
    co_await work();
  } catch (...) {
  }
}

}  // namespace

// --- BridgeApplication -------------------------------------------------------------

BridgeApplication::BridgeApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool BridgeApplication::notify(QObject* receiver, QEvent* event) {
  return deliverGuarded(receiver, [&] { return QApplication::notify(receiver, event); });
}

bool BridgeApplication::deliverGuarded(QObject* receiver, const std::function<bool()>& deliver) {
  // Decided up front: the handler may have deleted the receiver before it threw.
  const bool isView = receiver && (receiver->isWidgetType() || receiver->isWindowType());
  try {
    return deliver();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!isView) {
      reportUncaughtError(error);
      return false;
    }
    try {
      if (const UiErrorHandler handler = uiErrorHandlerSlot()) handler(error);
    } catch (...) {
      // A failing handler must not take the event loop down.
    }
    return false;
  }
}

BridgeApplication::UiErrorHandler BridgeApplication::setUiErrorHandler(UiErrorHandler handler) {
  return std::exchange(uiErrorHandlerSlot(), std::move(handler));
}

void BridgeApplication::reportToToolkit(const std::exception_ptr& error) {
  qWarning().noquote() << QStringLiteral("Exception thrown from an event handler:")
                       << describeException(error);
}

// --- Root views ----------------------------------------------------------------------

HalcyBridgeApp::HalcyBridgeApp(AppContext context, QWidget* parent)
    : QWidget(parent), _context(context) {
  setUpRoot(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Without a manager there is nothing the shell could show.
  if (_context.manager) {
    _home = new AppShell(_context, ShellPages::standard(), this);
  } else {
    _home = new QWidget(this);
  }
  _home->setObjectName(QStringLiteral("home"));
  layout->addWidget(_home);
}

const QString StartupErrorApp::headline = QStringLiteral("Ventrix Bridge could not start");
const QString StartupErrorApp::supportLine =
    QStringLiteral("Please send this message to Ventrix support, then quit and reopen the app.");

StartupErrorApp::StartupErrorApp(QString error, QString stackTrace, QWidget* parent)
    : QWidget(parent), _error(std::move(error)), _stackTrace(std::move(stackTrace)) {
  setUpRoot(this);
  const ThemeData theme = AppTheme::dark();

  // One document, so a single selection can take in every line.
  _view = new QTextEdit(this);
  _view->setObjectName(QStringLiteral("startupErrorText"));
  _view->setReadOnly(true);
  _view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _view->setFrameShape(QFrame::NoFrame);
  _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _view->setStyleSheet(QStringLiteral("QTextEdit { background-color: #121212; border: none; }"));

  QTextDocument* document = _view->document();
  document->setDocumentMargin(24);
  QTextCursor cursor(document);
  QTextBlockFormat headlineBlock;
  headlineBlock.setBottomMargin(12);
  cursor.setBlockFormat(headlineBlock);
  const QTextCharFormat headlineFormat =
      charFormat(theme.headlineSmall.font, theme.headlineSmall.color);
  cursor.setBlockCharFormat(headlineFormat);
  cursor.insertText(headline, headlineFormat);

  QTextBlockFormat bodyBlock;
  bodyBlock.setBottomMargin(16);
  const QTextCharFormat bodyFormat = charFormat(theme.bodyMedium.font, theme.bodyMedium.color);
  cursor.insertBlock(bodyBlock, bodyFormat);
  cursor.insertText(supportLine, bodyFormat);

  const QTextCharFormat monoFormat = charFormat(theme.monospace, theme.bodyMedium.color);
  cursor.insertBlock(QTextBlockFormat(), monoFormat);
  cursor.insertText(_error + QStringLiteral("\n\n") + _stackTrace, monoFormat);
  _view->moveCursor(QTextCursor::Start);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_view);
}

// --- Start-up ------------------------------------------------------------------------

namespace startup {

QCoro::Task<> showWindowDirectly(DesktopAgent* agent, QMainWindow* window) {
  if (agent) {
    agent->show();
    co_return;
  }
  window->show();
  window->raise();
  window->activateWindow();
  co_return;
}

QCoro::Task<ManagerSide> startBridgeManager(std::shared_ptr<SecretStore> secrets, QString baseDirectory,
                                            std::function<std::unique_ptr<BridgeLanServer>()> createLanServer,
                                            std::shared_ptr<const PrinterFamilies> families) {
  RunLifetime& lifetime = runLifetime();
  lifetime.stores.push_back(std::make_unique<CredentialStore>(std::move(secrets), baseDirectory));
  BridgeManager::Seams seams;
  seams.createLanServer = std::move(createLanServer);
  if (families) seams.families = std::move(families);
  // Each cloud connect gets its camera uploader.
  HalcyCloudLinkOptions cloudLink;
  cloudLink.clientSeams.uploaderFactory = halcyCameraUploaderFactory();
  seams.session.cloudClientFactory = halcyCloudClientFactory(cloudLink);
  seams.makeCloudKeysAhead = &RsaKeyPairStore::makeAhead;
  lifetime.managers.push_back(std::make_unique<BridgeManager>(*lifetime.stores.back(), std::move(seams)));
  BridgeManager* manager = lifetime.managers.back().get();
  co_await manager->initialize();
  co_return ManagerSide{manager, &manager->fdWatchdog()};
}

void _logUncaughtErrors() {
  BridgeApplication::UiErrorHandler previous = BridgeApplication::setUiErrorHandler(nullptr);
  BridgeApplication::setUiErrorHandler([previous](const std::exception_ptr& error) {
    appLog().error(QStringLiteral("Uncaught UI error: ") + describeException(error));
    appLog().debug(QStringLiteral("Uncaught UI error stack: ") + stackOf(error));
    if (previous) previous(error);
  });
  // Detached work reports through runDetached, whose default handler logs
  // "Uncaught error" and lets the process go on.
  setUncaughtErrorHandler(nullptr);
}

void _raiseOpenFileLimit(FdLimitOs& os) {
  const std::optional<FdLimits::RaiseResult> raised = FdLimits::raiseSoftLimit(os);
  if (!raised) {
    const std::optional<qint64> current = FdLimits::softLimit(os);
    appLog().warn(QStringLiteral("Could not raise open-file limit (currently %1)")
                      .arg(current ? QString::number(*current) : QStringLiteral("null")));
    return;
  }
  if (raised->before == raised->after) return;
  appLog().info(QStringLiteral("Open-file limit raised from %1 to %2")
                    .arg(raised->before)
                    .arg(raised->after));
}

QCoro::Task<> startBridge(QMainWindow* window, StartupHooks hooks) {
  QPointer<QMainWindow> guard(window);
  _raiseOpenFileLimit();

  try {
    co_await AppConfig::loadVersion();
  } catch (...) {
    appLog().warn(QStringLiteral("Could not read app version: ") +
                  describeException(std::current_exception()));
  }
  appLog().info(QStringLiteral("Ventrix Bridge %1 starting").arg(AppConfig::version));

  // The application runs without whatever the agent failed to set up.
  DesktopAgent* agent = nullptr;
  try {
    if (hooks.createDesktopAgent) agent = hooks.createDesktopAgent(window);
    if (agent && hooks.initializeDesktopAgent) co_await hooks.initializeDesktopAgent(agent);
  } catch (...) {
  }
  ensureAlive(guard);

  QWidget* view = nullptr;
  std::exception_ptr failure;
  try {
    ManagerSide side;
    if (hooks.startManager) side = co_await hooks.startManager();
    ensureAlive(guard);
    view = new HalcyBridgeApp(AppContext{side.manager, side.fdWatchdog, agent});
  } catch (const OwnerGone&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const QString error = describeException(failure);
    const QString stack = stackOf(failure);
    appLog().error(QStringLiteral("Startup failed: ") + error);
    appLog().debug(QStringLiteral("Startup failure stack: ") + stack);
    view = new StartupErrorApp(error, stack);
  }

  window->setCentralWidget(view);
  window->setWindowTitle(view->windowTitle());
  window->ensurePolished();

  // Once the loop has polished and laid the view out, the window appears.
  std::function<QCoro::Task<>(DesktopAgent*, QMainWindow*)> show = hooks.showWindow;
  if (!show) show = &showWindowDirectly;
  QTimer::singleShot(0, window, [show, agent, guard] {
    if (!guard) return;
    ignoringFailure([show, agent, guard]() -> QCoro::Task<> { return show(agent, guard.data()); });
  });
}

}  // namespace startup

int runBridgeApplication(int argc, char** argv) {
  // Qt would take its own options from the arguments; the bridge reads none, so Qt
  // sees only the program name.
  static char fallbackName[] = "ventrix_bridge";
  static int qtArgc = 1;
  static char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
  // One wait over every printer's links: the loop's cost follows what is ready.
  MainEventDispatcher::install();
  BridgeApplication app(qtArgc, qtArgv);
  MainEventDispatcher::attachWindowSystem();
  QCoreApplication::setApplicationName(QStringLiteral("ventrix_bridge"));

  // A second start shows the running bridge's window instead of starting another one.
  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Role::handedOver:
      return 0;
    case SingleInstance::Role::unreachable:
      std::fprintf(stderr, "Ventrix Bridge is already running but did not answer.\n");
      return 1;
    case SingleInstance::Role::primary:
      break;
  }
  startup::_logUncaughtErrors();
  // What a fleet's start leaves freed goes back to the system instead of staying with us.
  FreedMemoryReturn freedMemory;

  // Hidden until start-up has put a view into it.
  QMainWindow window;
  NativeDesktopServices services = nativeDesktopServices(&window);
  DesktopAgent agent(*services.window, *services.tray, *services.launchAtLogin);
  auto* quit = new QShortcut(QKeySequence::Quit, &window);
  quit->setContext(Qt::ApplicationShortcut);
  QObject::connect(quit, &QShortcut::activated, &app, &QCoreApplication::quit);
  QObject::connect(&instance, &SingleInstance::showRequested, &agent, [&agent] {
    appLog().info(QStringLiteral("Another start of Ventrix Bridge: showing the window"));
    agent.show();
  });

  startup::StartupHooks hooks;
  hooks.createDesktopAgent = [&agent](QMainWindow*) { return &agent; };
  hooks.initializeDesktopAgent = [](DesktopAgent* a) { return a->initialize(); };
  hooks.startManager = [] {
    return startup::startBridgeManager(std::make_shared<KeychainSecretStore>(), {}, createBridgeLanServer,
                                       lanPrinterFamilies());
  };
  runDetached(startup::startBridge(&window, hooks));
  const int status = app.exec();
  // Key pairs still queued for a farm's first start are not worth waiting for on the
  // way out; the one being made finishes.
  QThreadPool::globalInstance()->clear();
  return status;
}
