#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "core/errors.h"
#include "support/mqtt_peers.h"
#include "support/peer_process.h"

// A self-signed certificate and key made once per test program.
struct TestTlsFiles {
  static const TestCertificate& get() {
    static QTemporaryDir folder;
    static const TestCertificate files = makeTestCertificate(folder.path());
    return files;
  }
};

// The SD card of a Bambu printer: an implicit-FTPS server (pyftpdlib under Debian's
// python3) on the printer's own loopback address, port 990. Files land in root().
class FtpsPrinterPeer {
 public:
  struct Options {
    QString address = QStringLiteral("127.0.4.1");
    QString accessCode = QStringLiteral("12345678");
    int bannerLines = 1;
    bool noPassword = false;      // USER answered 230
    int storRefuse = 0;           // STOR answered with this code
    int storFinal = 0;            // file stored, transfer ended with this code
    QString pasvAddress;          // address named in PASV replies
    int sizeOffset = 0;           // SIZE answers the size plus this
  };

  explicit FtpsPrinterPeer(Options options) : _options(std::move(options)) {
    const TestCertificate& tls = TestTlsFiles::get();
    QStringList arguments{QStringLiteral(VENTRIX_TESTS_DIR "/peers/ftps/ftps_peer.py"),
                          QStringLiteral("--address"), _options.address,
                          QStringLiteral("--root"), _root.path(),
                          QStringLiteral("--cert"), tls.certPath,
                          QStringLiteral("--key"), tls.keyPath,
                          QStringLiteral("--banner-lines"), QString::number(_options.bannerLines)};
    if (_options.noPassword) arguments << QStringLiteral("--no-password");
    if (_options.storRefuse) arguments << QStringLiteral("--stor-refuse") << QString::number(_options.storRefuse);
    if (_options.storFinal) arguments << QStringLiteral("--stor-final") << QString::number(_options.storFinal);
    if (!_options.pasvAddress.isEmpty()) arguments << QStringLiteral("--pasv-address") << _options.pasvAddress;
    if (_options.sizeOffset) arguments << QStringLiteral("--size-offset") << QString::number(_options.sizeOffset);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FTPS_PEER_CODE"), _options.accessCode);
    _process = std::make_unique<PeerProcess>(PeerProcess::Options{
        QStringLiteral("/usr/bin/python3"), arguments, {}, environment, QStringLiteral("(^|\\n)ready "),
        _options.address, 990});
    _process->start();
  }

  QString root() const { return _root.path(); }
  QString path(const QString& name) const { return _root.filePath(name); }
  QByteArray content(const QString& name) const {
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  void put(const QString& name, const QByteArray& bytes) const {
    const QString target = path(name);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
      throw BridgeException(QStringLiteral("cannot write ") + target);
    }
  }
  // Commands the server received so far ("PASS ****" for passwords).
  QStringList commands() const {
    QStringList found;
    static const QRegularExpression line(QStringLiteral("^CMD (.*)$"), QRegularExpression::MultilineOption);
    auto it = line.globalMatch(output());
    while (it.hasNext()) found << it.next().captured(1).trimmed();
    return found;
  }
  QString output() const { return _process->output(); }
  PeerProcess& process() { return *_process; }

 private:
  Options _options;
  QTemporaryDir _root;
  std::unique_ptr<PeerProcess> _process;
};
