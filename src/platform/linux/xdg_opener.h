#pragma once

#include <QString>

#include "platform/desktop_services.h"

// Opens addresses with the desktop's "xdg-open", the address as its only argument
// (never through a shell). The program is started detached, so an opener that keeps
// running (some desktops run the browser in its place) holds nothing of ours.
class XdgOpener : public UrlOpener {
 public:
  explicit XdgOpener(QString program = QStringLiteral("xdg-open"));

  QCoro::Task<> open(QString url) override;

 private:
  QString _program;
};
