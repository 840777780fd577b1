#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// Limits of a Centauri Carbon upload.
struct ElegooHttpTransferTimings {
  // Sending one chunk until the start of its answer (and again for the rest of it).
  std::chrono::milliseconds chunk{180000};
  // After the last chunk, how long to wait for the printer to serve the file, how long
  // each check may take and the pause between checks.
  std::chrono::milliseconds availability{20000};
  std::chrono::milliseconds availabilityTry{5000};
  std::chrono::milliseconds availabilityPause{400};
};

// Copies a job file onto a Centauri Carbon over plain HTTP on its control port: a
// series of multipart POSTs of at most 1 MiB, each naming the whole file's MD5, the
// chunk's offset, an upload id and the total size; then waits, for a bounded time,
// until the printer serves the file under "/local/". The file is never held in memory
// whole: it is hashed in slices first, then read one chunk at a time.
class ElegooHttpTransfer {
 public:
  using Timings = ElegooHttpTransferTimings;
  static constexpr qint64 chunkSize = 1048576;

  ElegooHttpTransfer(QString host, int port, std::function<QString()> label, Timings timings = {});

  // Completes when every chunk was accepted and the availability wait ended; fails
  // with a StateError naming the chunk's offset otherwise. A file the printer does not
  // serve in time only gives a warning.
  QCoro::Task<> upload(QString localFile, QString fileName) const;

  QUrl uploadUri() const;
  QUrl servedUri(const QString& fileName) const;

  // The "code" of a chunk answer, as text; none when the answer has none.
  static std::optional<QString> resultCode(const QByteArray& body);
  // What the printer's error number means, or the answer itself (cut at 200
  // characters) when it names none.
  static QString describeUploadError(const QByteArray& body);

 private:
  static QCoro::Task<> _upload(QUrl uploadUri, QUrl servedUri, std::function<QString()> label, Timings timings, QString localFile,
                               QString fileName);
  static QCoro::Task<> _postChunk(const QUrl& uri, QByteArray body, QByteArray boundary, qint64 offset,
                                  Timings timings);
  static QCoro::Task<> _awaitAvailable(QUrl uri, std::function<QString()> label, QString fileName, Timings timings);

  QString _host;
  int _port;
  std::function<QString()> _label;
  Timings _timings;
};
