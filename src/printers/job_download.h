#pragma once

#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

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

// The server answered the download with a status other than 200. Families that name
// the refusal in their own words read the status from here.
class DownloadRefused : public StateError {
 public:
  explicit DownloadRefused(int status);
  int status() const { return _status; }

 private:
  int _status;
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
  // "Failed to download print file (HTTP <status>)"; transport failures and time-outs
  // pass through with their own errors.
  static QCoro::Task<qint64> toFile(QString url, QString path, JobDownloadTimings timings = {});

 private:
  static QCoro::Task<qint64> _receive(QNetworkReply* reply, QSaveFile& file, QString path, Timings timings);
};
