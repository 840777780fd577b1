#include "printers/bambu/bambu_ftps_native.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <cmath>

#include "core/async.h"

using namespace std::chrono_literals;

namespace {

constexpr qint64 chunkSize = 64 * 1024;
// Bytes queued on the data socket before the sender waits: keeps memory flat whatever
// the file size.
constexpr qint64 sendWindow = 512 * 1024;

// Expected reply codes (built outside the co_await expressions: GCC 12 miscompiles
// braced lists there).
template <typename... Codes>
QList<int> codes(Codes... values) {
  QList<int> list;
  (list.append(values), ...);
  return list;
}

void discardSocket(QAbstractSocket* socket) {
  if (!socket) return;
  socket->disconnect();
  socket->abort();
  // Later: the caller may be running inside one of the socket's own signals.
  socket->deleteLater();
}

QString socketFailure(QAbstractSocket* socket, const QString& what) {
  const QString reason = socket->errorString();
  return reason.isEmpty() ? what : what + QStringLiteral(": ") + reason;
}

}  // namespace

FtpReplyException::FtpReplyException(const QString& label, FtpReply reply)
    : BridgeException(label + QStringLiteral(" → ") + reply.text),
      _label(label),
      _reply(std::move(reply)) {}

BambuFtpsNative::BambuFtpsNative(QString host, QString accessCode, quint16 port,
                                 std::chrono::milliseconds replyTimeout, LogCallback log,
                                 Timings timings)
    : _host(std::move(host)),
      _accessCode(std::move(accessCode)),
      _port(port),
      _replyTimeout(replyTimeout),
      _logCallback(std::move(log)),
      _timings(timings) {}

BambuFtpsNative::~BambuFtpsNative() { discardSocket(_control.data()); }

int BambuFtpsNative::parsePasvPort(const QString& replyText) {
  static const QRegularExpression numbers(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
  const auto match = numbers.match(replyText);
  bool highOk = false;
  bool lowOk = false;
  const int high = match.hasMatch() ? match.captured(5).toInt(&highOk) : 0;
  const int low = match.hasMatch() ? match.captured(6).toInt(&lowOk) : 0;
  // Each part is one byte of the port; a larger one would wrap into some other port.
  if (!highOk || !lowOk || high < 0 || high > 255 || low < 0 || low > 255)
    throw FtpFormatError(QStringLiteral("bad PASV reply: ") + replyText);
  return high * 256 + low;
}

std::chrono::milliseconds BambuFtpsNative::transferTimeLimit(qint64 size, const Timings& timings) {
  return std::chrono::seconds(std::max<qint64>(size, 0) / transferFloorBytesPerSecond) +
         timings.transferAllowance;
}

void BambuFtpsNative::_log(const QString& message) const {
  if (_logCallback) _logCallback(message);
}

QCoro::Task<> BambuFtpsNative::_connectAndLogin() {
  discardSocket(_control.data());
  _input.clear();
  _inputEnded = false;
  auto* socket = new QSslSocket;
  _control = socket;
  socket->setProxy(QNetworkProxy::NoProxy);
  // The printer presents a self-signed certificate: accepting it is what it speaks.
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);
  socket->connectToHostEncrypted(_host, _port);
  const auto deadline = std::chrono::steady_clock::now() + _timings.connectTimeout;
  while (!socket->isEncrypted()) {
    if (socket->state() == QAbstractSocket::UnconnectedState && socket->error() != QAbstractSocket::UnknownSocketError) {
      throw FtpConnectionError(socketFailure(socket, QStringLiteral("FTPS connect to %1:%2 failed").arg(_host).arg(_port)));
    }
    const bool fired = co_await waitForSignal(socket, timeLeft(deadline), &QSslSocket::encrypted,
                                              &QSslSocket::errorOccurred, &QSslSocket::disconnected);
    if (!_control) throw FtpConnectionError(QStringLiteral("FTP control connection closed"));
    if (socket->isEncrypted()) break;
    if (!fired) {
      throw FtpConnectionError(QStringLiteral("FTPS connect to %1:%2 timed out").arg(_host).arg(_port));
    }
    if (socket->state() != QAbstractSocket::ConnectedState &&
        socket->state() != QAbstractSocket::ConnectingState &&
        socket->state() != QAbstractSocket::HostLookupState) {
      throw FtpConnectionError(socketFailure(socket, QStringLiteral("FTPS connect to %1:%2 failed").arg(_host).arg(_port)));
    }
  }

  co_await _expect(std::nullopt, codes(220));
  const FtpReply user = co_await _command(QStringLiteral("USER bblp"), codes(230, 331));
  if (user.code == 331) {
    co_await _command(QStringLiteral("PASS ") + _accessCode, codes(230), true);
  }
}

