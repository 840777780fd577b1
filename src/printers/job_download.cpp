#include "printers/job_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QStorageInfo>
#include <QUrl>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "core/async.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/network_access.h"

namespace {

// At most this much of the body waits in memory before it is written out.
constexpr qint64 downloadReadBuffer = 1024 * 1024;
// The free space of the disk is looked at again after this much of the body.
constexpr qint64 freeSpaceCheckEvery = 16 * 1024 * 1024;
constexpr qint64 mebibyte = 1024 * 1024;

QString freeSpaceText(qint64 free, qint64 reserve) {
  return QStringLiteral("%1 MiB free, %2 must stay free").arg(free / mebibyte).arg(byteSizeText(reserve));
}

qint64 freeBytesOn(const JobFileLimits& limits, const QString& folder) {
  if (limits.freeBytes) return limits.freeBytes(folder);
  const QStorageInfo storage(folder);
  if (!storage.isValid() || !storage.isReady()) return -1;
  return storage.bytesAvailable();
}

QString folderKey(const QString& folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); }

JobFileLimits& currentLimits() {
  static JobFileLimits limits;
  return limits;
}

}  // namespace

// A download under way, so that a cancel can reach it.
struct JobDownload::Running {
  QString folder;
  QPointer<QNetworkReply> reply;
  bool canceled = false;
};

std::vector<std::shared_ptr<JobDownload::Running>>& JobDownload::_running() {
  static std::vector<std::shared_ptr<Running>> list;
  return list;
}

const JobFileLimits& JobFileLimits::current() { return currentLimits(); }

void JobFileLimits::setCurrent(JobFileLimits limits) { currentLimits() = std::move(limits); }

qint64 JobFileLimits::maxBytesFromSetting(const std::optional<QString>& mebibytes) {
  if (!mebibytes) return defaultMaxBytes;
  bool ok = false;
  const qint64 value = mebibytes->trimmed().toLongLong(&ok);
  if (!ok || value <= 0 || value > std::numeric_limits<qint64>::max() / mebibyte) {
    appLog().warn(QStringLiteral("Setting %1 ignored: \"%2\" is not a whole number of MiB — print files up to %3 are "
                                 "taken")
                      .arg(QLatin1String(maxSizeSetting), mebibytes->left(40), byteSizeText(defaultMaxBytes)));
    return defaultMaxBytes;
  }
  return value * mebibyte;
}

DownloadRefused::DownloadRefused(int status)
    : StateError(QStringLiteral("Failed to download print file (HTTP %1)").arg(status)), _status(status) {}

JobDownloadCanceled::JobDownloadCanceled() : StateError(QStringLiteral("Print file download canceled")) {}

