#include "printers/bambu/bambu_ftp_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "core/logger.h"
#include "core/temp_folder.h"
#include "printers/bambu/bambu_ftp_io.h"
#include "printers/bambu/bambu_ftps_native.h"

using bambu_ftp_io::ChildOptions;
using bambu_ftp_io::ChildResult;
using bambu_ftp_io::runChild;

QHash<QString, std::shared_ptr<async_detail::Completion>> BambuFtpClient::_locks;

namespace {

const QString scriptName = QStringLiteral("bambu_ftps_upload.py");
const QString embeddedScriptResource = QStringLiteral(":/tool/bambu_ftps_upload.py");
const QString writtenScriptName = QStringLiteral("ventrix_bambu_ftps_upload.py");
// How long a helper program may take to answer "--version" or a login shell to find
// python3; a hung one must not hold the printer's transfer queue.
constexpr std::chrono::milliseconds toolProbeLimit{20000};

// Caches shared by every client for the whole run.
struct ProcessState {
  BambuFtpClient::Tools tools;
  std::optional<QString> curlPath;
  std::optional<QString> pythonPath;
  std::optional<QString> scriptPath;
  bool scriptIsWrittenCopy = false;
  bool pythonLineWritten = false;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

QString decode(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

QStringList nonBlankLines(const QString& text) {
  QStringList lines;
  QString normalized = text;
  normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  for (const QString& line : normalized.split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) lines << line;
  }
  return lines;
}

QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

bool fileHasHash(const QString& path, const QByteArray& hash) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  QCryptographicHash digest(QCryptographicHash::Sha256);
  if (!digest.addData(&file)) return false;
  return digest.result() == hash;
}

QStringList curlCommonArguments(const BambuFtpClient::Timings& timings, std::chrono::seconds maxTime) {
  // --globoff: brackets and braces in names are file names, not curl URL patterns.
  return {QStringLiteral("--ssl-reqd"),      QStringLiteral("--insecure"),
          QStringLiteral("--tls-max"),       QStringLiteral("1.2"),
          QStringLiteral("--ftp-pasv"),      QStringLiteral("-sS"),
          QStringLiteral("--globoff"),       QStringLiteral("--connect-timeout"),
          QString::number(timings.curlConnectTimeout.count()),
          QStringLiteral("--max-time"),      QString::number(maxTime.count()),
          QStringLiteral("-K"),              QStringLiteral("-")};
}

}  // namespace

BambuFtpClient::BambuFtpClient(QString host, QString accessCode, std::optional<QString> model,
                               Timings timings)
    : _host(std::move(host)),
      _accessCode(std::move(accessCode)),
      _model(std::move(model)),
      _timings(timings) {}

void BambuFtpClient::setTools(Tools tools) {
  ProcessState& s = state();
  s.tools = std::move(tools);
  s.curlPath.reset();
  s.pythonPath.reset();
  s.scriptPath.reset();
  s.scriptIsWrittenCopy = false;
  s.pythonLineWritten = false;
}

const BambuFtpClient::Tools& BambuFtpClient::tools() { return state().tools; }

// ---------------------------------------------------------------- pure helpers

QString BambuFtpClient::deriveRemoteFilename(const QString& name) {
  QString base = name.trimmed();
  if (base.isEmpty()) return QStringLiteral("print.3mf");
  static const QStringList endings = {QStringLiteral(".gcode.3mf"), QStringLiteral(".3mf"),
                                      QStringLiteral(".gcode")};
  bool cut = true;
  while (cut) {
    cut = false;
    const QString lower = base.toLower();
    for (const QString& ending : endings) {
      if (lower.endsWith(ending)) {
        base.chop(ending.size());
        cut = true;
        break;
      }
    }
  }
  static const QString replaced = QStringLiteral("<>:\"/\\|?*#%");
  for (QChar& c : base) {
    const char16_t u = c.unicode();
    // Control characters would end an FTP command line; "#" and "%" would cut or
    // change the name inside a URL.
    if (c == QLatin1Char(' ') || replaced.contains(c) || u < 0x20 || u == 0x7F) {
      c = QLatin1Char('_');
    }
  }
  return (base.isEmpty() ? QStringLiteral("print") : base) + QStringLiteral(".3mf");
}

