#include "platform/keychain_secret_store.h"

#include <memory>
#include <qt6keychain/keychain.h>

#include "core/async.h"

namespace {

// Runs a keychain job to its end. The job is owned here (not auto-deleted) so its
// result can be read after the finished signal.
template <typename JobType>
QCoro::Task<std::unique_ptr<JobType>> runJob(std::unique_ptr<JobType> job) {
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  SignalWait finished;
  finished.on(job.get(), &QKeychain::Job::finished);
  job->start();
  co_await finished;
  co_return job;
}

QString describe(const QKeychain::Job& job) {
  const QString text = job.errorString();
  return text.isEmpty() ? QStringLiteral("keychain error %1").arg(static_cast<int>(job.error())) : text;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(const QString& name) {
  auto job = std::make_unique<QKeychain::ReadPasswordJob>(_service);
  job->setKey(name);
  job = co_await runJob(std::move(job));
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) {
    throw SecretStoreError(QStringLiteral("secure store read failed: ") + describe(*job));
  }
  co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(const QString& name, const QString& value) {
  auto job = std::make_unique<QKeychain::WritePasswordJob>(_service);
  job->setKey(name);
  job->setTextData(value);
  job = co_await runJob(std::move(job));
  if (job->error() != QKeychain::NoError) {
    throw SecretStoreError(QStringLiteral("secure store write failed: ") + describe(*job));
  }
}

QCoro::Task<> KeychainSecretStore::remove(const QString& name) {
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
  job->setKey(name);
  job = co_await runJob(std::move(job));
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    throw SecretStoreError(QStringLiteral("secure store delete failed: ") + describe(*job));
  }
}
