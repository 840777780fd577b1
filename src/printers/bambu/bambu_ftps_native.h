#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/errors.h"

class QSslSocket;
class QTcpSocket;

// One reply of an FTP server: its code and its text (every line of a multi-line
// reply joined with "\n", the code digits kept at the start).
struct FtpReply {
  int code = 0;
  QString text;

  bool operator==(const FtpReply&) const = default;
};

// The server answered a command with a code the client did not expect. The text is
// the command's label, " → " and the reply's text; a password never shows in it.
class FtpReplyException : public BridgeException {
 public:
  FtpReplyException(const QString& label, FtpReply reply);
  const QString& label() const { return _label; }
  const FtpReply& reply() const { return _reply; }

 private:
  QString _label;
  FtpReply _reply;
};

// A reply that is no FTP reply ("bad FTP reply: …", "bad PASV reply: …").
class FtpFormatError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// The control or data connection failed or closed under the client.
class FtpConnectionError : public BridgeException {
 public:
  using BridgeException::BridgeException;
};

// Durations of the built-in FTPS client.
struct BambuFtpsNativeTimings {
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds dataCloseWait{10000};
  std::chrono::milliseconds quitWait{5000};
  // The final reply after STOR gets at least this long, whatever the reply time-out.
  std::chrono::milliseconds minimumFinalReplyWait{60000};
  // Data transfer limit: this plus one second per transferFloorBytesPerSecond.
  std::chrono::milliseconds transferAllowance{60000};
};

// Minimal client for the FTP server of Bambu Lab printers: implicit FTPS (TLS from the
// first byte) on the control connection, user "bblp" with the LAN access code, passive
// mode with a plain data connection. One instance serves one operation and must live
// until that operation has completed.
class BambuFtpsNative {
 public:
  using Timings = BambuFtpsNativeTimings;
  static constexpr qint64 transferFloorBytesPerSecond = 51200;

  using LogCallback = std::function<void(const QString&)>;

  BambuFtpsNative(QString host, QString accessCode, quint16 port,
                  std::chrono::milliseconds replyTimeout, LogCallback log = {},
                  Timings timings = {});
  ~BambuFtpsNative();
  BambuFtpsNative(const BambuFtpsNative&) = delete;
  BambuFtpsNative& operator=(const BambuFtpsNative&) = delete;

  // Stores the local file under `remotePath`; completes when the printer confirmed it.
  QCoro::Task<> upload(QString localPath, QString remotePath);
  // True when the file was deleted, false when the printer answered 550.
  QCoro::Task<bool> deleteFile(QString remotePath);

  // The data port of a PASV reply (fifth number × 256 + sixth).
  static int parsePasvPort(const QString& replyText);
  // How long the data transfer of a file of `size` bytes may take.
  static std::chrono::milliseconds transferTimeLimit(qint64 size, const Timings& timings = {});

 private:
  using Clock = std::chrono::steady_clock;

  QCoro::Task<> _connectAndLogin();
  QCoro::Task<FtpReply> _command(const QString& command, std::optional<QList<int>> expected,
                                 bool redact = false);
  QCoro::Task<FtpReply> _expect(std::optional<QString> label, std::optional<QList<int>> expected,
                                std::optional<std::chrono::milliseconds> wait = std::nullopt);
  QCoro::Task<FtpReply> _readReply(Clock::time_point deadline, QString timeoutText);
  QCoro::Task<QString> _nextLine(Clock::time_point deadline, QString timeoutText);
  QCoro::Task<> _quitAndClose();
  QCoro::Task<> _uploadSteps(QString localPath, QString remotePath, qint64 size,
                             Clock::time_point started);
  QCoro::Task<> _sendFile(QTcpSocket* data, QString localPath, qint64 size);
  QCoro::Task<> _closeData(std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)>& data);
  void _log(const QString& message) const;
  std::optional<QString> _takeLine();

  QString _host;
  QString _accessCode;
  quint16 _port;
  std::chrono::milliseconds _replyTimeout;
  LogCallback _logCallback;
  Timings _timings;

  QPointer<QSslSocket> _control;
  QByteArray _input;
  bool _inputEnded = false;

  // The fuzz target (fuzz/targets/ftp_reply.cpp) feeds the reply reader directly.
  friend struct BambuFtpsNativeFeed;
};
