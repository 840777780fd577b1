#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/async.h"

// Durations of the Bambu file transfer.
struct BambuFtpClientTimings {
  // Passed to the upload script as its socket time-out.
  std::chrono::seconds scriptTimeout{45};
  std::chrono::milliseconds nativeUploadReplyTimeout{45000};
  std::chrono::milliseconds deleteReplyTimeout{20000};
  std::chrono::seconds curlConnectTimeout{15};
  std::chrono::seconds curlUploadMaxTime{600};
  std::chrono::seconds curlTimelapseMaxTime{120};
};

// Where the helper programs are looked for. The defaults are the places they live on
// the systems the bridge runs on; tests point them elsewhere.
struct BambuFtpClientTools {
  QStringList pythonCandidates{QStringLiteral("/opt/homebrew/bin/python3"),
                               QStringLiteral("/usr/local/bin/python3"),
                               QStringLiteral("/usr/bin/python3")};
  QStringList loginShells{QStringLiteral("/bin/zsh"), QStringLiteral("/bin/bash")};
  QStringList curlCandidates{QStringLiteral("/opt/homebrew/opt/curl/bin/curl"),
                             QStringLiteral("/usr/local/opt/curl/bin/curl"),
                             QStringLiteral("/opt/homebrew/bin/curl"),
                             QStringLiteral("/usr/local/bin/curl")};
  QStringList curlCellars{QStringLiteral("/opt/homebrew/Cellar/curl"),
                          QStringLiteral("/usr/local/Cellar/curl")};
  QString fallbackCurl = QStringLiteral("/usr/bin/curl");
  // None: the directory of the running program's executable.
  std::optional<QString> executableDirectory;
};

// Moves files between the bridge and the SD card of one Bambu Lab printer over
// implicit FTPS on port 990 (user "bblp", the LAN access code as password): uploads
// job files (python3 with the bridge's upload script, the built-in client for A1
// printers, then curl), deletes finished job files and downloads timelapse videos.
// Operations on one printer address run one at a time, in the order requested.
class BambuFtpClient : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 port = 990;
  using Timings = BambuFtpClientTimings;
  using Tools = BambuFtpClientTools;

  BambuFtpClient(QString host, QString accessCode, std::optional<QString> model,
                 Timings timings = {});

  const QString& host() const { return _host; }
  const std::optional<QString>& model() const { return _model; }
  void setModel(std::optional<QString> model) { _model = std::move(model); }

  // Uploads the local file as "/" + deriveRemoteFilename(remoteName). Fails with a
  // StateError whose message starts "FTP upload failed".
  QCoro::Task<> uploadFile(QString localPath, QString remoteName);
  // Deletes "/" + deriveRemoteFilename(remoteName) when its turn comes and `stillWanted`
  // then holds. Never fails; the outcome is logged.
  QCoro::Task<> deleteFile(QString remoteName, std::function<bool()> stillWanted);
  // Downloads the printer's timelapse video into `directory`; none when no attempt worked.
  QCoro::Task<std::optional<QString>> downloadTimelapse(QString directory);

  static QString deriveRemoteFilename(const QString& name);
  static bool isA1Model(const std::optional<QString>& model);
  static QString formatCurlError(const QString& standardError, const QString& standardOutput);
  // The FTP reply codes (three digits at the start of a reply) found in a failure text;
  // other numbers, such as sizes, are not reply codes.
  static QList<int> ftpReplyCodesIn(const QString& text);
  // Whether an access code can be given to the printer's services: control characters
  // would end an FTP command line or a configuration line early.
  static bool isUsableAccessCode(const QString& accessCode);
  // The curl configuration line carrying user name and access code, quoted.
  static QByteArray curlUserConfig(const QString& accessCode);
  // The upload script the bridge carries.
  static QByteArray embeddedUploadScript();

  // Replaces where helper programs are looked for and forgets every cached path.
  static void setTools(Tools tools);
  static const Tools& tools();

 private:
  using Action = std::function<QCoro::Task<>()>;

  static QCoro::Task<> _serialized(QString host, Action action);
  static QCoro::Task<> _uploadFile(QString host, QString accessCode, std::optional<QString> model,
                                   Timings timings, QString localPath, QString remote);
  static QCoro::Task<std::optional<QString>> _uploadViaPython(QString host, QString accessCode,
                                                              QString model, Timings timings,
                                                              QString localPath, QString remote);
  static QCoro::Task<std::optional<QString>> _uploadViaNative(QString host, QString accessCode,
                                                              Timings timings, QString localPath,
                                                              QString remote);
  static QCoro::Task<> _uploadViaCurl(QString host, QString accessCode, Timings timings,
                                      QString localPath, QString remote);
  static QCoro::Task<> _deleteFile(QString host, QString accessCode, Timings timings,
                                   QString remote, std::function<bool()> stillWanted);
  static QCoro::Task<std::optional<QString>> _downloadTimelapse(QString host, QString accessCode,
                                                                Timings timings, QString directory);
  static void _throwIfPrinterRejected(const QString& text);
  static QString _hintForError(const QString& text);
  static QCoro::Task<std::optional<QString>> _resolvePython();
  static QCoro::Task<bool> _usableExec(QString path, QStringList arguments);
  static std::optional<QString> _resolveUploadScript();
  static std::optional<QString> _writeEmbeddedScript();
  static QCoro::Task<QString> _resolveCurl();
  static QStringList _cellarCurlCandidates();
  static QCoro::Task<bool> _isOpenSslCurl(QString path);
  static QString _curlUrl(const QString& host, const QString& remote);

  QString _host;
  QString _accessCode;
  std::optional<QString> _model;
  Timings _timings;

  // Process-wide: the completion of the last operation queued per host.
  static QHash<QString, std::shared_ptr<async_detail::Completion>> _locks;
};
