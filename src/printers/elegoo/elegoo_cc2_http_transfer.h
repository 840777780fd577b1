#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkReply;

struct ElegooCc2HttpTransferTimings {
  // Each chunk's answer must begin within this long, and its body end within as long.
  std::chrono::milliseconds chunkAnswer{180000};
};

// Sends a print file to a Centauri Carbon 2 over its HTTP upload endpoint (PUT /upload
// on port 80) in chunks of 1 MiB, one after the other on one connection. The file is
// read chunk by chunk, so memory stays flat whatever the file's size.
class ElegooCc2HttpTransfer {
 public:
  using Timings = ElegooCc2HttpTransferTimings;
  static constexpr qint64 chunkSize = 1048576;
  static constexpr quint16 port = 80;

  ElegooCc2HttpTransfer(QString host, QString token, std::function<QString()> label, Timings timings = {});

  // Uploads the file at `path` under `fileName`; fails with a StateError naming the
  // cause.
  QCoro::Task<> upload(QString path, QString fileName);

  static QList<QPair<QByteArray, QByteArray>> chunkHeaders(const QString& token, const QString& md5,
                                                           qint64 chunkLength, qint64 offset, const QString& fileName,
                                                           qint64 totalLength);
  // None when the chunk was accepted, otherwise the reason.
  static std::optional<QString> describeChunkFailure(int status, const QByteArray& body);

  const QString host;

 private:
  // Static: an upload keeps running on its own values even if the transfer is freed.
  static QCoro::Task<> _putChunk(QString host, QString token, std::chrono::milliseconds limit, QByteArray chunk,
                                 qint64 offset, qint64 total, QString md5, QString fileName);
  static QCoro::Task<QString> _md5(QString path, QString fileName);

  QString _token;
  std::function<QString()> _label;
  Timings _timings;
};
