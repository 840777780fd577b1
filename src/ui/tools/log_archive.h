#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

// Builds a zip archive in memory: each entry a UTF-8 text file, mode 0644, deflated,
// in the order given. Throws BridgeException when the archive cannot be made.
namespace LogArchive {

QByteArray build(const QList<std::pair<QString, QString>>& entries);

}  // namespace LogArchive
