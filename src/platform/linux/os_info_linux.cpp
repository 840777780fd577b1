#include <QSysInfo>

#include "platform/os_info.h"

QString platformText() { return QStringLiteral("linux ") + QSysInfo::kernelVersion(); }
