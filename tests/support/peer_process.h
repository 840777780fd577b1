#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// An external test peer (broker, cloud double, FTPS server, ...). It is started in a
// process group of its own, counted ready when a line of its output matches
// `readyPattern` and/or a TCP connect to host:port succeeds, and always stopped
// (whole group) when the object goes away.
class PeerProcess {
 public:
  struct Options {
    QString program;
    QStringList arguments;
    QString workingDirectory;
    std::optional<QProcessEnvironment> environment;
    QString readyPattern;          // regex on stdout/stderr lines; empty: not used
    QString readyHost;             // with readyPort: wait until it accepts TCP
    quint16 readyPort = 0;
    std::chrono::milliseconds readyTimeout{15000};
  };

  PeerProcess() = default;
  explicit PeerProcess(Options options);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts and waits until ready; throws BridgeException with the peer's output when
  // it exits or does not become ready in time.
  void start();
  void stop();

  // Pauses / resumes the whole process group (SIGSTOP / SIGCONT).
  void freeze();
  void thaw();

  bool isRunning() const;
  qint64 pid() const;
  QString output() const;  // everything the peer wrote so far
  // Waits until a later output line matches `pattern`; returns whether it did.
  bool waitForOutput(const QString& pattern, std::chrono::milliseconds limit);

 private:
  void _drain();
  bool _tcpReady() const;

  Options _options;
  QProcess _process;
  QString _output;
  qint64 _pid = 0;
};
