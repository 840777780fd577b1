#include "printers/bambu/bambu_ffmpeg_lookup.h"

#include "printers/bambu/bambu_camera_io.h"

QStringList bundledFfmpegCandidates(const QString& executableDir) {
  return {executableDir + QStringLiteral("/../Resources/ffmpeg"), executableDir + QStringLiteral("/ffmpeg")};
}

QStringList systemFfmpegCandidates() {
  return {QStringLiteral("/opt/homebrew/bin/ffmpeg"), QStringLiteral("/usr/local/bin/ffmpeg"),
          QStringLiteral("/usr/bin/ffmpeg")};
}

std::optional<QString> usableFfmpegPath(const QString& path, const FfmpegSearch& search) {
  if (path.isEmpty()) return std::nullopt;
  try {
    if (!search.fileExists(path)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  try {
    const QString resolved = search.resolveLinks(path);
    if (!resolved.isEmpty() && search.fileExists(resolved)) return resolved;
  } catch (...) {
  }
  return path;
}

QCoro::Task<FfmpegLookup> findFfmpeg(FfmpegSearch search) {
  FfmpegLookup lookup;
  for (const QString& candidate :
       bundledFfmpegCandidates(search.executableDir) + systemFfmpegCandidates()) {
    lookup.path = usableFfmpegPath(candidate, search);
    if (lookup.path) co_return lookup;
    lookup.tried << candidate;
  }
  for (const QString& shell : search.shells) {
    ProcessRun run;
    try {
      const QStringList arguments{QStringLiteral("-lc"), QStringLiteral("command -v ffmpeg")};
      run = co_await runProgram(shell, arguments, search.shellLimit);
    } catch (...) {
      continue;
    }
    if (run.crashed || run.exitCode != 0) continue;
    const QString line = QString::fromUtf8(run.standardOutput).trimmed().section(u'\n', 0, 0).trimmed();
    lookup.path = usableFfmpegPath(line, search);
    if (lookup.path) co_return lookup;
    lookup.tried << QStringLiteral("shell:") + line;
  }
  co_return lookup;
}

QCoro::Task<QString> rtspSocketTimeoutFlag(QString ffmpeg, std::chrono::milliseconds limit) {
  try {
    const QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-h"), QStringLiteral("demuxer=rtsp")};
    const ProcessRun run = co_await runProgram(ffmpeg, arguments, limit);
    if ((run.standardOutput + run.standardError).contains("-stimeout ")) co_return QStringLiteral("stimeout");
  } catch (...) {
  }
  co_return QStringLiteral("timeout");
}
