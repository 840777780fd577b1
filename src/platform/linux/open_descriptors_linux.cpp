#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QStringList>
#include <cstdlib>

#include "platform/open_descriptors.h"

namespace {

struct SocketInfo {
  QString type;
  QString peer;
};

const char* tcpStateName(int state) {
  switch (state) {
    case 0x01: return "ESTABLISHED";
    case 0x02: return "SYN_SENT";
    case 0x03: return "SYN_RECV";
    case 0x04: return "FIN_WAIT1";
    case 0x05: return "FIN_WAIT2";
    case 0x06: return "TIME_WAIT";
    case 0x07: return "CLOSE";
    case 0x08: return "CLOSE_WAIT";
    case 0x09: return "LAST_ACK";
    case 0x0A: return "LISTEN";
    case 0x0B: return "CLOSING";
    default: return "UNKNOWN";
  }
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), each 32-bit word in the
// kernel's byte order; gives "127.0.0.1:8080" / "[::1]:8080", lsof's -n -P form.
QString formatAddress(const QString& text, bool v6, bool* isZero) {
  const QStringList parts = text.split(QLatin1Char(':'));
  *isZero = true;
  if (parts.size() != 2) return {};
  bool ok = false;
  const uint port = parts[1].toUInt(&ok, 16);
  if (!ok) return {};
  const QString& hex = parts[0];
  if (hex.size() != (v6 ? 32 : 8)) return {};
  QByteArray bytes;
  for (int word = 0; word < hex.size() / 8; ++word) {
    const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
    if (!ok) return {};
    for (int b = 0; b < 4; ++b) bytes.append(static_cast<char>((value >> (8 * b)) & 0xFF));
  }
  for (char c : bytes) *isZero = *isZero && c == 0;
  *isZero = *isZero && port == 0;
  QString host;
  if (!v6) {
    host = QStringLiteral("%1.%2.%3.%4")
               .arg(quint8(bytes[0]))
               .arg(quint8(bytes[1]))
               .arg(quint8(bytes[2]))
               .arg(quint8(bytes[3]));
  } else {
    QStringList groups;
    for (int i = 0; i < 16; i += 2) {
      groups << QString::number((quint8(bytes[i]) << 8) | quint8(bytes[i + 1]), 16);
    }
    // Shorten the longest run of zero groups as "::".
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != QLatin1String("0")) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == QLatin1String("0")) ++j;
      if (j - i > bestLen && j - i > 1) bestStart = i, bestLen = j - i;
      i = j;
    }
    if (bestStart < 0) {
      host = groups.join(QLatin1Char(':'));
    } else {
      host = groups.mid(0, bestStart).join(QLatin1Char(':')) + QStringLiteral("::") +
             groups.mid(bestStart + bestLen).join(QLatin1Char(':'));
    }
    host = QLatin1Char('[') + host + QLatin1Char(']');
  }
  return host + QLatin1Char(':') + QString::number(port);
}

void readInetTable(const QString& path, bool v6, bool tcp, QHash<QString, SocketInfo>& out) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (int i = 1; i < lines.size(); ++i) {
    const QStringList f =
        QString::fromLatin1(lines[i]).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (f.size() < 10) continue;
    SocketInfo info{v6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4"), {}};
    bool remoteZero = true;
    const QString remote = formatAddress(f[2], v6, &remoteZero);
    if (!remoteZero && !remote.isEmpty()) {
      info.peer = remote;
      bool ok = false;
      const int state = f[3].toInt(&ok, 16);
      if (tcp && ok) info.peer += QStringLiteral(" (") + QLatin1String(tcpStateName(state)) + QLatin1Char(')');
    }
    out.insert(f[9], info);
  }
}

void readUnixTable(QHash<QString, SocketInfo>& out) {
  QFile file(QStringLiteral("/proc/self/net/unix"));
  if (!file.open(QIODevice::ReadOnly)) return;
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (int i = 1; i < lines.size(); ++i) {
    const QStringList f =
        QString::fromLatin1(lines[i]).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (f.size() < 7) continue;
    out.insert(f[6], SocketInfo{QStringLiteral("unix"), {}});
  }
}

QString typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return QStringLiteral("REG");
  if (S_ISDIR(mode)) return QStringLiteral("DIR");
  if (S_ISCHR(mode)) return QStringLiteral("CHR");
  if (S_ISBLK(mode)) return QStringLiteral("BLK");
  if (S_ISFIFO(mode)) return QStringLiteral("FIFO");
  if (S_ISSOCK(mode)) return QStringLiteral("sock");
  if (S_ISLNK(mode)) return QStringLiteral("LINK");
  return QStringLiteral("unknown");
}

}  // namespace

QString OpenDescriptors::lsofProgram() { return QStringLiteral("/usr/bin/lsof"); }

std::optional<std::vector<DescriptorUse>> OpenDescriptors::listOwn() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  const int ownFd = ::dirfd(dir);

  QHash<QString, SocketInfo> sockets;
  readInetTable(QStringLiteral("/proc/self/net/tcp"), false, true, sockets);
  readInetTable(QStringLiteral("/proc/self/net/tcp6"), true, true, sockets);
  readInetTable(QStringLiteral("/proc/self/net/udp"), false, false, sockets);
  readInetTable(QStringLiteral("/proc/self/net/udp6"), true, false, sockets);
  readUnixTable(sockets);

  std::vector<DescriptorUse> uses;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ownFd) continue;

    char target[512];
    const ssize_t n = ::readlinkat(ownFd, entry->d_name, target, sizeof(target) - 1);
    const QString link = n > 0 ? QString::fromUtf8(target, static_cast<int>(n)) : QString();
    if (link.startsWith(QLatin1String("socket:["))) {
      const QString inode = link.mid(8).chopped(1);
      const auto found = sockets.constFind(inode);
      uses.push_back(found != sockets.constEnd() ? DescriptorUse{found->type, found->peer}
                                                 : DescriptorUse{QStringLiteral("sock"), {}});
      continue;
    }
    if (link.startsWith(QLatin1String("anon_inode:"))) {
      uses.push_back(DescriptorUse{QStringLiteral("a_inode"), {}});
      continue;
    }
    struct stat info {};
    if (::fstatat(ownFd, entry->d_name, &info, 0) != 0) {
      uses.push_back(DescriptorUse{QStringLiteral("unknown"), {}});
      continue;
    }
    uses.push_back(DescriptorUse{typeOfMode(info.st_mode), {}});
  }
  ::closedir(dir);
  return uses;
}
