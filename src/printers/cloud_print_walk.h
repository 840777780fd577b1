#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "printers/cloud_print_file_resolver.h"

// Trying a cloud print job's files in turn, for the families that download the job
// themselves and send it to the printer.

// How one family sends a file and reads a failure.
struct CloudPrintWalk {
  // Names the printer in the "print started" line.
  QString family;
  // Downloads, uploads and starts one file.
  std::function<QCoro::Task<>(CloudPrintFile)> send;
  // A file failed: gives the error to log and to keep as the last one, or throws to stop
  // trying the other files. None: the failure as it is.
  std::function<std::exception_ptr(const CloudPrintFile&, std::exception_ptr)> failed;
};

// Logs the files a print message names.
void logCloudPrintFiles(const Json& payload, const QList<CloudPrintFile>& files);

// Sends the files in turn until one prints. When none did, fails with the count and the
// last failure. A freed owner or a canceled download ends the walk.
QCoro::Task<> printFirstWorkingFile(QPointer<QObject> owner, QList<CloudPrintFile> files,
                                    std::optional<QString> jobId, CloudPrintWalk walk);

// A download the server refused, told by its HTTP status and the file's field; any other
// failure as it is.
std::exception_ptr namingRefusedDownload(const CloudPrintFile& file, std::exception_ptr failure);
