#include "platform/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace {

QString osError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

}  // namespace

void writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode) {
  const QByteArray target = QFile::encodeName(path);
  QByteArray pattern = target + ".XXXXXX";
  // mkstemp creates the file owner-only, so no other user can ever open it.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw BridgeException(QStringLiteral("Could not write %1: %2").arg(path, osError(errno)));
  }
  auto discard = [&](int code) {
    ::unlink(pattern.constData());
    throw BridgeException(QStringLiteral("Could not write %1: %2").arg(path, osError(code)));
  };
  auto fail = [&](int code) {
    ::close(fd);
    discard(code);
  };
  if (::fchmod(fd, mode) != 0) fail(errno);
  const char* cursor = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, cursor, static_cast<size_t>(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    cursor += written;
    left -= written;
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) discard(errno);
  if (::rename(pattern.constData(), target.constData()) != 0) discard(errno);
}

void ensureDirectory(const QString& path, mode_t mode) {
  const QString clean = QDir::cleanPath(path);
  if (QFileInfo(clean).isDir()) return;
  const QString parent = QFileInfo(clean).absolutePath();
  if (parent != clean && !QFileInfo(parent).isDir() && !QDir().mkpath(parent)) {
    throw BridgeException(QStringLiteral("Could not create directory %1").arg(parent));
  }
  if (::mkdir(QFile::encodeName(clean).constData(), mode) != 0 && errno != EEXIST) {
    throw BridgeException(QStringLiteral("Could not create directory %1: %2").arg(clean, osError(errno)));
  }
  if (!QFileInfo(clean).isDir()) {
    throw BridgeException(QStringLiteral("Could not create directory %1: not a directory").arg(clean));
  }
}
