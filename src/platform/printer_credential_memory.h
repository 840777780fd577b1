#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"

class CredentialStore;

// One remembered LAN login: the access code, API key or password that last worked for
// a printer's LAN serial and address.
struct SavedLanCredential {
  QString lanSerial;
  QString ipAddress;
  QString accessCode;
  std::chrono::system_clock::time_point savedAt{};

  bool operator==(const SavedLanCredential&) const = default;

  // savedAt as local ISO-8601 without zone, milliseconds, and microseconds only when
  // they are not zero (2025-03-01T14:05:09.123).
  Json toJson() const;
  // Missing or null texts read as empty; a missing or unreadable savedAt as the epoch.
  static SavedLanCredential fromJson(const Json& doc);
  // Reads a date and time as stored (local unless a zone is given); none when it
  // does not parse.
  static std::optional<std::chrono::system_clock::time_point> parseSavedAt(const QString& text);
};

// Remembers, through the credential store, which access code last worked for a
// printer, so adding it again can offer the code. Holds no state of its own.
class PrinterCredentialMemory {
 public:
  explicit PrinterCredentialMemory(CredentialStore& store, const Clock& clock = Clock::system())
      : _store(store), _clock(clock) {}

  QCoro::Task<QList<SavedLanCredential>> loadAll();
  QCoro::Task<std::optional<SavedLanCredential>> findBySerial(QString serial);
  QCoro::Task<std::optional<SavedLanCredential>> findByIp(QString address);
  QCoro::Task<> remember(QString lanSerial, QString ipAddress, QString accessCode);

 private:
  CredentialStore& _store;
  const Clock& _clock;
};
