#include "core/logger.h"

#include <QStringBuilder>
#include <algorithm>

#include "core/log_text.h"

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
  const int year = local.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", year, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros / 1000));
    QString out = QString::fromLatin1(buf);
    if (micros % 1000 != 0) out += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    return out;
  }
  // Digits written by hand: every log line has a time, and printf costs more than the
  // rest of the line.
  char buf[32];
  char* at = buf;
  const auto digits = [&at](long long value, int width, char after) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    at += width;
    if (after) *at++ = after;
  };
  digits(year, 4, '-');
  digits(local.tm_mon + 1, 2, '-');
  digits(local.tm_mday, 2, 'T');
  digits(local.tm_hour, 2, ':');
  digits(local.tm_min, 2, ':');
  digits(local.tm_sec, 2, '.');
  digits(micros / 1000, 3, 0);
  if (micros % 1000 != 0) digits(micros % 1000, 3, 0);
  return QString::fromLatin1(buf, at - buf);
}

QString AppLogger::formatLine(std::chrono::system_clock::time_point time, const QString& category,
                              const QString& text) {
  return formatTime(time) % QStringLiteral(" [") % category % QStringLiteral("] ") % text;
}

const QStringList AppLogger::entries() const { return QStringList(_full.begin(), _full.end()); }
const QStringList AppLogger::uiEntries() const { return QStringList(_view.begin(), _view.end()); }

QString cleanLogText(const QString& text) {
  constexpr qsizetype maxTextLength = logTextLimit;
  const auto needsEscape = [](char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
  };
  bool clean = text.size() <= maxTextLength;
  for (qsizetype i = 0; clean && i < text.size(); ++i) clean = !needsEscape(text[i].unicode());
  if (clean) return text;

  QString out;
  out.reserve(std::min(text.size(), maxTextLength) + 32);
  qsizetype used = 0;
  for (; used < text.size() && out.size() < maxTextLength; ++used) {
    const char16_t c = text[used].unicode();
    if (!needsEscape(c)) {
      out += text[used];
    } else if (c == u'\n') {
      out += QLatin1String("\\n");
    } else if (c == u'\r') {
      out += QLatin1String("\\r");
    } else if (c == u'\t') {
      out += QLatin1String("\\t");
    } else if (c < 0x100) {
      out += QStringLiteral("\\x%1").arg(static_cast<int>(c), 2, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\u%1").arg(static_cast<int>(c), 4, 16, QLatin1Char('0'));
    }
  }
  if (used < text.size()) out += QStringLiteral("\u2026 (%1 more characters)").arg(text.size() - used);
  return out;
}

void AppLogger::_add(const QString& category, const QString& text) {
  const QString line = formatLine(std::chrono::system_clock::now(), category, cleanLogText(text));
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
