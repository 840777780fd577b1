#include "printers/bambu/bambu_ftp_io.h"

#include <QProcess>

namespace bambu_ftp_io {

QCoro::Task<ChildResult> runChild(QString program, QStringList arguments, ChildOptions options) {
  ChildResult result;
  // Freed later: this coroutine resumes inside the process's own signals.
  std::unique_ptr<QProcess, void (*)(QProcess*)> process(new QProcess, [](QProcess* p) {
    p->disconnect();
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(1000);
    }
    p->deleteLater();
  });
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& key : options.extraEnvironment.keys()) {
    environment.insert(key, options.extraEnvironment.value(key));
  }
  process->setProcessEnvironment(environment);
  process->setProgram(program);
  process->setArguments(arguments);

  auto done = std::make_shared<async_detail::Completion>();
  auto* d = done.get();
  bool failedToStart = false;
  QObject::connect(process.get(), &QProcess::finished, d, [d] {
    if (!d->done) d->finish();
  });
  QObject::connect(process.get(), &QProcess::errorOccurred, d,
                   [d, &failedToStart](QProcess::ProcessError error) {
                     if (error == QProcess::FailedToStart) {
                       failedToStart = true;
                       if (!d->done) d->finish();
                     }
                   });
  process->start();
  if (!options.standardInput.isEmpty()) process->write(options.standardInput);
  process->closeWriteChannel();

  if (!d->done) {
    if (options.limit) {
      if (!co_await async_detail::waitFor(done, d, *options.limit)) {
        result.timedOut = true;
        process->kill();
        if (!d->done) co_await async_detail::waitFor(done, d, std::chrono::seconds(5));
      }
    } else {
      co_await async_detail::untilDone(d);
    }
  }

  if (failedToStart) {
    result.error = process->errorString();
    co_return result;
  }
  result.started = true;
  result.standardOutput = process->readAllStandardOutput();
  result.standardError = process->readAllStandardError();
  result.crashed = process->exitStatus() == QProcess::CrashExit || result.timedOut;
  result.exitCode = process->exitCode();
  if (result.timedOut) {
    result.error = QStringLiteral("timed out");
  } else if (result.crashed) {
    result.error = process->errorString();
  }
  co_return result;
}

}  // namespace bambu_ftp_io
