#include "core/web_addresses.h"

#include <QUrl>

namespace web {

QString cloudWebsite() { return QStringLiteral(HALCY_CLOUD_WEBSITE); }

QString cloudWebDomain() {
  const QString host = QUrl(cloudWebsite()).host();
  return host.isEmpty() ? cloudWebsite() : host;
}

QString setupInstructions() { return QStringLiteral(HALCY_SETUP_INSTRUCTIONS_URL); }

QString setupGuide() { return QStringLiteral(HALCY_SETUP_GUIDE_URL); }

}  // namespace web
