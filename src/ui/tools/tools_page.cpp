#include "ui/tools/tools_page.h"

#include <QClipboard>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/async.h"
#include "lan/discovery_cancellation.h"
#include "services/bridge_manager_api.h"
#include "services/desktop_agent.h"
#include "ui/tools/diagnostics_report.h"
#include "ui/refresh_scheduler.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/toggle_switch.h"

DiscoveryStatusLine DiscoveryStatusLine::from(bool discovering, const QString& phase,
                                              const std::optional<QString>& error,
                                              const std::optional<DiscoverySummary>& summary) {
  using Kind = DiscoveryStatusLine::Kind;
  if (discovering) return {Kind::running, phase.isEmpty() ? QStringLiteral("Scanning the network\u2026") : phase};
  if (error) return {Kind::error, *error};
  if (summary) return {summary->allGood() ? Kind::success : Kind::warning, summary->message()};
  return {};
}

namespace {

// A small turning arc beside the running discovery's text.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    _timer.setInterval(50);
    connect(&_timer, &QTimer::timeout, this, [this] {
      _angle = (_angle + 30) % 360;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent*) override { _timer.start(); }
  void hideEvent(QHideEvent*) override { _timer.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ThemeColors::accent, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -_angle * 16, 270 * 16);
  }

 private:
  QTimer _timer;
  int _angle = 0;
};

// A titled card: compact (13 px title) for the two small cards, 15 px for the one that
// fills the page.
QFrame* card(const QString& title, bool compact, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("toolsCard"));
  frame->setStyleSheet(ThemeStyles::card(QStringLiteral("toolsCard")));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(compact ? 16 : 20, compact ? 12 : 16, compact ? 16 : 20, compact ? 14 : 18);
  layout->setSpacing(compact ? 8 : 12);
  auto* heading = new QLabel(title, frame);
  heading->setStyleSheet(ThemeStyles::text(
      {.size = compact ? 13 : 15, .weight = 600, .colour = ThemeColors::onSurface, .noBorder = true}));
  layout->addWidget(heading);
  return frame;
}

QPushButton* button(const QString& text, const QString& name, ButtonVariant variant, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setAccessibleName(text);
  b->setCursor(Qt::PointingHandCursor);
  setButtonVariant(b, variant);
  return b;
}

LogExport::Seams standardSeams() {
  LogExport::Seams seams;
  seams.reveal = [](const QString& path) {
    // The file manager opens the folder holding the file; its answer is not awaited.
    runDetached(openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()).toString()));
  };
  seams.copy = [](const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    return clipboard->text() == text;
  };
  return seams;
}

}  // namespace

ToolsPage::ToolsPage(BridgeManagerApi& manager, DesktopAgent* agent, LogFeed feed, QWidget* parent)
    : QWidget(parent),
      _manager(manager),
      _agent(agent),
      _feed(std::move(feed)),
      _seams(standardSeams()),
      _now([] { return std::chrono::system_clock::now(); }) {
  setObjectName(QStringLiteral("toolsPage"));
  auto* layout = new QVBoxLayout(this);
  // The same margins and title as the Credentials and About pages, so the titles do not
  // jump when moving between them.
  layout->setContentsMargins(32, 28, 32, 28);
  layout->setSpacing(16);

  auto* title = new QLabel(QStringLiteral("Tools"), this);
  title->setStyleSheet(ThemeStyles::pageTitle());
  layout->addWidget(title);

  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  row->addWidget(_buildMaintenance(), 1);
  row->addWidget(_buildStartup(), 1);
  layout->addLayout(row);
  layout->addWidget(_buildDiagnostics(), 1);

  _scheduler = new RefreshScheduler(this, [this] { _refresh(); });
  _scheduler->listenToPrinters(&_manager);
  _refresh();

  if (_agent) runDetached(_readLaunchAtLogin());
}

QWidget* ToolsPage::_buildMaintenance() {
  QFrame* frame = card(QStringLiteral("Maintenance"), true, this);
  auto* layout = static_cast<QVBoxLayout*>(frame->layout());
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  _discover = button(QStringLiteral("Discover Printers"), QStringLiteral("discoverPrinters"), ButtonVariant::filled, frame);
  setButtonIcon(_discover, IconKind::wifiSearch, ThemeColors::onPrimary);
  _restart = button(QStringLiteral("Restart All Bridges"), QStringLiteral("restartAllBridges"), ButtonVariant::outlined, frame);
  setButtonIcon(_restart, IconKind::refresh, ThemeColors::onSurface);
  buttons->addWidget(_discover);
  buttons->addWidget(_restart);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  _spinner = new Spinner(frame);
  _statusText = new QLabel(frame);
  _statusText->setObjectName(QStringLiteral("discoveryStatus"));
  _statusText->setWordWrap(true);
  _statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // One line is always reserved so the cards do not jump when a result appears.
  _statusText->setMinimumHeight(16);
  _spinner->setVisible(false);
  status->addWidget(_spinner, 0, Qt::AlignTop);
  status->addWidget(_statusText, 1);
  layout->addLayout(status);

  connect(_discover, &QPushButton::clicked, this, [this] { _startDiscovery(); });
  connect(_restart, &QPushButton::clicked, this, [this] {
    // Failures reach the application's handler of uncaught errors.
    runDetached(_manager.restartAll());
  });
  return frame;
}

