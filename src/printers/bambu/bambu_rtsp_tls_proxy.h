#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

#include "printers/bambu/bambu_camera_io.h"

// A loopback RTSP proxy: ffmpeg speaks plain RTSP to 127.0.0.1 and the proxy carries
// the connection to the printer over TLS, rewriting the request line's address to
// the printer's rtsps address. One proxy serves one grab or one live session.
class BambuRtspTlsProxy : public QObject {
  Q_OBJECT
 public:
  // Data waiting to be written to either side before the proxy stops reading the
  // other: keeps a stalled peer from growing memory.
  static constexpr qint64 pendingCap = 512 * 1024;

  BambuRtspTlsProxy(QString host, int port, std::chrono::milliseconds connectLimit = std::chrono::seconds(10),
                    QObject* parent = nullptr);
  ~BambuRtspTlsProxy() override;

  const QString host;
  const int port;

  // Listens on 127.0.0.1 (a free port) and returns the port; a second call returns
  // the same port. Throws BridgeException when it cannot listen.
  QCoro::Task<int> start();
  QCoro::Task<> stop();
  int clientCount() const { return static_cast<int>(_clients.size()); }

  // Rewrites the first request line of a chunk that addresses the proxy; everything
  // else passes unchanged.
  static QByteArray rewriteRtspRequestUrl(const QByteArray& bytes, int localPort, const QString& host, int port);
  static QString rewriteRtspRequestLine(const QString& line, int localPort, const QString& host, int port);

 private:
  QCoro::Task<> _handle(SocketPtr local, int localPort);
  // Drops every client connection and stops listening.
  void _shutDown();
  static qsizetype _indexOf(const QByteArray& bytes);

  std::chrono::milliseconds _connectLimit;
  std::unique_ptr<QTcpServer> _server;
  QList<SocketPtr> _clients;
};
