#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>

#include "core/change_notifier.h"

// The one application log: two bounded rings of formatted lines, every line also
// written to standard output. Listeners hear only of lines the log view shows.
class AppLogger : public ChangeNotifier {
  Q_OBJECT
 public:
  static constexpr int fullCapacity = 800;
  static constexpr int viewCapacity = 600;

  static AppLogger& instance();

  void info(const QString& text) { _add(QStringLiteral("INFO"), text); }
  void warn(const QString& text) { _add(QStringLiteral("WARN"), text); }
  void error(const QString& text) { _add(QStringLiteral("ERROR"), text); }
  void upload(const QString& text) { _add(QStringLiteral("UPLOAD"), text); }
  void cloudPrint(const QString& text) { _add(QStringLiteral("PRINT"), text); }
  void event(const QString& text) { _add(QStringLiteral("EVENT"), text); }
  void debug(const QString& text) { _add(QStringLiteral("DEBUG"), text); }
  void camera(const QString& text) { _add(QStringLiteral("CAM"), text); }
  void mqtt(const QString& text) { _add(QStringLiteral("MQTT"), text); }

  const QStringList entries() const;
  const QStringList uiEntries() const;

  // Local ISO-8601 time, milliseconds, and microseconds only when they are not zero.
  static QString formatTime(std::chrono::system_clock::time_point time);
  static QString formatLine(std::chrono::system_clock::time_point time, const QString& category,
                            const QString& text);

  // Standard output copy; tests turn it off to keep their output readable.
  void setEchoToStdout(bool echo) { _echo = echo; }

 private:
  AppLogger() = default;
  void _add(const QString& category, const QString& text);

  std::deque<QString> _full;
  std::deque<QString> _view;
  bool _echo = true;
};

// Shorthand used across the code base.
inline AppLogger& appLog() { return AppLogger::instance(); }
