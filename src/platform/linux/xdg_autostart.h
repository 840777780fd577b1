#pragma once

#include <QString>

#include "platform/desktop_services.h"

// Launch at login on Linux desktops: an XDG autostart entry,
// "<config home>/autostart/ventrix_bridge.desktop", that starts the executable.
class XdgAutostart : public LaunchAtLoginService {
 public:
  static inline const QString entryName = QStringLiteral("ventrix_bridge.desktop");

  // `configHome` empty: the user's configuration folder ($XDG_CONFIG_HOME, else
  // ~/.config). `executable` empty: the running executable.
  explicit XdgAutostart(QString configHome = {}, QString executable = {});

  QCoro::Task<> setUp() override;
  // True while the entry exists and is not switched off inside.
  QCoro::Task<bool> isEnabled() override;
  QCoro::Task<> enable() override;
  QCoro::Task<> disable() override;

  QString entryPath() const;

  // The entry's text for `executable`.
  static QByteArray desktopEntry(const QString& executable);
  // `path` as one argument of an entry's Exec key: quoted when needed, with the
  // characters the format reserves escaped, and "%" doubled.
  static QString execArgument(const QString& path);

 private:
  QString _configHome;
  QString _executable;
};
