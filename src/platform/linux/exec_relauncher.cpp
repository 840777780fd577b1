#include "platform/linux/exec_relauncher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <cstdlib>

#include "core/logger.h"

ExecRelauncher::ExecRelauncher(QString executable, std::chrono::seconds delay,
                               std::function<void()> endProcess, qint64 waitForPid)
    : _executable(std::move(executable)),
      _delay(delay),
      _endProcess(std::move(endProcess)),
      _waitForPid(waitForPid) {
  if (!_endProcess) {
    _endProcess = [] {
      if (QCoreApplication::instance()) {
        QCoreApplication::exit(0);
      } else {
        std::exit(0);
      }
    };
  }
}

bool ExecRelauncher::relaunch() {
  const QString given = _executable.isEmpty() ? QCoreApplication::applicationFilePath() : _executable;
  const QString resolved = given.isEmpty() ? QString() : QFileInfo(given).canonicalFilePath();
  if (resolved.isEmpty() || !QFileInfo(resolved).isExecutable()) return false;

  QProcess shell;
  shell.setProgram(QStringLiteral("/bin/sh"));
  const qint64 pid = _waitForPid > 0 ? _waitForPid : QCoreApplication::applicationPid();
  shell.setArguments({QStringLiteral("-c"),
                      QStringLiteral("sleep %1; i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 150 ]; do "
                                     "sleep 0.2; i=$((i+1)); done; exec \"$0\"")
                          .arg(qMax<qint64>(0, _delay.count())),
                      resolved, QString::number(pid)});
  shell.setStandardInputFile(QProcess::nullDevice());
  if (!shell.startDetached()) {
    appLog().error(QStringLiteral("Could not schedule relaunch: ") + shell.errorString());
    return false;
  }
  _endProcess();
  return true;
}

AppRelauncher& AppRelauncher::native() {
  static ExecRelauncher relauncher;
  return relauncher;
}
