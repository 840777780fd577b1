#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// What a discover-and-reconnect run did, for the tools page: how many devices the
// discovery found and, by printer label, which printers moved, which are reconnecting
// at their old address and which were not found.
struct DiscoverySummary {
  int found = 0;
  // Label to new address, in the order the printers were moved.
  QList<QPair<QString, QString>> moved;
  QStringList reconnecting;
  QStringList notFound;

  // The sentences shown to the user.
  QString message() const;
  // No printer was left unfound.
  bool allGood() const { return notFound.isEmpty(); }

  bool operator==(const DiscoverySummary&) const = default;
};
