#include "platform/linux/xdg_opener.h"

#include <QProcess>

#include "core/os_error.h"

XdgOpener::XdgOpener(QString program) : _program(std::move(program)) {}

QCoro::Task<> XdgOpener::open(QString url) {
  QProcess process;
  process.setProgram(_program);
  process.setArguments({url});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (!process.startDetached()) {
    const QString reason = process.errorString();
    throw OsError(reason.isEmpty() ? QStringLiteral("could not start ") + _program : reason);
  }
  co_return;
}

UrlOpener& UrlOpener::native() {
  static XdgOpener opener;
  return opener;
}