QCoro::Task<FtpReply> BambuFtpsNative::_command(const QString& command,
                                                std::optional<QList<int>> expected, bool redact) {
  if (!_control || _control->state() != QAbstractSocket::ConnectedState) {
    throw FtpConnectionError(QStringLiteral("FTP control connection closed"));
  }
  _control->write(command.toUtf8() + "\r\n");
  _control->flush();
  // Named first: GCC 12 destroys a conditional's temporary twice inside co_await.
  const std::optional<QString> label = redact ? QStringLiteral("PASS ****") : command;
  co_return co_await _expect(label, std::move(expected));
}

QCoro::Task<FtpReply> BambuFtpsNative::_expect(std::optional<QString> label,
                                               std::optional<QList<int>> expected,
                                               std::optional<std::chrono::milliseconds> wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(_replyTimeout);
  QString timeoutText = QStringLiteral("no FTP reply");
  if (label) timeoutText += QStringLiteral(" to ") + *label;
  const FtpReply reply = co_await _readReply(deadline, timeoutText);
  if (expected && !expected->contains(reply.code)) {
    throw FtpReplyException(label.value_or(QStringLiteral("connect")), reply);
  }
  co_return reply;
}

QCoro::Task<FtpReply> BambuFtpsNative::_readReply(Clock::time_point deadline, QString timeoutText) {
  const QString first = co_await _nextLine(deadline, timeoutText);
  bool ok = false;
  const int code = first.size() >= 3 ? first.left(3).toInt(&ok, 10) : 0;
  // toInt accepts a sign or blanks; a reply code is three digits.
  const bool digits = first.size() >= 3 && first.at(0).isDigit() && first.at(1).isDigit() &&
                      first.at(2).isDigit();
  if (!ok || !digits) throw FtpFormatError(QStringLiteral("bad FTP reply: ") + first);
  FtpReply reply{code, first};
  if (first.size() > 3 && first.at(3) == QLatin1Char('-')) {
    const QString end = first.left(3) + QLatin1Char(' ');
    while (true) {
      const QString line = co_await _nextLine(deadline, timeoutText);
      reply.text += QLatin1Char('\n') + line;
      if (line.startsWith(end)) break;
    }
  }
  co_return reply;
}

std::optional<QString> BambuFtpsNative::_takeLine() {
  for (qsizetype i = 0; i < _input.size(); ++i) {
    const char c = _input.at(i);
    if (c == '\n') {
      const QString line = QString::fromUtf8(_input.left(i));
      _input.remove(0, i + 1);
      return line;
    }
    if (c == '\r') {
      // A CR at the very end may be the first half of CR LF: wait for the next byte.
      if (i + 1 >= _input.size() && !_inputEnded) return std::nullopt;
      const QString line = QString::fromUtf8(_input.left(i));
      const qsizetype skip = (i + 1 < _input.size() && _input.at(i + 1) == '\n') ? 2 : 1;
      _input.remove(0, i + skip);
      return line;
    }
  }
  return std::nullopt;
}