QCoro::Task<qint64> JobDownload::_receive(QNetworkReply* reply, QSaveFile& file, QString path, Timings timings,
                                          JobFileLimits limits, std::shared_ptr<Running> running) {
  const auto deadline = std::chrono::steady_clock::now() + timings.total;
  const QString folder = QFileInfo(path).absolutePath();
  qint64 written = 0;
  qint64 nextFreeCheck = freeSpaceCheckEvery;
  bool headChecked = false;
  const auto refuseStatus = [reply] {
    const std::optional<int> status = httpStatusOf(reply);
    if (status && *status != 200) {
      throw DownloadRefused(*status);
    }
  };
  // A redirect is no answer yet: the manager follows it and the next status counts.
  const auto redirecting = [reply] {
    const std::optional<int> status = httpStatusOf(reply);
    return !reply->isFinished() && status && *status >= 300 && *status < 400;
  };
  // The answer's announced length, once: refused before any of it is written when it
  // is over the limit or the disk has no room for it.
  const auto checkAnnouncedLength = [&] {
    if (headChecked || redirecting() || httpStatusOf(reply) != 200) return;
    headChecked = true;
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (!known) return;
    if (length > limits.maxBytes) {
      throw JobFileRefused(QStringLiteral("Print file is larger than the %1 limit (%2 bytes)")
                               .arg(byteSizeText(limits.maxBytes))
                               .arg(length));
    }
    const qint64 free = freeBytesOn(limits, folder);
    if (free >= 0 && length > free - limits.minFreeBytes) {
      throw JobFileRefused(QStringLiteral("Not enough free disk space for the print file (%1 bytes; %2)")
                               .arg(length)
                               .arg(freeSpaceText(free, limits.minFreeBytes)));
    }
  };
  while (true) {
    if (running->canceled) throw JobDownloadCanceled();
    if (!redirecting()) refuseStatus();
    checkAnnouncedLength();
    const QByteArray chunk = reply->readAll();
    if (!chunk.isEmpty() && !redirecting()) {
      // An answer without a length (or with a false one) is held to the limit too.
      if (written + chunk.size() > limits.maxBytes) {
        throw JobFileRefused(QStringLiteral("Print file is larger than the %1 limit").arg(byteSizeText(limits.maxBytes)));
      }
      if (file.write(chunk) != chunk.size()) {
        throw BridgeException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
      }
      written += chunk.size();
      if (written >= nextFreeCheck) {
        // Other programs may be filling the disk meanwhile.
        nextFreeCheck = written + freeSpaceCheckEvery;
        const qint64 free = freeBytesOn(limits, folder);
        if (free >= 0 && free < limits.minFreeBytes) {
          throw JobFileRefused(QStringLiteral("Free disk space ran low while downloading the print file (%1)")
                                   .arg(freeSpaceText(free, limits.minFreeBytes)));
        }
      }
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0) break;
    const auto wait = std::min(timings.stall, timeLeft(deadline));
    const bool fired = co_await waitForSignal(reply, wait, &QNetworkReply::readyRead, &QNetworkReply::finished,
                                              &QNetworkReply::metaDataChanged);
    if (running->canceled) throw JobDownloadCanceled();
    if (!fired && !reply->isFinished() && reply->bytesAvailable() == 0) {
      throw TimeoutError(timeLeft(deadline).count() == 0 ? QStringLiteral("Print file download took too long")
                                                          : QStringLiteral("Print file download stalled"));
    }
  }
  refuseStatus();
  if (!httpStatusOf(reply) || reply->error() != QNetworkReply::NoError) {
    throw BridgeException(QStringLiteral("Print file download failed: ") + reply->errorString());
  }
  co_return written;
}

QCoro::Task<qint64> JobDownload::toFile(QString url, QString path, Timings timings,
                                        std::optional<JobFileLimits> given) {
  const QUrl address(url, QUrl::StrictMode);
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || address.host().isEmpty() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
    // The address is not repeated: signed download addresses carry credentials.
    throw StateError(QStringLiteral("Print file URL is not an http or https address"));
  }
  const JobFileLimits limits = given ? *given : JobFileLimits::current();
  const QString folder = QFileInfo(path).absolutePath();
  if (const qint64 free = freeBytesOn(limits, folder); free >= 0 && free < limits.minFreeBytes) {
    throw JobFileRefused(QStringLiteral("Not enough free disk space for a print file (%1)")
                             .arg(freeSpaceText(free, limits.minFreeBytes)));
  }

  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw BridgeException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  }

  QNetworkRequest request(address);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = sharedNetworkAccess().get(request);
  reply->setReadBufferSize(downloadReadBuffer);

  auto running = std::make_shared<Running>();
  running->folder = folderKey(folder);
  running->reply = reply;
  _running().push_back(running);
  const Attempt<qint64> received = co_await tryAwait(_receive(reply, file, path, timings, limits, running));
  std::erase(_running(), running);
  const std::exception_ptr failure = received.failure;
  abortReply(reply);
  // Freed from the event loop, not from inside one of the reply's own signals.
  co_await sleepFor(std::chrono::milliseconds(0));
  delete reply;
  if (failure) {
    file.cancelWriting();
    std::rethrow_exception(failure);
  }
  if (!file.commit()) {
    throw BridgeException(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  }
  co_return *received.value;
}

int JobDownload::cancelInto(const QString& folder) {
  const QString wanted = folderKey(folder);
  // A copy: aborting delivers the reply's queued events, which may end a download.
  const std::vector<std::shared_ptr<Running>> downloads = _running();
  int stopped = 0;
  for (const std::shared_ptr<Running>& download : downloads) {
    if (download->folder != wanted || download->canceled) continue;
    download->canceled = true;
    ++stopped;
    abortReply(download->reply);
  }
  return stopped;
}

int JobDownload::removeLeftovers(const QString& folder, const QStringList& keep) {
  int removed = 0;
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    if (keep.contains(entry.fileName())) continue;
    if (QFile::remove(entry.absoluteFilePath())) ++removed;
  }
  return removed;
}

JobFileCleanup::~JobFileCleanup() {
  if (_path.isEmpty() || !QFileInfo::exists(_path)) return;
  if (!QFile::remove(_path)) appLog().warn(QStringLiteral("Could not remove the print file %1").arg(_path));
}
