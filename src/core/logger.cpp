#include "core/logger.h"

#include <cstdio>
#include <ctime>

AppLogger& AppLogger::instance() {
  static AppLogger* logger = new AppLogger();  // never freed: lines may come at exit
  return *logger;
}

QString AppLogger::formatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto micros = duration_cast<microseconds>(sinceEpoch - secs).count();
  if (micros < 0) {  // before 1970: keep the fraction positive
    micros += 1000000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(micros / 1000));
  QString out = QString::fromLatin1(buf);
  if (micros % 1000 != 0) out += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
  return out;
}

QString AppLogger::formatLine(std::chrono::system_clock::time_point time, const QString& category,
                              const QString& text) {
  return formatTime(time) + QStringLiteral(" [") + category + QStringLiteral("] ") + text;
}

const QStringList AppLogger::entries() const { return QStringList(_full.begin(), _full.end()); }
const QStringList AppLogger::uiEntries() const { return QStringList(_view.begin(), _view.end()); }

void AppLogger::_add(const QString& category, const QString& text) {
  const QString line = formatLine(std::chrono::system_clock::now(), category, text);
  while (_full.size() >= static_cast<size_t>(fullCapacity)) _full.pop_front();
  _full.push_back(line);
  static const QStringList viewCategories = {QStringLiteral("INFO"),   QStringLiteral("WARN"),
                                             QStringLiteral("ERROR"),  QStringLiteral("UPLOAD"),
                                             QStringLiteral("PRINT"),  QStringLiteral("EVENT")};
  if (viewCategories.contains(category)) {
    while (_view.size() >= static_cast<size_t>(viewCapacity)) _view.pop_front();
    _view.push_back(line);
    notifyListeners();
  }
  if (_echo) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);  // piped output is block-buffered otherwise
  }
}
