#include "platform/linux/xdg_autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/os_error.h"
#include "platform/atomic_file.h"

XdgAutostart::XdgAutostart(QString configHome, QString executable)
    : _configHome(std::move(configHome)), _executable(std::move(executable)) {}

QString XdgAutostart::entryPath() const {
  const QString home = _configHome.isEmpty()
                           ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                           : _configHome;
  return QDir(home).filePath(QStringLiteral("autostart/") + entryName);
}

QCoro::Task<> XdgAutostart::setUp() {
  if (_executable.isEmpty()) _executable = QCoreApplication::applicationFilePath();
  co_return;
}

QCoro::Task<bool> XdgAutostart::isEnabled() {
  QFile file(entryPath());
  if (!file.exists()) co_return false;
  if (!file.open(QIODevice::ReadOnly)) {
    throw OsError(QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString()));
  }
  // Desktops switch an entry off by one of these keys instead of deleting it.
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") co_return false;
  }
  co_return true;
}

QCoro::Task<> XdgAutostart::enable() {
  if (_executable.isEmpty()) _executable = QCoreApplication::applicationFilePath();
  const QString path = entryPath();
  ensureDirectory(QFileInfo(path).absolutePath(), 0700);
  writeFileAtomically(path, desktopEntry(_executable), 0644);
  co_return;
}

QCoro::Task<> XdgAutostart::disable() {
  const QByteArray path = QFile::encodeName(entryPath());
  if (::unlink(path.constData()) != 0 && errno != ENOENT) {
    const int code = errno;
    throw OsError(QStringLiteral("Could not remove %1: %2")
                      .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(code))),
                  code);
  }
  co_return;
}

QString XdgAutostart::execArgument(const QString& path) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool needsQuotes = path.isEmpty();
  for (const QChar c : path) needsQuotes = needsQuotes || reserved.contains(c);
  QString arg;
  for (const QChar c : path) {
    if (c == u'%') {
      arg += QStringLiteral("%%");
    } else if (needsQuotes && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) {
      arg += u'\\';
      arg += c;
    } else {
      arg += c;
    }
  }
  if (needsQuotes) arg = u'"' + arg + u'"';
  // The key's value is itself a string with its own escapes: a backslash is doubled.
  arg.replace(u'\\', QStringLiteral("\\\\"));
  return arg;
}

QByteArray XdgAutostart::desktopEntry(const QString& executable) {
  QString text;
  text += QStringLiteral("[Desktop Entry]\n");
  text += QStringLiteral("Type=Application\n");
  text += QStringLiteral("Name=Ventrix Bridge\n");
  text += QStringLiteral("Comment=Links your 3D printers to Halcy Cloud\n");
  text += QStringLiteral("Exec=") + execArgument(executable) + u'\n';
  text += QStringLiteral("Icon=ventrix-bridge\n");
  text += QStringLiteral("Terminal=false\n");
  text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
  return text.toUtf8();
}
