#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

#include "services/discovery_summary.h"
#include "ui/tools/log_export.h"
#include "ui/tools/log_view.h"

class BridgeManagerApi;
class DesktopAgent;
class QLabel;
class QPushButton;
class RefreshScheduler;
class ToggleSwitch;

// What the discovery line under the maintenance buttons shows.
struct DiscoveryStatusLine {
  enum class Kind { none, running, error, success, warning };
  Kind kind = Kind::none;
  QString text;

  // A running discovery (from here or elsewhere) wins; then this page's last error,
  // then its last summary.
  static DiscoveryStatusLine from(bool discovering, const QString& phase, const std::optional<QString>& error,
                                  const std::optional<DiscoverySummary>& summary);
  bool operator==(const DiscoveryStatusLine&) const = default;
};

// Maintenance and support: discover and reconnect printers, restart every bridge,
// launch at login, the live log, and the diagnostics to copy or save for support.
// Built afresh on each visit; work it started goes on when it is left, only the
// page's own reactions are dropped.
class ToolsPage : public QWidget {
  Q_OBJECT
 public:
  // `agent` may be null (no launch-at-login switch then works).
  ToolsPage(BridgeManagerApi& manager, DesktopAgent* agent, LogFeed feed = LogFeed::app(),
            QWidget* parent = nullptr);

  // Tests replace the folders, the reveal and the clipboard.
  void setExportSeams(LogExport::Seams seams) { _seams = std::move(seams); }
  const LogExport::Seams& exportSeams() const { return _seams; }
  // The clock for the report and the archive's name.
  void setClock(std::function<LogExport::TimePoint()> now) { _now = std::move(now); }

  QPushButton* discoverButton() const { return _discover; }
  QPushButton* restartButton() const { return _restart; }
  QPushButton* copyButton() const { return _copy; }
  QPushButton* saveButton() const { return _save; }
  ToggleSwitch* launchSwitch() const { return _launch; }
  LogView* logView() const { return _log; }
  QWidget* statusSpinner() const { return _spinner; }
  QLabel* statusText() const { return _statusText; }
  DiscoveryStatusLine statusLine() const;

 private:
  QWidget* _buildMaintenance();
  QWidget* _buildStartup();
  QWidget* _buildDiagnostics();
  void _refresh();
  void _startDiscovery();
  QCoro::Task<> _discoverRun();
  QCoro::Task<> _readLaunchAtLogin();
  void _copyDiagnostics();
  void _saveLogs();
  QString _report() const;

  BridgeManagerApi& _manager;
  DesktopAgent* _agent;
  LogFeed _feed;
  LogExport::Seams _seams;
  std::function<LogExport::TimePoint()> _now;

  std::optional<DiscoverySummary> _summary;
  std::optional<QString> _discoverError;
  bool _saving = false;
  bool _launchTouched = false;

  QPushButton* _discover = nullptr;
  QPushButton* _restart = nullptr;
  QPushButton* _copy = nullptr;
  QPushButton* _save = nullptr;
  ToggleSwitch* _launch = nullptr;
  LogView* _log = nullptr;
  QWidget* _spinner = nullptr;
  QLabel* _statusText = nullptr;
  RefreshScheduler* _scheduler = nullptr;
};
