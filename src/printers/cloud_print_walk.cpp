#include "printers/cloud_print_walk.h"

#include <QStringList>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "printers/job_download.h"

void logCloudPrintFiles(const Json& payload, const QList<CloudPrintFile>& files) {
  QStringList fields;
  for (const CloudPrintFile& file : files) fields << file.jobField;
  appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                     .arg(json::memberText(payload, "jobId").value_or(QStringLiteral("?")),
                          json::memberText(payload, "jobName").value_or(QStringLiteral("?")),
                          fields.join(QStringLiteral(", "))));
}

QCoro::Task<> printFirstWorkingFile(QPointer<QObject> owner, QList<CloudPrintFile> files,
                                    std::optional<QString> jobId, CloudPrintWalk walk) {
  std::exception_ptr last;
  for (const CloudPrintFile& file : files) {
    appLog().cloudPrint(QStringLiteral("downloading %1 from %2").arg(file.fileName, file.jobField));
    QCoro::Task<> send = walk.send(file);
    const Attempt<void> attempt = co_await tryAwait(std::move(send));
    if (!owner) std::rethrow_exception(attempt.failure ? attempt.failure : std::make_exception_ptr(OwnerGone()));
    if (!attempt.failed()) {
      appLog().cloudPrint(QStringLiteral("%1 print started jobId=%2 via %3")
                              .arg(walk.family, jobId.value_or(QStringLiteral("?")), file.jobField));
      co_return;
    }
    try {
      std::rethrow_exception(attempt.failure);
    } catch (const OwnerGone&) {
      // A part the file went through is gone: no other file can go that way either.
      throw;
    } catch (const JobDownloadCanceled&) {
      // The job itself was called off.
      throw;
    } catch (...) {
    }
    last = walk.failed ? walk.failed(file, attempt.failure) : attempt.failure;
    appLog().warn(QStringLiteral("Print download/upload failed for %1: %2").arg(file.jobField, describeException(last)));
  }
  throw StateError(QStringLiteral("All print file URLs failed (%1 tried): %2")
                       .arg(files.size())
                       .arg(describeException(last)));
}

std::exception_ptr namingRefusedDownload(const CloudPrintFile& file, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DownloadRefused& refused) {
    return std::make_exception_ptr(
        StateError(QStringLiteral("HTTP %1 from %2").arg(refused.status()).arg(file.jobField)));
  } catch (...) {
    return failure;
  }
}
