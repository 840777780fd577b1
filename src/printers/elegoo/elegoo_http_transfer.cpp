#include "printers/elegoo/elegoo_http_transfer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkRequest>
#include <QUuid>

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/network_access.h"
#include "printers/elegoo/elegoo_http_io.h"
#include "printers/elegoo/elegoo_status_mapper.h"
#include "printers/print_job_values.h"

using elegoo_io::ReplyPtr;
using elegoo_io::spanText;

namespace {

constexpr qsizetype describedLength = 200;

QString labelOf(const std::function<QString()>& label) {
  const QString text = label ? label() : QString();
  return text.isEmpty() ? QStringLiteral("pending") : text;
}

// A form field's name or file name goes inside a quoted header parameter.
QByteArray quoted(const QString& text) {
  QByteArray out = text.toUtf8();
  out.replace("\"", "%22").replace("\r", "%0D").replace("\n", "%0A");
  return out;
}

QByteArray multipartBody(const QByteArray& boundary, const std::vector<std::pair<const char*, QByteArray>>& fields,
                         const QString& fileName, const QByteArray& content) {
  QByteArray body;
  body.reserve(content.size() + 1024);
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"File\"; filename=\"" + quoted(fileName) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// The MD5 of the whole file, read in slices with the event loop running in between.
QCoro::Task<QByteArray> md5Of(QFile& file) {
  QCryptographicHash hash(QCryptographicHash::Md5);
  QByteArray slice(ElegooHttpTransfer::chunkSize, Qt::Uninitialized);
  file.seek(0);
  while (true) {
    const qint64 read = file.read(slice.data(), slice.size());
    if (read < 0) throw BridgeException(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
    if (read == 0) break;
    hash.addData(QByteArrayView(slice.constData(), read));
    co_await sleepFor(std::chrono::milliseconds(0));
  }
  co_return hash.result().toHex();
}

}  // namespace

ElegooHttpTransfer::ElegooHttpTransfer(QString host, int port, std::function<QString()> label, Timings timings)
    : _host(std::move(host)), _port(port), _label(std::move(label)), _timings(timings) {}

QUrl ElegooHttpTransfer::uploadUri() const {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(_host, QUrl::StrictMode);
  url.setPort(_port);
  url.setPath(QStringLiteral("/uploadFile/upload"));
  return url;
}

QUrl ElegooHttpTransfer::servedUri(const QString& fileName) const {
  QUrl url = uploadUri();
  url.setPath(QStringLiteral("/local/") + fileName, QUrl::DecodedMode);
  return url;
}

std::optional<QString> ElegooHttpTransfer::resultCode(const QByteArray& body) {
  const std::optional<Json> answer = json::tryParse(body, QStringLiteral("Elegoo upload"));
  if (!answer || !answer->is_object()) return std::nullopt;
  const Json* code = sdcp::member(*answer, "code");
  if (!code || code->is_null()) return std::nullopt;
  return code->is_string() ? json::qstr(code->get<std::string>()) : jobvalue::text(*code);
}

QString ElegooHttpTransfer::describeUploadError(const QByteArray& body) {
  const std::optional<Json> answer = json::tryParse(body, QStringLiteral("Elegoo upload"));
  if (answer && answer->is_object()) {
    const Json* messages = sdcp::member(*answer, "messages");
    if (messages && messages->is_array() && !messages->empty() && messages->front().is_object()) {
      const Json* message = sdcp::member(messages->front(), "message");
      const std::optional<qint64> number = sdcp::intOf(message);
      if (number == -1) return QStringLiteral("offset error");
      if (number == -2) return QStringLiteral("offset does not match printer state");
      if (number == -3) return QStringLiteral("printer could not open the file");
      if (number == -4) return QStringLiteral("unknown printer error");
      return QStringLiteral("printer error ") + (message ? jobvalue::text(*message) : QStringLiteral("null"));
    }
  }
  const QString text = QString::fromUtf8(body);
  if (text.size() <= describedLength) return text;
  return text.left(describedLength) + QStringLiteral("…");
}

QCoro::Task<> ElegooHttpTransfer::upload(QString localFile, QString fileName) const {
  QUrl served = servedUri(fileName);
  return _upload(uploadUri(), std::move(served), _label, _timings, std::move(localFile), std::move(fileName));
}

QCoro::Task<> ElegooHttpTransfer::_upload(QUrl uploadUri, QUrl servedUri, std::function<QString()> label,
                                          Timings timings, QString localFile, QString fileName) {
  QFile file(localFile);
  if (!file.open(QIODevice::ReadOnly)) {
    throw BridgeException(QStringLiteral("Cannot read %1: %2").arg(localFile, file.errorString()));
  }
  const qint64 size = file.size();
  if (size <= 0) throw StateError(QStringLiteral("Refusing to upload empty file ") + fileName);
  const QByteArray md5 = co_await md5Of(file);
  const QByteArray uploadId = QUuid::createUuid().toString(QUuid::Id128).toLatin1();
  appLog().cloudPrint(QStringLiteral("Elegoo upload ") + labelOf(label) + QLatin1Char(' ') + fileName +
                      QStringLiteral(" (") + QString::number(size) + QStringLiteral(" bytes, md5=") +
                      QString::fromLatin1(md5) + QStringLiteral(")"));

  const QByteArray boundary = "----VentrixBridge" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
  QByteArray content(chunkSize, Qt::Uninitialized);
  for (qint64 offset = 0; offset < size; offset += chunkSize) {
    if (!file.seek(offset)) throw BridgeException(QStringLiteral("Cannot read %1: %2").arg(localFile, file.errorString()));
    const qint64 length = std::min(chunkSize, size - offset);
    const qint64 read = file.read(content.data(), length);
    if (read != length) {
      throw BridgeException(QStringLiteral("Cannot read %1: %2").arg(localFile, file.errorString()));
    }
    QByteArray body = multipartBody(boundary,
                                    {{"Check", "1"},
                                     {"S-File-MD5", md5},
                                     {"Offset", QByteArray::number(offset)},
                                     {"Uuid", uploadId},
                                     {"TotalSize", QByteArray::number(size)}},
                                    fileName, QByteArray::fromRawData(content.constData(), length));
    co_await _postChunk(uploadUri, std::move(body), boundary, offset, timings);
  }
  file.close();
  co_await _awaitAvailable(servedUri, label, fileName, timings);
  appLog().cloudPrint(QStringLiteral("Elegoo upload ") + labelOf(label) + QLatin1Char(' ') + fileName +
                      QStringLiteral(" complete"));
}

QCoro::Task<> ElegooHttpTransfer::_postChunk(const QUrl& uri, QByteArray body, QByteArray boundary, qint64 offset,
                                             Timings timings) {
  const QString failed = QStringLiteral("Elegoo upload chunk at ") + QString::number(offset) + QStringLiteral(" failed: ");
  QNetworkRequest request(uri);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
  request.setRawHeader("Accept", "application/json");
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  ReplyPtr reply(sharedNetworkAccess().post(request, body));
  body = QByteArray();
  auto* answerBody = new BoundedBody(reply.get(), answer_limit::document);
  try {
    const auto deadline = std::chrono::steady_clock::now() + timings.chunk;
    while (!reply->isFinished() && !httpStatusOf(reply.get())) {
      if (!co_await waitForSignal(reply.get(), timeLeft(deadline), &QNetworkReply::metaDataChanged,
                                  &QNetworkReply::finished)) {
        throw TimeoutError(QStringLiteral("no answer within ") + spanText(timings.chunk));
      }
    }
    const auto bodyDeadline = std::chrono::steady_clock::now() + timings.chunk;
    while (!reply->isFinished()) {
      if (!co_await waitForSignal(reply.get(), timeLeft(bodyDeadline), &QNetworkReply::finished)) {
        throw TimeoutError(QStringLiteral("answer not complete within ") + spanText(timings.chunk));
      }
    }
  } catch (const TimeoutError& e) {
    throw StateError(failed + e.message());
  }
  QByteArray answer;
  try {
    answer = answerBody->take();
  } catch (const AnswerTooLarge& e) {
    throw StateError(failed + e.message());
  }
  const std::optional<int> status = httpStatusOf(reply.get());
  if (!status) throw StateError(failed + reply->errorString());
  if (*status < 200 || *status > 299) throw StateError(failed + QStringLiteral("HTTP ") + QString::number(*status));
  const std::optional<QString> code = resultCode(answer);
  if (code == QStringLiteral("000000")) co_return;
  throw StateError(QStringLiteral("Elegoo upload chunk at ") + QString::number(offset) + QStringLiteral(" rejected (code=") +
                   code.value_or(QStringLiteral("null")) + QStringLiteral("): ") + describeUploadError(answer));
}

QCoro::Task<> ElegooHttpTransfer::_awaitAvailable(QUrl uri, std::function<QString()> label, QString fileName,
                                                  Timings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.availability;
  while (std::chrono::steady_clock::now() < deadline) {
    QNetworkRequest request(uri);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    ReplyPtr reply(sharedNetworkAccess().head(request));
    const auto tryDeadline = std::chrono::steady_clock::now() + std::min(timings.availabilityTry, timeLeft(deadline));
    while (!reply->isFinished()) {
      if (!co_await waitForSignal(reply.get(), timeLeft(tryDeadline), &QNetworkReply::finished)) break;
    }
    if (reply->isFinished() && httpStatusOf(reply.get()) == 200) co_return;
    reply.reset();
    co_await sleepFor(std::min(timings.availabilityPause, timeLeft(deadline)));
  }
  appLog().warn(QStringLiteral("Elegoo upload ") + labelOf(label) + QLatin1Char(' ') + fileName +
                QStringLiteral(" accepted but not servable after ") +
                QString::number(std::chrono::duration_cast<std::chrono::seconds>(timings.availability).count()) +
                QStringLiteral("s — starting the print anyway"));
}