QCoro::Task<QString> BambuFtpsNative::_nextLine(Clock::time_point deadline, QString timeoutText) {
  while (true) {
    if (QSslSocket* socket = _control.data()) {
      _input += socket->readAll();
      if (socket->state() != QAbstractSocket::ConnectedState) _inputEnded = true;
    } else {
      _inputEnded = true;
    }
    if (auto line = _takeLine()) co_return *line;
    if (_inputEnded) {
      if (!_input.isEmpty()) {
        const QString rest = QString::fromUtf8(_input);
        _input.clear();
        co_return rest;
      }
      throw FtpConnectionError(QStringLiteral("FTP control connection closed"));
    }
    if (timeLeft(deadline).count() == 0) throw TimeoutError(timeoutText);
    co_await waitForSignal(_control.data(), timeLeft(deadline), &QSslSocket::readyRead,
                           &QSslSocket::disconnected, &QSslSocket::errorOccurred);
  }
}

QCoro::Task<> BambuFtpsNative::_quitAndClose() {
  if (QSslSocket* socket = _control.data()) {
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->write("QUIT\r\n");
      socket->flush();
      if (socket->bytesToWrite() > 0) {
        co_await waitForSignal(socket, _timings.quitWait, &QSslSocket::encryptedBytesWritten,
                               &QSslSocket::disconnected, &QSslSocket::errorOccurred);
      }
    }
  }
  QSslSocket* socket = _control.data();
  _control = nullptr;
  _input.clear();
  _inputEnded = true;
  discardSocket(socket);
}

