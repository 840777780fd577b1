#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

#include "core/async.h"

// Child programs of the Bambu file transfer, awaited on the event loop with limits of
// our own.
namespace bambu_ftp_io {

// Outcome of a child program run to completion.
struct ChildResult {
  bool started = false;  // false: the program could not be run (see `error`)
  bool crashed = false;
  int exitCode = -1;
  QByteArray standardOutput;
  QByteArray standardError;
  QString error;  // why it could not run or ended abnormally
  bool timedOut = false;
};

struct ChildOptions {
  // Variables added to the bridge's own environment.
  QProcessEnvironment extraEnvironment;
  // Written to the child's standard input, which is then closed.
  QByteArray standardInput;
  // None: no limit of our own; else the child is killed when it runs longer.
  std::optional<std::chrono::milliseconds> limit;
};

// Runs `program` with `arguments` (never through a shell) and waits for its end.
QCoro::Task<ChildResult> runChild(QString program, QStringList arguments, ChildOptions options = {});

}  // namespace bambu_ftp_io
