#include "support/peer_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "core/errors.h"

PeerProcess::PeerProcess(Options options) : _options(std::move(options)) {}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::start() {
  _process.setProgram(_options.program);
  _process.setArguments(_options.arguments);
  if (!_options.workingDirectory.isEmpty()) _process.setWorkingDirectory(_options.workingDirectory);
  if (_options.environment) _process.setProcessEnvironment(*_options.environment);
  _process.setProcessChannelMode(QProcess::MergedChannels);
  // Own process group, so stop() also ends children (npm, shells).
  _process.setChildProcessModifier([] { ::setpgid(0, 0); });
  _process.start();
  if (!_process.waitForStarted(5000)) {
    throw BridgeException(QStringLiteral("peer %1 did not start: %2")
                              .arg(_options.program, _process.errorString()));
  }
  _pid = _process.processId();

  QElapsedTimer elapsed;
  elapsed.start();
  const QRegularExpression ready(_options.readyPattern);
  while (true) {
    _drain();
    bool patternOk = _options.readyPattern.isEmpty() || ready.match(_output).hasMatch();
    bool tcpOk = _options.readyPort == 0 || _tcpReady();
    if (patternOk && tcpOk) return;
    if (_process.state() == QProcess::NotRunning) {
      throw BridgeException(QStringLiteral("peer %1 exited before it was ready:\n%2")
                                .arg(_options.program, _output));
    }
    if (elapsed.elapsed() > _options.readyTimeout.count()) {
      const QString out = _output;
      stop();
      throw BridgeException(
          QStringLiteral("peer %1 was not ready in time:\n%2").arg(_options.program, out));
    }
    _process.waitForReadyRead(50);
    QCoreApplication::processEvents();
  }
}

void PeerProcess::stop() {
  if (_pid > 0 && _process.state() != QProcess::NotRunning) {
    ::kill(-static_cast<pid_t>(_pid), SIGCONT);
    ::kill(-static_cast<pid_t>(_pid), SIGTERM);
    if (!_process.waitForFinished(3000)) {
      ::kill(-static_cast<pid_t>(_pid), SIGKILL);
      _process.waitForFinished(3000);
    }
  } else if (_pid > 0) {
    ::kill(-static_cast<pid_t>(_pid), SIGKILL);  // leftovers of the group
  }
  _drain();
  _pid = 0;
}

void PeerProcess::freeze() {
  if (_pid > 0) ::kill(-static_cast<pid_t>(_pid), SIGSTOP);
}

void PeerProcess::thaw() {
  if (_pid > 0) ::kill(-static_cast<pid_t>(_pid), SIGCONT);
}

bool PeerProcess::isRunning() const { return _process.state() != QProcess::NotRunning; }

qint64 PeerProcess::pid() const { return _pid; }

QString PeerProcess::output() const {
  const_cast<PeerProcess*>(this)->_drain();
  return _output;
}

bool PeerProcess::waitForOutput(const QString& pattern, std::chrono::milliseconds limit) {
  const QRegularExpression re(pattern);
  const qsizetype from = _output.size();
  QElapsedTimer elapsed;
  elapsed.start();
  while (elapsed.elapsed() <= limit.count()) {
    _drain();
    if (re.match(_output.mid(from)).hasMatch()) return true;
    _process.waitForReadyRead(20);
    QCoreApplication::processEvents();
  }
  return false;
}

void PeerProcess::_drain() { _output += QString::fromUtf8(_process.readAll()); }

bool PeerProcess::_tcpReady() const {
  QTcpSocket socket;
  socket.connectToHost(_options.readyHost.isEmpty() ? QStringLiteral("127.0.0.1") : _options.readyHost,
                       _options.readyPort);
  const bool ok = socket.waitForConnected(200);
  socket.abort();
  return ok;
}
