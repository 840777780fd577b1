#include "support/test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "lan/local_networks.h"
#include "support/real_discovery_guard.h"
#include "support/netns_lab.h"

namespace testing_support {

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!predicate()) {
    if (elapsed.elapsed() >= limit.count()) return predicate();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  EXPECT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
  return path;
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void spin(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// The full ring is bounded, so remember what was there and diff against it.
LogCapture::LogCapture() : _before(AppLogger::instance().entries()) {
  _startSize = static_cast<int>(_before.size());
}

LogCapture::~LogCapture() = default;

QStringList LogCapture::messages(const QString& category) const {
  const QString tag = QStringLiteral(" [") + category + QStringLiteral("] ");
  QStringList result;
  for (const QString& line : lines()) {
    const qsizetype at = line.indexOf(tag);
    if (at >= 0) result << line.mid(at + tag.size());
  }
  return result;
}

QStringList LogCapture::lines() const {
  const QStringList now = AppLogger::instance().entries();
  // Find how many of the old lines are still at the front of the ring.
  int overlap = 0;
  for (int drop = 0; drop <= _before.size(); ++drop) {
    const int keep = static_cast<int>(_before.size()) - drop;
    if (keep > now.size()) continue;
    bool same = true;
    for (int i = 0; i < keep && same; ++i) same = now[i] == _before[drop + i];
    if (same) {
      overlap = keep;
      break;
    }
  }
  return now.mid(overlap);
}

bool LogCapture::contains(const QString& needle) const { return count(needle) > 0; }

int LogCapture::count(const QString& needle) const {
  int n = 0;
  for (const QString& line : lines()) n += line.contains(needle) ? 1 : 0;
  return n;
}

void guardRealDiscovery() {
  LanGuard::set([] {
    std::string why;
    if (netns::inTestNamespace(&why)) return;
    ADD_FAILURE() << "the real LAN finders were reached outside a test network namespace: " << why;
    throw std::runtime_error("LAN discovery refused outside a test network namespace");
  });
}

}  // namespace testing_support
