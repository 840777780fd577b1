#include "platform/printer_credential_memory.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include "core/logger.h"
#include "platform/credential_store.h"

Json SavedLanCredential::toJson() const {
  Json doc = Json::object();
  doc["lanSerial"] = json::str(lanSerial);
  doc["ipAddress"] = json::str(ipAddress);
  doc["accessCode"] = json::str(accessCode);
  doc["savedAt"] = json::str(AppLogger::formatTime(savedAt));
  return doc;
}

SavedLanCredential SavedLanCredential::fromJson(const Json& doc) {
  SavedLanCredential entry;
  entry.lanSerial = json::text(doc, "lanSerial");
  entry.ipAddress = json::text(doc, "ipAddress");
  entry.accessCode = json::text(doc, "accessCode");
  entry.savedAt = parseSavedAt(json::text(doc, "savedAt")).value_or(std::chrono::system_clock::time_point{});
  return entry;
}

std::optional<std::chrono::system_clock::time_point> SavedLanCredential::parseSavedAt(const QString& text) {
  // Date, optionally "T" or a blank and a time with up to six fraction digits (more
  // are cut), optionally a zone ("Z", "+02:00", "+0200").
  static const QRegularExpression pattern(QStringLiteral(
      "^(\\d{4})-(\\d{2})-(\\d{2})(?:[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d+))?)?)?"
      "(Z|[+-]\\d{2}(?::?\\d{2})?)?$"));
  const auto match = pattern.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  auto number = [&match](int group) { return match.captured(group).isEmpty() ? 0 : match.captured(group).toInt(); };
  const QDate date(number(1), number(2), number(3));
  const QTime time(number(4), number(5), number(6));
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  QString fraction = match.captured(7).left(6);
  while (fraction.size() < 6) fraction += QLatin1Char('0');
  const qint64 micros = fraction.toLongLong();

  QDateTime when;
  const QString zone = match.captured(8);
  if (zone.isEmpty()) {
    when = QDateTime(date, time, Qt::LocalTime);
  } else if (zone == QLatin1String("Z")) {
    when = QDateTime(date, time, Qt::UTC);
  } else {
    QString digits = zone.mid(1).remove(QLatin1Char(':'));
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
    const int offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    when = QDateTime(date, time, QTimeZone(offset));
  }
  if (!when.isValid()) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); a date outside would wrap.
  constexpr qint64 limitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count() - 1000;
  const qint64 ms = when.toMSecsSinceEpoch();
  if (ms > limitMs || ms < -limitMs) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms) +
                                               std::chrono::microseconds(micros));
}

namespace {

QList<SavedLanCredential> decodeList(const std::optional<QString>& text) {
  QList<SavedLanCredential> entries;
  if (!text || text->isEmpty()) return entries;
  const QString key = QLatin1String(CredentialStore::savedLanCredentialsKey);
  Json list;
  try {
    list = Json::parse(text->toStdString());
  } catch (const Json::exception& e) {
    throw CredentialStoreError(QStringLiteral("%1 is not valid JSON: %2").arg(key, QString::fromUtf8(e.what())));
  }
  if (!list.is_array()) throw CredentialStoreError(QStringLiteral("%1 does not hold a JSON list").arg(key));
  for (const Json& element : list) {
    const SavedLanCredential entry = SavedLanCredential::fromJson(element);
    if (!entry.lanSerial.isEmpty() && !entry.accessCode.isEmpty()) entries.append(entry);
  }
  return entries;
}

}  // namespace

QCoro::Task<QList<SavedLanCredential>> PrinterCredentialMemory::loadAll() {
  co_return decodeList(co_await _store.readSetting(QLatin1String(CredentialStore::savedLanCredentialsKey)));
}

QCoro::Task<std::optional<SavedLanCredential>> PrinterCredentialMemory::findBySerial(QString serial) {
  serial = serial.trimmed();
  if (serial.isEmpty()) co_return std::nullopt;
  for (const SavedLanCredential& entry : co_await loadAll()) {
    if (entry.lanSerial == serial) co_return entry;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<SavedLanCredential>> PrinterCredentialMemory::findByIp(QString address) {
  address = address.trimmed();
  if (address.isEmpty()) co_return std::nullopt;
  for (const SavedLanCredential& entry : co_await loadAll()) {
    if (entry.ipAddress == address) co_return entry;
  }
  co_return std::nullopt;
}

QCoro::Task<> PrinterCredentialMemory::remember(QString lanSerial, QString ipAddress, QString accessCode) {
  lanSerial = lanSerial.trimmed();
  ipAddress = ipAddress.trimmed();
  accessCode = accessCode.trimmed();
  if (lanSerial.isEmpty() || accessCode.isEmpty()) co_return;
  const auto now = _clock.now();
  // Read, change and write in one store operation, so two overlapping remembers both
  // land.
  co_await _store.updateSetting(
      QLatin1String(CredentialStore::savedLanCredentialsKey),
      [&](const std::optional<QString>& current) -> QString {
        QList<SavedLanCredential> entries = decodeList(current);
        entries.removeIf([&](const SavedLanCredential& entry) {
          return entry.lanSerial == lanSerial || (!ipAddress.isEmpty() && entry.ipAddress == ipAddress);
        });
        entries.append({lanSerial, ipAddress, accessCode, now});
        Json list = Json::array();
        for (const SavedLanCredential& entry : entries) list.push_back(entry.toJson());
        return json::qstr(list.dump());
      });
}
