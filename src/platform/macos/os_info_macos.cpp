#include <QSysInfo>

#include "platform/os_info.h"

QString platformText() { return QStringLiteral("macos ") + QSysInfo::productVersion(); }
