#pragma once

#include <QString>

// The longest text one log line carries; the rest is cut and counted.
inline constexpr qsizetype logTextLimit = 4096;

// A log line's text with control characters (CR, LF, ...) written as escapes and its
// length capped, so text from printers, the cloud or LAN clients can neither forge
// lines nor grow one without bound. Every line of the application log goes through it.
QString cleanLogText(const QString& text);
