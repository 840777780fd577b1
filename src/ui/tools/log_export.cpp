#include "ui/tools/log_export.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>

#include "core/os_error.h"
#include "core/temp_folder.h"
#include "platform/fd_limits.h"
#include "ui/tools/diagnostics_report.h"
#include "ui/tools/log_archive.h"

QStringList LogExport::standardFolders() {
  QStringList folders;
  folders << QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  folders << QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  folders << QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  try {
    folders << privateTempFolder();
  } catch (const std::exception&) {
    // A folder that cannot be named is left out.
  }
  folders.removeAll(QString());
  return folders;
}

void LogExport::writeFile(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  errno = 0;
  if (!file.open(QIODevice::WriteOnly)) {
    const int code = errno;
    throw OsError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()), code ? std::optional(code) : std::nullopt);
  }
  errno = 0;
  if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit()) {
    const int code = errno;
    const QString text = file.errorString();
    file.cancelWriting();
    throw OsError(QStringLiteral("Could not write %1: %2").arg(path, text), code ? std::optional(code) : std::nullopt);
  }
}

QString LogExport::writeToFirstFolder(const QStringList& folders, const QString& name, const QByteArray& bytes,
                                      const Writer& write) {
  std::exception_ptr last;
  for (const QString& folder : folders) {
    if (folder.isEmpty()) continue;
    try {
      errno = 0;
      if (!QDir().mkpath(folder)) {
        const int code = errno;
        throw OsError(QStringLiteral("Could not create folder %1").arg(folder), code ? std::optional(code) : std::nullopt);
      }
      const QString path = QDir(folder).absoluteFilePath(name);
      write(path, bytes);
      return path;
    } catch (const std::exception&) {
      last = std::current_exception();
    }
  }
  const QString detail = last ? errorText(last) : QStringLiteral("unknown");
  throw NoWritableFolder(QStringLiteral("No writable folder for logs (") + detail + QStringLiteral(")"), last);
}

QString LogExport::errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QString LogExport::shortError(const std::exception_ptr& error) {
  bool exhausted = FdLimits::isExhaustion(error);
  try {
    std::rethrow_exception(error);
  } catch (const NoWritableFolder& e) {
    // The folder errors say why; the summary only lists them.
    exhausted = exhausted || FdLimits::isExhaustion(e.last);
  } catch (...) {
  }
  return exhausted ? QStringLiteral("the bridge has too many files open") : errorText(error);
}

LogExport::Outcome LogExport::save(const Seams& seams, const QString& report, const QStringList& entries,
                                   TimePoint now) {
  std::exception_ptr failure;
  try {
    const QString name = DiagnosticsReport::archiveName(now);
    const QByteArray bytes = LogArchive::build({{QStringLiteral("diagnostics.txt"), report},
                                                {QStringLiteral("log.txt"), entries.join(QLatin1Char('\n'))}});
    const QString path = writeToFirstFolder(seams.folders, name, bytes, seams.write);
    if (seams.reveal) seams.reveal(path);
    return {true, path, QStringLiteral("Saved logs to ") + path, savedNoticeDuration};
  } catch (...) {
    failure = std::current_exception();
  }

  const bool copied = copy(seams, report, entries).ok;
  const QString notice =
      copied ? QStringLiteral("Could not save a file (") + shortError(failure) +
                   QStringLiteral("). The diagnostics were copied to the clipboard instead \u2014 paste them into an "
                                  "email to support.")
             : QStringLiteral("Could not save logs: ") + errorText(failure);
  return {false, std::nullopt, notice, failedNoticeDuration};
}

LogExport::Outcome LogExport::copy(const Seams& seams, const QString& report, const QStringList& entries) {
  bool copied = false;
  try {
    copied = seams.copy && seams.copy(DiagnosticsReport::clipboardText(report, entries));
  } catch (...) {
    copied = false;
  }
  if (copied) {
    return {true, std::nullopt,
            QStringLiteral("Diagnostics and recent logs copied \u2014 paste them into an email to support."),
            copyNoticeDuration};
  }
  return {false, std::nullopt, QStringLiteral("Could not copy diagnostics to the clipboard."), copyNoticeDuration};
}