QWidget* ToolsPage::_buildStartup() {
  QFrame* frame = card(QStringLiteral("Startup"), true, this);
  auto* layout = static_cast<QVBoxLayout*>(frame->layout());
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(QStringLiteral("Launch at login"), frame);
  label->setStyleSheet(ThemeStyles::text({.size = 14, .colour = ThemeColors::onSurface, .noBorder = true}));
  _launch = new ToggleSwitch(QStringLiteral("Launch at login"), frame);
  _launch->setObjectName(QStringLiteral("launchAtLogin"));
  label->setBuddy(_launch);
  row->addWidget(label, 1);
  row->addWidget(_launch);
  layout->addLayout(row);
  layout->addStretch(1);
  connect(_launch, &ToggleSwitch::clicked, this, [this](bool on) {
    _launchTouched = true;
    // The switch keeps the user's position; a failure reaches the uncaught-error handler.
    if (_agent) runDetached(_agent->setLaunchAtLogin(on));
  });
  return frame;
}

QWidget* ToolsPage::_buildDiagnostics() {
  QFrame* frame = card(QStringLiteral("Diagnostics"), false, this);
  auto* layout = static_cast<QVBoxLayout*>(frame->layout());
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* text = new QLabel(
      QStringLiteral("Save a zip of the logs and diagnostics to email to support. Camera/RTSP detail is in the zip only."),
      frame);
  text->setWordWrap(true);
  text->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::grey, .noBorder = true}));
  _copy = button(QStringLiteral("Copy diagnostics"), QStringLiteral("copyDiagnostics"), ButtonVariant::outlined, frame);
  setButtonIcon(_copy, IconKind::copy, ThemeColors::onSurface);
  _save = button(QStringLiteral("Save logs (.zip)"), QStringLiteral("saveLogs"), ButtonVariant::filled, frame);
  setButtonIcon(_save, IconKind::download, ThemeColors::onPrimary);
  row->addWidget(text, 1);
  row->addWidget(_copy);
  row->addWidget(_save);
  layout->addLayout(row);

  _log = new LogView(_feed, frame);
  layout->addWidget(_log, 1);

  connect(_copy, &QPushButton::clicked, this, [this] { _copyDiagnostics(); });
  connect(_save, &QPushButton::clicked, this, [this] { _saveLogs(); });
  return frame;
}

DiscoveryStatusLine ToolsPage::statusLine() const {
  return DiscoveryStatusLine::from(_manager.discovering(), _manager.discoveryStatus(), _discoverError, _summary);
}

void ToolsPage::_refresh() {
  _discover->setEnabled(!_manager.discovering());
  _save->setEnabled(!_saving);
  const QString saveText = _saving ? QStringLiteral("Saving\u2026") : QStringLiteral("Save logs (.zip)");
  _save->setText(saveText);
  _save->setAccessibleName(saveText);

  using Kind = DiscoveryStatusLine::Kind;
  const DiscoveryStatusLine line = statusLine();
  _spinner->setVisible(line.kind == Kind::running);
  // Kept in the layout (empty) when there is nothing to show, holding its line.
  _statusText->setText(line.text);
  const QColor colour = line.kind == Kind::success ? ThemeColors::green
                        : line.kind == Kind::running ? ThemeColors::grey
                                                     : ThemeColors::amber;
  _statusText->setStyleSheet(ThemeStyles::text({.size = 12, .colour = colour, .noBorder = true}));
}

void ToolsPage::_startDiscovery() {
  _summary.reset();
  _discoverError.reset();
  _refresh();
  runDetached(_discoverRun());
}

QCoro::Task<> ToolsPage::_discoverRun() {
  const QPointer<ToolsPage> self(this);
  BridgeManagerApi& manager = _manager;
  try {
    DiscoverySummary summary = co_await manager.discoverAndReconnect();
    if (!self) co_return;
    self->_summary = std::move(summary);
    self->_scheduler->request();
  } catch (const DiscoveryCancelledException&) {
    // Someone cancelled it: the line stays empty.
  } catch (const std::exception& e) {
    if (!self) co_return;
    self->_discoverError = QStringLiteral("Scan failed: ") + QString::fromUtf8(e.what());
    self->_scheduler->request();
  }
}

QCoro::Task<> ToolsPage::_readLaunchAtLogin() {
  const QPointer<ToolsPage> self(this);
  DesktopAgent* agent = _agent;
  bool enabled = false;
  try {
    enabled = co_await agent->launchAtLogin();
  } catch (const std::exception&) {
    co_return;  // unreadable: the switch stays off
  }
  // The user's own choice, made while the state was read, wins.
  if (!self || self->_launchTouched) co_return;
  self->_launch->setChecked(enabled);
}

QString ToolsPage::_report() const { return DiagnosticsReport::build(_manager, _now()); }

void ToolsPage::_copyDiagnostics() {
  const LogExport::Outcome outcome = LogExport::copy(_seams, _report(), _feed.all ? _feed.all() : QStringList());
  NoticeHost::show(this, outcome.notice, outcome.duration);
}

void ToolsPage::_saveLogs() {
  if (_saving) return;
  _saving = true;
  _refresh();
  const LogExport::TimePoint now = _now();
  const QString report = DiagnosticsReport::build(_manager, now);
  const QStringList entries = _feed.all ? _feed.all() : QStringList();
  const LogExport::Seams seams = _seams;
  const QPointer<ToolsPage> self(this);
  // The write runs on the next turn so "Saving…" shows; it runs even if the page goes.
  QTimer::singleShot(0, qApp, [self, seams, report, entries, now] {
    const LogExport::Outcome outcome = LogExport::save(seams, report, entries, now);
    if (!self) return;
    NoticeHost::show(self, outcome.notice, outcome.duration);
    self->_saving = false;
    self->_refresh();
  });
}
