#include "core/printer_mac.h"

#include <QCryptographicHash>
#include <QStringList>

QString PrinterMac::fromStableId(const QString& stableId) {
  const QByteArray digest = QCryptographicHash::hash(stableId.toUtf8(), QCryptographicHash::Md5);
  QStringList groups{QStringLiteral("HC")};
  for (int i = 0; i < 5; ++i) {
    groups << QString::fromLatin1(digest.mid(i, 1).toHex());
  }
  return groups.join(u':');
}

QString PrinterMac::fromSerial(const QString& serial) {
  if (serial.size() < 10) return fromStableId(serial);
  const QString tail = serial.right(10);
  QStringList groups{QStringLiteral("HC")};
  for (int i = 0; i < 10; i += 2) groups << tail.mid(i, 2);
  return groups.join(u':');
}