bool BambuFtpClient::isA1Model(const std::optional<QString>& model) {
  if (!model) return false;
  QString normalized = model->toUpper();
  normalized.remove(QStringLiteral("BAMBU LAB"));
  normalized.remove(QStringLiteral("BAMBU"));
  return normalized.trimmed().startsWith(QStringLiteral("A1"));
}

QString BambuFtpClient::formatCurlError(const QString& standardError, const QString& standardOutput) {
  QString text = standardError + QLatin1Char('\n') + standardOutput;
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  static const QRegularExpression meterNumbers(QStringLiteral("^\\d+\\s+\\d+"));
  QStringList lines;
  for (const QString& raw : text.trimmed().split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QStringLiteral("% Total")) || line.startsWith(QStringLiteral("Dload")) ||
        line.contains(QStringLiteral("Average Speed")) || meterNumbers.match(line).hasMatch()) {
      continue;
    }
    lines << line;
  }
  if (lines.isEmpty()) return QStringLiteral("no curl error output");
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    if (it->startsWith(QStringLiteral("curl:"))) return *it;
  }
  return lines.mid(0, 4).join(QStringLiteral(" | "));
}

QList<int> BambuFtpClient::ftpReplyCodesIn(const QString& text) {
  // A reply code opens the reply: at the start of a line or of a " | " joined part, or
  // right after the "→ " or ": " that introduces a reply in our texts and curl's.
  static const QRegularExpression code(QStringLiteral("(?:^|\\| |→ |: )([1-5]\\d\\d)(?=[ -]|$)"),
                                       QRegularExpression::MultilineOption);
  QList<int> codes;
  auto it = code.globalMatch(text);
  while (it.hasNext()) codes << it.next().captured(1).toInt();
  return codes;
}

bool BambuFtpClient::isUsableAccessCode(const QString& accessCode) {
  return std::none_of(accessCode.cbegin(), accessCode.cend(), [](QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control;
  });
}

QByteArray BambuFtpClient::curlUserConfig(const QString& accessCode) {
  QString value = QStringLiteral("bblp:") + accessCode;
  value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  value.replace(QLatin1Char('"'), QStringLiteral("\\\""));
  return QByteArrayLiteral("user = \"") + value.toUtf8() + QByteArrayLiteral("\"\n");
}

QByteArray BambuFtpClient::embeddedUploadScript() {
  QFile resource(embeddedScriptResource);
  if (!resource.open(QIODevice::ReadOnly)) return {};
  return resource.readAll();
}

QString BambuFtpClient::_hintForError(const QString& text) {
  const QList<int> codes = ftpReplyCodesIn(text);
  if (codes.contains(530)) {
    return QStringLiteral(" — printer rejected the access code (it changes when Developer Mode or LAN "
                          "Only Mode is toggled); use Update Access Code.");
  }
  if (codes.contains(553)) {
    return QStringLiteral(" — printer rejected create/overwrite (insert/format SD card FAT32/exFAT, "
                          "free space, or delete the existing file).");
  }
  if (codes.contains(552)) return QStringLiteral(" — SD card full.");
  if (codes.contains(550)) return QStringLiteral(" — path not found or permission denied.");
  return {};
}

void BambuFtpClient::_throwIfPrinterRejected(const QString& text) {
  const QList<int> codes = ftpReplyCodesIn(text);
  for (int rejected : {530, 553, 552, 550}) {
    if (codes.contains(rejected)) {
      throw StateError(QStringLiteral("FTP upload failed: ") + text + _hintForError(text));
    }
  }
}

