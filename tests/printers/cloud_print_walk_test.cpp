#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>

#include "core/async.h"
#include "core/errors.h"
#include "printers/cloud_print_walk.h"
#include "printers/job_download.h"
#include "support/test_support.h"

namespace {

QCoro::Task<> walkOutcome(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
  co_return;
}

CloudPrintFile walkFile(const char* field) {
  CloudPrintFile file;
  file.jobField = QString::fromUtf8(field);
  file.fileName = QStringLiteral("cube.gcode");
  file.url = QStringLiteral("http://127.0.0.1:1/cube.gcode");
  return file;
}

// Ends the walk on a failure whose text is "stop", as a family does for a job that
// cannot be mapped; names refused downloads otherwise.
std::exception_ptr stopsAtStop(const CloudPrintFile& file, std::exception_ptr failure) {
  if (describeException(failure) == QStringLiteral("stop")) std::rethrow_exception(failure);
  return namingRefusedDownload(file, failure);
}

}  // namespace

TEST(CloudPrintWalk, FilesAreTriedInTurnUntilOnePrints) {
  const auto refused = std::make_exception_ptr(DownloadRefused(404));
  const auto stop = std::make_exception_ptr(StateError(QStringLiteral("stop")));
  const auto other = std::make_exception_ptr(StateError(QStringLiteral("upload failed")));
  const auto gone = std::make_exception_ptr(OwnerGone());
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> outcomes;  // one per file, null: it prints
    bool freesOwner = false;                   // the owner is freed during the first file
    QStringList tried;
    QString failure;
    QStringList warnings;
  };
  const std::vector<Case> cases = {
      {"a refused download names its status and field; the next file prints", {refused, nullptr}, false,
       {"gcodeFile", "gcode_file"}, "",
       {"Print download/upload failed for gcodeFile: HTTP 404 from gcodeFile"}},
      {"every file fails: the count and the last failure", {refused, other}, false, {"gcodeFile", "gcode_file"},
       "All print file URLs failed (2 tried): upload failed",
       {"Print download/upload failed for gcodeFile: HTTP 404 from gcodeFile",
        "Print download/upload failed for gcode_file: upload failed"}},
      {"a failure the family stops at ends the job", {stop, nullptr}, false, {"gcodeFile"}, "stop", {}},
      {"a freed part ends the job", {gone, nullptr}, false, {"gcodeFile"}, "Owner was disposed", {}},
      {"a freed owner passes the file's failure on", {other, nullptr}, true, {"gcodeFile"}, "upload failed", {}},
      {"a freed owner fails a file that printed", {nullptr, nullptr}, true, {"gcodeFile"}, "Owner was disposed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* owner = new QObject;
    QPointer<QObject> guard(owner);
    QStringList tried;
    CloudPrintWalk walk;
    walk.family = QStringLiteral("Test");
    walk.send = [&, owner](CloudPrintFile file) {
      if (c.freesOwner && tried.isEmpty()) delete owner;
      const std::exception_ptr outcome = c.outcomes.at(static_cast<size_t>(tried.size()));
      tried << file.jobField;
      return walkOutcome(outcome);
    };
    walk.failed = stopsAtStop;
    LogCapture log;
    EXPECT_EQ(failureOf(printFirstWorkingFile(owner, {walkFile("gcodeFile"), walkFile("gcode_file")},
                                              QStringLiteral("7"), std::move(walk))),
              c.failure);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(log.messages(QStringLiteral("WARN")), c.warnings);
    const QStringList downloads = log.messages(QStringLiteral("PRINT")).filter(QStringLiteral("downloading"));
    EXPECT_EQ(downloads.size(), c.tried.size());
    EXPECT_EQ(log.contains(QStringLiteral("Test print started jobId=7 via ") + c.tried.last()), c.failure.isEmpty());
    delete guard.data();
  }
}
