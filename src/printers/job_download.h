#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/errors.h"

class QNetworkReply;
class QSaveFile;

// Limits of a job-file download.
struct JobDownloadTimings {
  // No byte for this long ends the download.
  std::chrono::milliseconds stall{60000};
  // The whole download may take at most this long.
  std::chrono::milliseconds total{std::chrono::minutes(30)};
};

// How large a job file may be, and how much of the disk it may take.
struct JobFileLimits {
  static constexpr qint64 defaultMaxBytes = 4LL * 1024 * 1024 * 1024;
  static constexpr qint64 defaultMinFreeBytes = 256LL * 1024 * 1024;
  // The setting (in the store, a whole number of MiB) that replaces `maxBytes`.
  static constexpr const char* maxSizeSetting = "max_job_file_mib";

  // The largest job file downloaded.
  qint64 maxBytes = defaultMaxBytes;
  // A download never leaves less than this free on the disk of the job folder.
  qint64 minFreeBytes = defaultMinFreeBytes;
  // Free bytes on the disk that holds a folder, negative when not known; the
  // platform's answer when empty.
  std::function<qint64(const QString& folder)> freeBytes;

  // The limits cloud prints are downloaded with; the defaults until start-up applies
  // the setting.
  static const JobFileLimits& current();
  static void setCurrent(JobFileLimits limits);
  // The largest file for the setting's value (none: not set, the default). A value
  // that is not a whole number of MiB above 0 is logged and gives the default.
  static qint64 maxBytesFromSetting(const std::optional<QString>& mebibytes);
};

// The server answered the download with a status other than 200. Families that name
// the refusal in their own words read the status from here.
class DownloadRefused : public StateError {
 public:
  explicit DownloadRefused(int status);
  int status() const { return _status; }

 private:
  int _status;
};

// The job file is larger than the limit, or the disk has no room for it.
class JobFileRefused : public StateError {
 public:
  using StateError::StateError;
};

// The download was stopped because the job was canceled or its printer went away. A
// print that meets it stops trying its other files.
class JobDownloadCanceled : public StateError {
 public:
  JobDownloadCanceled();
};

// Fetches the job file of a cloud print onto disk, for any printer family. The body
// streams to the file as it arrives, so memory stays flat whatever the file's size;
// the file replaces any earlier one of that name only when the download is complete.
// The address is never logged nor repeated in errors: signed addresses carry
// credentials.
class JobDownload {
 public:
  using Timings = JobDownloadTimings;

  // Downloads `url` into `path` and returns the number of bytes written. Only http and
  // https addresses are fetched. A status other than 200 fails with DownloadRefused,
  // "Failed to download print file (HTTP <status>)"; a file over the size limit, or
  // one the disk has no room for, with JobFileRefused (checked before the download,
  // at the answer's announced length and while the body arrives); a cancel with
  // JobDownloadCanceled; transport failures and time-outs pass through with their own
  // errors. Limits: the current ones when none are given.
  static QCoro::Task<qint64> toFile(QString url, QString path, JobDownloadTimings timings = {},
                                    std::optional<JobFileLimits> limits = std::nullopt);

  // Stops every download under way into `folder`; each fails with JobDownloadCanceled.
  // The number stopped.
  static int cancelInto(const QString& folder);

  // Removes what a job left in `folder` (files of a download or send cut off by a
  // crash), all files but those named in `keep`; the number removed.
  static int removeLeftovers(const QString& folder, const QStringList& keep);

 private:
  struct Running;
  // The downloads under way.
  static std::vector<std::shared_ptr<Running>>& _running();
  static QCoro::Task<qint64> _receive(QNetworkReply* reply, QSaveFile& file, QString path, Timings timings,
                                      JobFileLimits limits, std::shared_ptr<Running> running);
};

// Removes a job file when it goes out of scope: whichever way sending a cloud print
// ends (printing, failing, canceled), nothing of the job stays in the data folder.
class JobFileCleanup {
 public:
  explicit JobFileCleanup(QString path) : _path(std::move(path)) {}
  ~JobFileCleanup();
  JobFileCleanup(const JobFileCleanup&) = delete;
  JobFileCleanup& operator=(const JobFileCleanup&) = delete;

 private:
  QString _path;
};