QString BambuFtpClient::_curlUrl(const QString& host, const QString& remote) {
  QString path = remote.startsWith(QLatin1Char('/')) ? remote.mid(1) : remote;
  // Percent-encoded so that curl sends the name exactly; it decodes FTP paths itself.
  return QStringLiteral("ftps://") + host + QStringLiteral(":990//") +
         QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// ---------------------------------------------------------------- queueing

QCoro::Task<> BambuFtpClient::_serialized(QString host, Action action) {
  std::shared_ptr<async_detail::Completion> previous = _locks.value(host);
  auto mine = std::make_shared<async_detail::Completion>();
  _locks.insert(host, mine);
  if (previous) co_await async_detail::untilDone(previous.get());
  const std::exception_ptr failure = (co_await tryAwait(action())).failure;
  if (_locks.value(host) == mine) _locks.remove(host);
  // The next operation starts from the event loop, not inside this one's unwinding.
  QTimer::singleShot(0, mine.get(), [mine] { mine->finish(); });
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- public operations

QCoro::Task<> BambuFtpClient::uploadFile(QString localPath, QString remoteName) {
  const QString remote = QStringLiteral("/") + deriveRemoteFilename(remoteName);
  // Copies: the transfer must not touch this client once it is queued.
  QString host = _host;
  QString code = _accessCode;
  std::optional<QString> model = _model;
  Timings timings = _timings;
  // Named before the co_await: GCC 12 destroys a converted lambda temporary twice there.
  const Action action = [=] { return _uploadFile(host, code, model, timings, localPath, remote); };
  co_await _serialized(host, action);
}

QCoro::Task<> BambuFtpClient::deleteFile(QString remoteName, std::function<bool()> stillWanted) {
  const QString remote = QStringLiteral("/") + deriveRemoteFilename(remoteName);
  QString host = _host;
  QString code = _accessCode;
  Timings timings = _timings;
  try {
    const Action action = [=] { return _deleteFile(host, code, timings, remote, stillWanted); };
    co_await _serialized(host, action);
  } catch (...) {
    appLog().warn(QStringLiteral("SD cleanup: could not delete %1 on %2: %3")
                      .arg(remote, host, describeException(std::current_exception())));
  }
}

QCoro::Task<std::optional<QString>> BambuFtpClient::downloadTimelapse(QString directory) {
  QString host = _host;
  QString code = _accessCode;
  Timings timings = _timings;
  auto result = std::make_shared<std::optional<QString>>();
  try {
    const Action action = [=]() -> QCoro::Task<> {
      *result = co_await _downloadTimelapse(host, code, timings, directory);
    };
    co_await _serialized(host, action);
  } catch (...) {
    co_return std::nullopt;
  }
  co_return *result;
}

// ---------------------------------------------------------------- upload routes

QCoro::Task<> BambuFtpClient::_uploadFile(QString host, QString accessCode, std::optional<QString> model,
                                          Timings timings, QString localPath, QString remote) {
  if (!isUsableAccessCode(accessCode)) {
    throw StateError(QStringLiteral("FTP upload failed: the access code contains control characters; "
                                    "use Update Access Code."));
  }
  const QString modelText = model.value_or(QString());
  const std::optional<QString> python =
      co_await _uploadViaPython(host, accessCode, modelText, timings, localPath, remote);
  if (!python) co_return;
  _throwIfPrinterRejected(*python);

  if (isA1Model(model)) {
    appLog().cloudPrint(QStringLiteral("FTPS Python upload failed (%1) — trying native FTPS").arg(*python));
    const std::optional<QString> native = co_await _uploadViaNative(host, accessCode, timings, localPath, remote);
    if (!native) co_return;
    _throwIfPrinterRejected(*native);
    appLog().cloudPrint(QStringLiteral("FTPS native upload failed (%1) — trying curl fallback").arg(*native));
  } else {
    appLog().cloudPrint(QStringLiteral("FTPS Python upload failed (%1) — trying curl fallback").arg(*python));
  }
  co_await _uploadViaCurl(host, accessCode, timings, localPath, remote);
}

QCoro::Task<std::optional<QString>> BambuFtpClient::_uploadViaPython(QString host, QString accessCode,
                                                                     QString model, Timings timings,
                                                                     QString localPath, QString remote) {
  const std::optional<QString> python = co_await _resolvePython();
  const std::optional<QString> script = _resolveUploadScript();
  if (!python) co_return QStringLiteral("python not found");
  if (!script) co_return QStringLiteral("upload script not found");
  if (!state().pythonLineWritten) {
    state().pythonLineWritten = true;
    appLog().cloudPrint(QStringLiteral("FTPS using Python ImplicitFTP_TLS (%1 + %2)").arg(*python, *script));
  }
  QString line = QStringLiteral("FTPS upload %1 → %2:990 via python").arg(remote, host);
  if (!model.isEmpty()) line += QStringLiteral(" model=") + model;
  appLog().cloudPrint(line);

  QStringList arguments{*script, QStringLiteral("--host"), host, QStringLiteral("--local"), localPath,
                        QStringLiteral("--remote"), remote};
  if (!model.isEmpty()) arguments << QStringLiteral("--model") << model;
  arguments << QStringLiteral("--timeout") << QString::number(timings.scriptTimeout.count());
  ChildOptions options;
  options.extraEnvironment.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
  // The access code travels in the environment, never among the arguments.
  options.extraEnvironment.insert(QStringLiteral("BAMBU_FTPS_PASSWORD"), accessCode);
  const ChildResult run = co_await runChild(*python, arguments, options);
  if (!run.started) co_return run.error.isEmpty() ? QStringLiteral("python could not start") : run.error;

  const QString out = decode(run.standardOutput).trimmed();
  const QString err = decode(run.standardError).trimmed();
  if (!out.isEmpty()) {
    QString normalized = out;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString& progress : normalized.split(QLatin1Char('\n')).mid(0, 8)) {
      if (!progress.trimmed().isEmpty()) appLog().cloudPrint(QStringLiteral("FTPS ") + progress);
    }
  }
  if (!run.crashed && run.exitCode == 0) co_return std::nullopt;
  const QString source = !err.isEmpty() ? err : out;
  if (source.isEmpty()) {
    co_return run.crashed ? QStringLiteral("python ended abnormally") : QStringLiteral("exit %1").arg(run.exitCode);
  }
  co_return nonBlankLines(source).mid(0, 3).join(QStringLiteral(" | "));
}

QCoro::Task<std::optional<QString>> BambuFtpClient::_uploadViaNative(QString host, QString accessCode,
                                                                     Timings timings, QString localPath,
                                                                     QString remote) {
  appLog().cloudPrint(QStringLiteral("FTPS upload %1 → %2:990 via native FTPS (PROT C)").arg(remote, host));
  BambuFtpsNative native(host, accessCode, port, timings.nativeUploadReplyTimeout,
                         [](const QString& message) { appLog().cloudPrint(QStringLiteral("FTPS ") + message); });
  try {
    co_await native.upload(localPath, remote);
  } catch (const std::exception& error) {
    co_return QString::fromUtf8(error.what());
  }
  co_return std::nullopt;
}

QCoro::Task<> BambuFtpClient::_uploadViaCurl(QString host, QString accessCode, Timings timings,
                                             QString localPath, QString remote) {
  const QString curl = co_await _resolveCurl();
  const QString url = _curlUrl(host, remote);
  appLog().cloudPrint(QStringLiteral("FTPS upload %1 → %2:990 via %3").arg(remote, host, curl));
  QStringList arguments = curlCommonArguments(timings, timings.curlUploadMaxTime);
  // "*": curl goes on when the delete fails (no such file yet).
  arguments << QStringLiteral("-Q") << QStringLiteral("*DELE ") + remote << QStringLiteral("-T") << localPath << url;
  ChildOptions options;
  // User name and access code reach curl on its configuration input, never in its
  // arguments or the URL, where other users could read them.
  options.standardInput = curlUserConfig(accessCode);
  const ChildResult run = co_await runChild(curl, arguments, options);
  if (run.started && !run.crashed && run.exitCode == 0) co_return;
  const QString text = run.started ? formatCurlError(decode(run.standardError), decode(run.standardOutput))
                                   : run.error;
  throw StateError(QStringLiteral("FTP upload failed (exit %1): ").arg(run.exitCode) + text + _hintForError(text));
}

// ---------------------------------------------------------------- delete and timelapse

QCoro::Task<> BambuFtpClient::_deleteFile(QString host, QString accessCode, Timings timings, QString remote,
                                          std::function<bool()> stillWanted) {
  if (stillWanted && !stillWanted()) co_return;
  if (!isUsableAccessCode(accessCode)) {
    throw BridgeException(QStringLiteral("the access code contains control characters"));
  }
  BambuFtpsNative native(host, accessCode, port, timings.deleteReplyTimeout);
  const bool deleted = co_await native.deleteFile(remote);
  if (deleted) {
    appLog().cloudPrint(QStringLiteral("SD cleanup: deleted %1 from %2").arg(remote, host));
  } else {
    appLog().cloudPrint(QStringLiteral("SD cleanup: %1 already gone on %2").arg(remote, host));
  }
}

QCoro::Task<std::optional<QString>> BambuFtpClient::_downloadTimelapse(QString host, QString accessCode,
                                                                       Timings timings, QString directory) {
  if (!isUsableAccessCode(accessCode)) co_return std::nullopt;
  const QString curl = co_await _resolveCurl();
  static const QStringList remotes = {QStringLiteral("/timelapse/timelapse.mp4"), QStringLiteral("/timelapse.mp4"),
                                      QStringLiteral("timelapse.mp4"), QStringLiteral("timelapse.avi")};
  for (const QString& remote : remotes) {
    const QString local = directory + QLatin1Char('/') + remote.section(QLatin1Char('/'), -1);
    QStringList arguments = curlCommonArguments(timings, timings.curlTimelapseMaxTime);
    arguments << QStringLiteral("-o") << local << _curlUrl(host, remote);
    ChildOptions options;
    options.standardInput = curlUserConfig(accessCode);
    const ChildResult run = co_await runChild(curl, arguments, options);
    if (run.started && !run.crashed && run.exitCode == 0) {
      if (QFileInfo::exists(local)) co_return local;
      continue;
    }
    // A partial download is no timelapse.
    QFile::remove(local);
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------- helper programs

QCoro::Task<bool> BambuFtpClient::_usableExec(QString path, QStringList arguments) {
  if (path.isEmpty() || !QFileInfo(path).isFile()) co_return false;
  ChildOptions options;
  options.limit = toolProbeLimit;
  const ChildResult run = co_await runChild(path, arguments, options);
  co_return run.started && !run.crashed && run.exitCode == 0;
}

QCoro::Task<std::optional<QString>> BambuFtpClient::_resolvePython() {
  // Copies: QCoro's co_return moves out of a non-const lvalue, which would empty the cache.
  if (state().pythonPath) co_return std::optional<QString>(*state().pythonPath);
  const Tools tools = state().tools;
  const QStringList version{QStringLiteral("--version")};
  const QStringList findPython{QStringLiteral("-lc"), QStringLiteral("command -v python3")};
  for (const QString& candidate : tools.pythonCandidates) {
    if (co_await _usableExec(candidate, version)) {
      state().pythonPath = candidate;
      co_return candidate;
    }
  }
  for (const QString& shell : tools.loginShells) {
    if (!QFileInfo(shell).isFile()) continue;
    ChildOptions options;
    options.limit = toolProbeLimit;
    const ChildResult run = co_await runChild(shell, findPython, options);
    if (!run.started || run.crashed || run.exitCode != 0) continue;
    const QString found = decode(run.standardOutput).trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (co_await _usableExec(found, version)) {
      state().pythonPath = found;
      co_return found;
    }
  }
  co_return std::nullopt;
}

std::optional<QString> BambuFtpClient::_resolveUploadScript() {
  ProcessState& s = state();
  if (s.scriptPath) {
    if (!QFileInfo::exists(*s.scriptPath)) {
      s.scriptPath.reset();
    } else if (!s.scriptIsWrittenCopy) {
      return s.scriptPath;
    } else if (fileHasHash(*s.scriptPath, sha256(embeddedUploadScript()))) {
      return s.scriptPath;
    } else {
      s.scriptPath.reset();
    }
  }
  // Only the copy shipped beside the executable is run from disk as found; anything
  // else comes from the text the bridge carries.
  const QString exeDir = s.tools.executableDirectory.value_or(
      QFileInfo(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()).absolutePath());
  for (const QString& candidate : {exeDir + QLatin1Char('/') + scriptName,
                                   exeDir + QStringLiteral("/../Resources/") + scriptName}) {
    if (QFileInfo(candidate).isFile()) {
      s.scriptPath = QDir::cleanPath(candidate);
      s.scriptIsWrittenCopy = false;
      return s.scriptPath;
    }
  }
  if (auto written = _writeEmbeddedScript()) {
    s.scriptPath = written;
    s.scriptIsWrittenCopy = true;
    return written;
  }
  return std::nullopt;
}

std::optional<QString> BambuFtpClient::_writeEmbeddedScript() {
  const QByteArray text = embeddedUploadScript();
  if (text.isEmpty()) return std::nullopt;
  QString folder;
  try {
    folder = privateTempFolder();
  } catch (const std::exception& error) {
    appLog().warn(QStringLiteral("FTPS upload script could not be written: ") + QString::fromUtf8(error.what()));
    return std::nullopt;
  }
  const QString path = folder + QLatin1Char('/') + writtenScriptName;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
    appLog().warn(QStringLiteral("FTPS upload script could not be written: ") + file.errorString());
    return std::nullopt;
  }
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (!fileHasHash(path, sha256(text))) return std::nullopt;
  return path;
}

QStringList BambuFtpClient::_cellarCurlCandidates() {
  QStringList found;
  for (const QString& base : state().tools.curlCellars) {
    const QDir dir(base);
    if (!dir.exists()) continue;
    for (const QString& version : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const QString curl = base + QLatin1Char('/') + version + QStringLiteral("/bin/curl");
      if (QFileInfo::exists(curl)) found << curl;
    }
  }
  std::sort(found.begin(), found.end(), std::greater<QString>());
  return found;
}

QCoro::Task<bool> BambuFtpClient::_isOpenSslCurl(QString path) {
  if (path.isEmpty() || !QFileInfo(path).isFile()) co_return false;
  ChildOptions options;
  options.limit = toolProbeLimit;
  const QStringList version{QStringLiteral("--version")};
  const ChildResult run = co_await runChild(path, version, options);
  if (!run.started || run.crashed || run.exitCode != 0) co_return false;
  const QString text = decode(run.standardOutput) + decode(run.standardError);
  co_return text.contains(QStringLiteral("OpenSSL")) && !text.contains(QStringLiteral("SecureTransport"));
}

QCoro::Task<QString> BambuFtpClient::_resolveCurl() {
  if (state().curlPath) co_return QString(*state().curlPath);
  const Tools tools = state().tools;
  QStringList candidates = tools.curlCandidates;
  candidates << _cellarCurlCandidates();
  for (const QString& candidate : candidates) {
    if (co_await _isOpenSslCurl(candidate)) {
      state().curlPath = candidate;
      co_return candidate;
    }
  }
  state().curlPath = tools.fallbackCurl;
  co_return tools.fallbackCurl;
}
