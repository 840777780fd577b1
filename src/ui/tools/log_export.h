#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "core/errors.h"

// Saving the logs archive for support: the folders tried in turn, the reveal of the
// saved file, and the clipboard as the fallback when no file can be written. Nothing
// here waits, so a page can run it from a click and drop only the notice when it is gone.
class LogExport {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Writer = std::function<void(const QString& path, const QByteArray& bytes)>;

  static constexpr std::chrono::milliseconds savedNoticeDuration{6000};
  static constexpr std::chrono::milliseconds failedNoticeDuration{10000};
  static constexpr std::chrono::milliseconds copyNoticeDuration{4000};

  // Every folder failed; carries the last folder's failure so its cause can be told.
  class NoWritableFolder : public StateError {
   public:
    NoWritableFolder(const QString& message, std::exception_ptr last) : StateError(message), last(std::move(last)) {}
    std::exception_ptr last;
  };

  struct Seams {
    // Tried in order; empty entries are skipped.
    QStringList folders = standardFolders();
    Writer write = writeFile;
    // Shows the saved file to the user; failures are not looked at.
    std::function<void(const QString& path)> reveal;
    // Puts plain text on the clipboard; true when it worked.
    std::function<bool(const QString& text)> copy;
  };

  struct Outcome {
    bool ok = false;
    std::optional<QString> path;  // the saved file
    QString notice;
    std::chrono::milliseconds duration{0};
  };

  // Downloads, the application data folder, Documents, the bridge's private temporary
  // folder; a folder the platform cannot name is left out.
  static QStringList standardFolders();
  // Writes `bytes` to `path` atomically and flushed; throws OsError.
  static void writeFile(const QString& path, const QByteArray& bytes);
  // Creates the first folder that works (with its parents) and writes `name` there;
  // gives the full path. Throws NoWritableFolder when every folder fails.
  static QString writeToFirstFolder(const QStringList& folders, const QString& name, const QByteArray& bytes,
                                    const Writer& write = writeFile);
  // The error's text, or "the bridge has too many files open" for descriptor exhaustion.
  static QString shortError(const std::exception_ptr& error);
  static QString errorText(const std::exception_ptr& error);

  // Builds the archive (report and the whole log), writes and reveals it; on any failure
  // copies the report with the recent log to the clipboard instead. Never throws.
  static Outcome save(const Seams& seams, const QString& report, const QStringList& entries, TimePoint now);
  // Copies the report with the recent log; the notice says whether it worked.
  static Outcome copy(const Seams& seams, const QString& report, const QStringList& entries);
};