QCoro::Task<bool> BambuFtpsNative::deleteFile(QString remotePath) {
  std::exception_ptr failure;
  bool deleted = false;
  try {
    co_await _connectAndLogin();
    const QString command = QStringLiteral("DELE ") + remotePath;
    const FtpReply reply = co_await _command(command, std::nullopt);
    if (reply.code >= 200 && reply.code <= 299) {
      deleted = true;
    } else if (reply.code != 550) {
      throw FtpReplyException(command, reply);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await _quitAndClose();
  if (failure) std::rethrow_exception(failure);
  co_return deleted;
}

QCoro::Task<> BambuFtpsNative::upload(QString localPath, QString remotePath) {
  const qint64 size = QFileInfo(localPath).size();
  const auto started = Clock::now();
  const std::exception_ptr failure = (co_await tryAwait(_uploadSteps(localPath, remotePath, size, started))).failure;
  co_await _quitAndClose();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> BambuFtpsNative::_uploadSteps(QString localPath, QString remotePath, qint64 size,
                                            Clock::time_point started) {
  co_await _connectAndLogin();
  co_await _command(QStringLiteral("PBSZ 0"), codes(200));
  co_await _command(QStringLiteral("PROT C"), codes(200));
  co_await _command(QStringLiteral("TYPE I"), codes(200));

  const FtpReply dele = co_await _command(QStringLiteral("DELE ") + remotePath, std::nullopt);
  if (dele.code >= 200 && dele.code <= 299) {
    _log(QStringLiteral("deleted existing ") + remotePath);
  } else {
    _log(QStringLiteral("delete skipped: ") + dele.text);
  }

  const FtpReply pasv = co_await _command(QStringLiteral("PASV"), codes(227));
  const int dataPort = parsePasvPort(pasv.text);
  if (dataPort <= 0 || dataPort > 65535) {
    throw FtpFormatError(QStringLiteral("bad PASV reply: ") + pasv.text);
  }

  std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> data(new QTcpSocket, [](QTcpSocket* s) {
    discardSocket(s);
  });
  data->setProxy(QNetworkProxy::NoProxy);
  std::exception_ptr failure;
  try {
    // The address inside the PASV reply is ignored: printers behind NAT name the wrong one.
    data->connectToHost(_host, static_cast<quint16>(dataPort));
    if (data->state() != QAbstractSocket::ConnectedState) {
      const bool fired = co_await waitForSignal(data.get(), _timings.connectTimeout, &QTcpSocket::connected,
                                                &QTcpSocket::errorOccurred, &QTcpSocket::disconnected);
      if (data->state() != QAbstractSocket::ConnectedState) {
        throw FtpConnectionError(fired ? socketFailure(data.get(), QStringLiteral("FTP data connection failed"))
                                       : QStringLiteral("FTP data connection timed out"));
      }
    }
    const QString stor = QStringLiteral("STOR ") + remotePath;
    co_await _command(stor, codes(125, 150));
    co_await _sendFile(data.get(), localPath, size);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await _closeData(data);
  if (failure) std::rethrow_exception(failure);

  const QString label = QStringLiteral("STOR ") + remotePath;
  const FtpReply final = co_await _expect(label, codes(226, 426),
                                          std::max(_replyTimeout, _timings.minimumFinalReplyWait));
  if (final.code == 426) {
    const FtpReply sizeReply = co_await _command(QStringLiteral("SIZE ") + remotePath, std::nullopt);
    bool ok = false;
    const qint64 printerSize = sizeReply.text.mid(3).trimmed().toLongLong(&ok);
    if (sizeReply.code < 200 || sizeReply.code > 299 || !ok || printerSize != size) {
      throw FtpReplyException(label, final);
    }
    _log(QStringLiteral("426 after STOR but size matches (%1 B) — treating as ok").arg(size));
  }

  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const double seconds = static_cast<double>(ms) / 1000.0;
  const qint64 speed = seconds > 0 ? std::llround(static_cast<double>(size) / 1024.0 / seconds) : 0;
  _log(QStringLiteral("upload ok %1 %2B in %3s (%4 KB/s)")
           .arg(remotePath)
           .arg(size)
           .arg(QString::number(seconds, 'f', 1))
           .arg(speed));
}

QCoro::Task<> BambuFtpsNative::_sendFile(QTcpSocket* data, QString localPath, qint64 size) {
  QFile file(localPath);
  if (!file.open(QIODevice::ReadOnly)) {
    throw BridgeException(QStringLiteral("cannot read %1: %2").arg(localPath, file.errorString()));
  }
  const auto deadline = Clock::now() + transferTimeLimit(size, _timings);
  const auto checkLink = [data] {
    if (data->state() != QAbstractSocket::ConnectedState) {
      throw FtpConnectionError(socketFailure(data, QStringLiteral("FTP data connection closed")));
    }
  };
  QByteArray chunk;
  while (true) {
    chunk = file.read(chunkSize);
    if (chunk.isEmpty()) {
      if (file.error() != QFileDevice::NoError) {
        throw BridgeException(QStringLiteral("cannot read %1: %2").arg(localPath, file.errorString()));
      }
      break;
    }
    checkLink();
    if (data->write(chunk) != chunk.size()) checkLink();
    while (data->bytesToWrite() > sendWindow) {
      const bool fired = co_await waitForSignal(data, timeLeft(deadline), &QTcpSocket::bytesWritten,
                                                &QTcpSocket::disconnected, &QTcpSocket::errorOccurred);
      checkLink();
      if (!fired) throw TimeoutError(QStringLiteral("FTP data transfer timed out"));
    }
  }
  data->flush();
  while (data->bytesToWrite() > 0) {
    const bool fired = co_await waitForSignal(data, timeLeft(deadline), &QTcpSocket::bytesWritten,
                                              &QTcpSocket::disconnected, &QTcpSocket::errorOccurred);
    checkLink();
    if (!fired) throw TimeoutError(QStringLiteral("FTP data transfer timed out"));
  }
}

QCoro::Task<> BambuFtpsNative::_closeData(std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)>& data) {
  QTcpSocket* socket = data.get();
  socket->disconnectFromHost();
  if (socket->state() != QAbstractSocket::UnconnectedState) {
    co_await waitForSignal(socket, _timings.dataCloseWait, &QTcpSocket::disconnected,
                           &QTcpSocket::errorOccurred);
  }
  data.reset();
}
