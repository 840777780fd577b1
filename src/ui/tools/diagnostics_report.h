#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

class BridgeManagerApi;

// The plain-text support material of the tools page: the diagnostics report, the
// clipboard text with the recent log, and the name of the logs archive. Time comes in
// as a value so tests can fix it.
namespace DiagnosticsReport {

using TimePoint = std::chrono::system_clock::time_point;

// Lines kept in the clipboard text; the archive holds the whole log.
inline constexpr int clipboardLogLines = 300;

// The report: versions, cloud and LAN camera status, the account's e-mail (never the
// PIN), every configured printer's state and the health document. Ends with a line feed.
QString build(const BridgeManagerApi& manager, TimePoint now);

// The report followed by the newest log lines (at most 300) for pasting into an e-mail.
QString clipboardText(const QString& report, const QStringList& entries);

// "ventrix-bridge-logs-2026-12-17T11-05-09.zip" in local time.
QString archiveName(TimePoint now);

}  // namespace DiagnosticsReport
