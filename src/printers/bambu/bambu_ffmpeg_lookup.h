#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// Where the RTSP camera looks for ffmpeg, and how it asks the file system and the
// login shells. Tests replace the parts.
struct FfmpegSearch {
  // Folder of the running executable: a bundled ffmpeg sits beside it.
  QString executableDir;
  // Login shells asked for "command -v ffmpeg", in order.
  QStringList shells;
  std::function<bool(const QString&)> fileExists;
  // The path with its symbolic links resolved, empty when that fails.
  std::function<QString(const QString&)> resolveLinks;
  // Longest run of one shell.
  std::chrono::milliseconds shellLimit{10000};
};

// What a lookup found: the ffmpeg to run (none: nothing usable), and every place it
// tried before ("shell:<answer>" for a shell's answer).
struct FfmpegLookup {
  std::optional<QString> path;
  QStringList tried;
};

// A bundled ffmpeg, beside the executable or in the bundle's resources.
QStringList bundledFfmpegCandidates(const QString& executableDir);
// The usual places of a system ffmpeg.
QStringList systemFfmpegCandidates();
// `path` when a file is there, with its links resolved when the target exists; none
// otherwise.
std::optional<QString> usableFfmpegPath(const QString& path, const FfmpegSearch& search);
// Bundled places first, then the system ones, then what the login shells answer.
QCoro::Task<FfmpegLookup> findFfmpeg(FfmpegSearch search);

// The name of ffmpeg's RTSP socket time-out option: "stimeout" for the builds that
// still list it, else "timeout" (also when ffmpeg cannot be asked).
QCoro::Task<QString> rtspSocketTimeoutFlag(QString ffmpeg, std::chrono::milliseconds limit);
