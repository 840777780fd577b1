#include "printers/elegoo/elegoo_cc2_http_transfer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <memory>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/network_access.h"
#include "printers/print_job_values.h"

namespace {

// Hashing gives the event loop a turn after this many bytes.
constexpr qint64 hashSlice = 1024 * 1024;

}  // namespace

ElegooCc2HttpTransfer::ElegooCc2HttpTransfer(QString host_, QString token, std::function<QString()> label,
                                             Timings timings)
    : host(std::move(host_)), _token(std::move(token)), _label(std::move(label)), _timings(timings) {}

QList<QPair<QByteArray, QByteArray>> ElegooCc2HttpTransfer::chunkHeaders(const QString& token, const QString& md5,
                                                                         qint64 chunkLength, qint64 offset,
                                                                         const QString& fileName, qint64 totalLength) {
  return {
      {"Content-Type", "application/octet-stream"},
      {"Content-Range", "bytes " + QByteArray::number(offset) + "-" + QByteArray::number(offset + chunkLength - 1) +
                            "/" + QByteArray::number(totalLength)},
      // encodeURIComponent: letters, digits and -_.!~*'() stay as they are.
      {"X-File-Name", QUrl::toPercentEncoding(fileName, "!~*'()")},
      {"X-File-MD5", md5.toLatin1()},
      {"X-Token", token.toUtf8()},
      {"Accept", "application/json"},
  };
}

std::optional<QString> ElegooCc2HttpTransfer::describeChunkFailure(int status, const QByteArray& body) {
  switch (status) {
    case 200: break;
    case 401: return QStringLiteral("the printer rejected the access code (HTTP 401)");
    case 403: return QStringLiteral("the printer refused access (HTTP 403)");
    case 429: return QStringLiteral("the printer is busy (HTTP 429)");
    default: return QStringLiteral("HTTP %1").arg(status);
  }
  const std::optional<Json> answer = json::tryParse(body, QStringLiteral("Elegoo CC2 upload"));
  const Json* code = answer && answer->is_object() ? jobvalue::present(*answer, "error_code") : nullptr;
  if (!code) {
    const QString text = QString::fromUtf8(body);
    return QStringLiteral("no error_code in response: ") +
           (text.size() > 200 ? text.left(200) + QStringLiteral("…") : text);
  }
  const std::optional<qint64> number = jobvalue::intOf(*code);
  if (number == 0) return std::nullopt;
  switch (number.value_or(-1)) {
    case 1000: return QStringLiteral("the printer rejected the access code (error 1000)");
    case 9000: return QStringLiteral("offset mismatch (error 9000)");
    case 9001: return QStringLiteral("printer could not open the file (error 9001)");
    case 9002: return QStringLiteral("printer could not write the file (error 9002)");
    case 9003: return QStringLiteral("printer could not seek in the file (error 9003)");
    case 9004: return QStringLiteral("file checksum mismatch (error 9004)");
    case 9007: return QStringLiteral("printer upload path missing (error 9007)");
    default: return QStringLiteral("printer error ") + jobvalue::text(*code);
  }
}

QCoro::Task<QString> ElegooCc2HttpTransfer::_md5(QString path, QString fileName) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw StateError(QStringLiteral("Cannot read %1: %2").arg(fileName, file.errorString()));
  }
  QCryptographicHash md5(QCryptographicHash::Md5);
  QByteArray buffer;
  while (!file.atEnd()) {
    buffer = file.read(hashSlice);
    if (buffer.isEmpty() && file.error() != QFile::NoError) {
      throw StateError(QStringLiteral("Cannot read %1: %2").arg(fileName, file.errorString()));
    }
    md5.addData(buffer);
    co_await sleepFor(std::chrono::milliseconds(0));
  }
  co_return QString::fromLatin1(md5.result().toHex());
}

QCoro::Task<> ElegooCc2HttpTransfer::upload(QString path, QString fileName) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw StateError(QStringLiteral("Cannot read %1: %2").arg(fileName, file.errorString()));
  }
  const qint64 total = file.size();
  if (total == 0) throw StateError(QStringLiteral("Refusing to upload empty file ") + fileName);
  // Copies: nothing below touches the transfer object across a wait.
  const std::function<QString()> label = _label;
  const QString host = this->host;
  const QString token = _token;
  const std::chrono::milliseconds limit = _timings.chunkAnswer;
  const QString md5 = co_await _md5(path, fileName);
  appLog().cloudPrint(QStringLiteral("Elegoo CC2 upload %1 %2 (%3 bytes, md5=%4)")
                          .arg(label(), fileName)
                          .arg(total)
                          .arg(md5));
  for (qint64 offset = 0; offset < total; offset += chunkSize) {
    if (!file.seek(offset)) throw StateError(QStringLiteral("Cannot read %1: %2").arg(fileName, file.errorString()));
    QByteArray chunk = file.read(std::min(chunkSize, total - offset));
    if (chunk.isEmpty()) throw StateError(QStringLiteral("Cannot read %1: %2").arg(fileName, file.errorString()));
    co_await _putChunk(host, token, limit, std::move(chunk), offset, total, md5, fileName);
  }
  appLog().cloudPrint(QStringLiteral("Elegoo CC2 upload %1 %2 complete").arg(label(), fileName));
}

QCoro::Task<> ElegooCc2HttpTransfer::_putChunk(QString host, QString token, std::chrono::milliseconds limit,
                                               QByteArray chunk, qint64 offset, qint64 total, QString md5,
                                               QString fileName) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  url.setPort(port);
  url.setPath(QStringLiteral("/upload"));
  QNetworkRequest request(url);
  for (const auto& [name, value] : chunkHeaders(token, md5, chunk.size(), offset, fileName, total)) {
    request.setRawHeader(name, value);
  }
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(sharedNetworkAccess().put(request, chunk), [](QNetworkReply* r) {
    r->disconnect();
    abortReply(r);
    r->deleteLater();
  });
  auto* answerBody = new BoundedBody(reply.get(), answer_limit::document);
  const auto failed = [offset](const QString& reason) {
    return StateError(QStringLiteral("Elegoo CC2 upload chunk at %1 failed: %2").arg(offset).arg(reason));
  };
  if (!reply->isFinished() &&
      !co_await waitForSignal(reply.get(), limit, &QNetworkReply::metaDataChanged, &QNetworkReply::finished)) {
    throw failed(QStringLiteral("no answer within %1 s").arg(limit.count() / 1000.0));
  }
  if (!reply->isFinished() && !co_await waitForSignal(reply.get(), limit, &QNetworkReply::finished)) {
    throw failed(QStringLiteral("the answer did not end within %1 s").arg(limit.count() / 1000.0));
  }
  QByteArray answer;
  try {
    answer = answerBody->take();
  } catch (const AnswerTooLarge& e) {
    throw failed(e.message());
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) throw failed(reply->errorString());
  if (const std::optional<QString> reason = describeChunkFailure(status.toInt(), answer)) throw failed(*reason);
}
