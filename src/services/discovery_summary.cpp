#include "services/discovery_summary.h"

QString DiscoverySummary::message() const {
  QStringList sentences;
  if (found != 0) {
    sentences << QStringLiteral("Found %1 printer%2.").arg(found).arg(found == 1 ? QString() : QStringLiteral("s"));
  } else {
    sentences << QStringLiteral("No printers found on this network.");
  }
  for (const auto& [label, ip] : moved) {
    sentences << QStringLiteral("Reconnected %1 at its new address, %2.").arg(label, ip);
  }
  if (!reconnecting.isEmpty()) {
    sentences << QStringLiteral("Reconnecting %1.").arg(reconnecting.join(QStringLiteral(" and ")));
  }
  if (!notFound.isEmpty()) {
    sentences << QStringLiteral("Couldn't find %1 \u2014 check %2 turned on and on the same network as this computer.")
                     .arg(notFound.join(QStringLiteral(" or ")),
                          notFound.size() == 1 ? QStringLiteral("it's") : QStringLiteral("they're"));
  }
  if (moved.isEmpty() && reconnecting.isEmpty() && notFound.isEmpty() && found > 0) {
    sentences << QStringLiteral("All your printers are connected.");
  }
  return sentences.join(u' ');
}
