#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/logger.h"
#include "platform/credential_store.h"
#include "platform/printer_credential_memory.h"
#include "support/test_support.h"

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint localTime(int y, int mo, int d, int h, int mi, int s, int micros) {
  const QDateTime local(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
  return TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch()) + std::chrono::microseconds(micros));
}

class CredentialMemoryTest : public ::testing::Test {
 protected:
  QTemporaryDir base;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  CredentialStore store{secrets, base.path()};
  ManualClock clock{localTime(2025, 3, 1, 14, 5, 9, 123000)};
  PrinterCredentialMemory memory{store, clock};

  void remember(const char* serial, const char* ip, const char* code) {
    runTask(memory.remember(QString::fromUtf8(serial), QString::fromUtf8(ip), QString::fromUtf8(code)));
  }
  QStringList serials() {
    QStringList out;
    for (const SavedLanCredential& entry : runTask(memory.loadAll())) out << entry.lanSerial + QLatin1Char('@') + entry.ipAddress;
    return out;
  }
  QByteArray fileBytes() const {
    QFile file(base.path() + QStringLiteral("/ventrix_bridge/secure_store.json"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
};

}  // namespace

TEST_F(CredentialMemoryTest, RememberKeepsOneEntryPerSerialAndAddressNewestLast) {
  remember(" S1 ", " 10.0.0.1 ", " code1 ");
  remember("S2", "10.0.0.2", "code2");
  remember("S3", "", "code3");
  EXPECT_EQ(serials(), (QStringList{"S1@10.0.0.1", "S2@10.0.0.2", "S3@"}));

  // The same serial at another address replaces the old entry, at the end.
  remember("S1", "10.0.0.9", "code1b");
  EXPECT_EQ(serials(), (QStringList{"S2@10.0.0.2", "S3@", "S1@10.0.0.9"}));
  // An address drops entries of other serials at that address too.
  remember("S4", "10.0.0.2", "code4");
  EXPECT_EQ(serials(), (QStringList{"S3@", "S1@10.0.0.9", "S4@10.0.0.2"}));
  // Without an address only the serial's own entry goes.
  remember("S5", "", "code5");
  remember("S3", "", "code3b");
  EXPECT_EQ(serials(), (QStringList{"S1@10.0.0.9", "S4@10.0.0.2", "S5@", "S3@"}));
  // An empty serial or code is not remembered.
  remember("", "10.0.0.1", "x");
  remember("S9", "10.0.0.1", "  ");
  EXPECT_EQ(serials().size(), 4);

  const auto found = runTask(memory.findBySerial(QStringLiteral(" S1 ")));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->accessCode, QStringLiteral("code1b"));
  EXPECT_EQ(runTask(memory.findByIp(QStringLiteral(" 10.0.0.2 ")))->lanSerial, QStringLiteral("S4"));
  EXPECT_FALSE(runTask(memory.findBySerial(QStringLiteral("s1"))));  // case-sensitive
  EXPECT_FALSE(runTask(memory.findByIp(QStringLiteral("10.0.0.7"))));
  // Access codes are secrets: none of them is in the file.
  EXPECT_FALSE(fileBytes().contains("code"));
  EXPECT_EQ(runTask(memory.findBySerial(QStringLiteral("S5")))->accessCode, QStringLiteral("code5"));
}

TEST_F(CredentialMemoryTest, SavedAtIsLocalTimeWithMillisecondsAndMicrosecondsOnlyWhenSet) {
  remember("S1", "10.0.0.1", "c");
  clock.set(localTime(2025, 12, 31, 23, 59, 58, 7008));
  remember("S2", "10.0.0.2", "c");

  const Json list = Json::parse(runTask(store.readSetting(QStringLiteral("saved_lan_credentials")))->toStdString());
  EXPECT_EQ(list[0].dump(), R"({"lanSerial":"S1","ipAddress":"10.0.0.1","accessCode":"c","savedAt":"2025-03-01T14:05:09.123"})");
  EXPECT_EQ(list[1]["savedAt"], "2025-12-31T23:59:58.007008");
  const QList<SavedLanCredential> all = runTask(memory.loadAll());
  EXPECT_EQ(all[0].savedAt, localTime(2025, 3, 1, 14, 5, 9, 123000));
  EXPECT_EQ(all[1].savedAt, localTime(2025, 12, 31, 23, 59, 58, 7008));
}

TEST_F(CredentialMemoryTest, IncompleteEntriesAreInvisibleAndDroppedByTheNextRemember) {
  const Json stored = Json::array({
      {{"lanSerial", ""}, {"ipAddress", "10.0.0.1"}, {"accessCode", "a"}, {"savedAt", "2025-01-01T00:00:00.000"}},
      {{"lanSerial", "S2"}, {"ipAddress", "10.0.0.2"}, {"accessCode", ""}},
      {{"lanSerial", "S3"}, {"ipAddress", nullptr}, {"accessCode", "c3"}, {"savedAt", "yesterday"}},
  });
  runTask(store.writeSetting(QStringLiteral("saved_lan_credentials"), json::qstr(stored.dump())));
  QList<SavedLanCredential> all = runTask(memory.loadAll());
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all[0].lanSerial, QStringLiteral("S3"));
  EXPECT_EQ(all[0].ipAddress, QString());
  EXPECT_EQ(all[0].savedAt, TimePoint{});  // unreadable: the epoch

  remember("S4", "10.0.0.4", "c4");
  const Json after = Json::parse(runTask(store.readSetting(QStringLiteral("saved_lan_credentials")))->toStdString());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["lanSerial"], "S3");
  EXPECT_EQ(after[0]["savedAt"], json::str(AppLogger::formatTime(TimePoint{})));
}

TEST_F(CredentialMemoryTest, BlankLookupsAnswerNoneWithoutReadingTheFile) {
  QDir().mkpath(store.dataDirectory());
  QFile file(base.path() + QStringLiteral("/ventrix_bridge/secure_store.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{broken");
  file.close();
  EXPECT_FALSE(runTask(memory.findBySerial(QStringLiteral("   "))));
  EXPECT_FALSE(runTask(memory.findByIp(QString())));
  EXPECT_THROW(runTask(memory.findBySerial(QStringLiteral("S1"))), CredentialStoreError);
}

TEST(SavedLanCredential, SavedAtParsing) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  };
  const TimePoint noon = localTime(2025, 3, 1, 12, 0, 0, 0);
  const Case cases[] = {
      {"2025-03-01T12:00:00.000", noon},
      {"2025-03-01T12:00:00", noon},
      {"2025-03-01 12:00:00.250", noon + std::chrono::milliseconds(250)},
      {"2025-03-01T12:00:00.000001", noon + std::chrono::microseconds(1)},
      {"2025-03-01T12:00:00.1234567", noon + std::chrono::microseconds(123456)},
      {"2025-03-01", localTime(2025, 3, 1, 0, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", TimePoint{}},
      {"1970-01-01T02:00:00+02:00", TimePoint{}},
      {"2025-02-30T12:00:00", std::nullopt},
      {"2025-03-01T25:00:00", std::nullopt},
      {"", std::nullopt},
      {"12:00", std::nullopt},
      // Outside what the clock holds: the nanosecond count would wrap.
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999Z", std::nullopt},
      {"2262-01-01T00:00:00Z", TimePoint(std::chrono::seconds(9214646400))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SavedLanCredential::parseSavedAt(QString::fromUtf8(c.text)), c.expected);
  }
}
