#pragma once

// Test networks that never touch a real LAN. A discovery test program moves itself,
// before any thread starts, into a private network namespace of its own (the "app"
// side: loopback only at first). A lab then adds "lan" namespaces joined to it by veth
// pairs, with addresses from 198.18.0.0/15 (set aside for tests), and removes them
// again. Peers run inside a lan namespace through `ip netns exec`; in-process fakes
// listen on addresses added to the app side.
//
// Everything here needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) and iproute2. Header-only,
// so the benchmarks can use it too.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace netns {

inline std::string& privateNamespaceFailure() {
  static std::string failure = "the program did not enter a private network namespace";
  return failure;
}

// "net:[<inode>]" of a namespace link, or empty when it cannot be read.
inline std::string namespaceId(const char* link) {
  char text[64] = {};
  return ::readlink(link, text, sizeof text - 1) > 0 ? std::string(text) : std::string();
}

// The namespaces the program started in: the machine's own (process 1's, read while
// that is still allowed) and the one the program was started in, with a handle on the
// latter (the guard's own test uses it).
struct StartingNamespaces {
  std::string machine;
  std::string started;
  int startedFd = -1;
};
inline StartingNamespaces& startingNamespaces() {
  static StartingNamespaces namespaces;
  return namespaces;
}

// Moves the calling thread (call it before any other thread exists, so every later
// thread inherits it) into a fresh network namespace with loopback up. Records why
// when it cannot.
inline void enterPrivateNamespace() {
  // Once per program: the seed replay links every fuzz target that asks for it.
  static bool entered = false;
  if (entered) return;
  entered = true;
  StartingNamespaces& start = startingNamespaces();
  start.machine = namespaceId("/proc/1/ns/net");
  start.started = namespaceId("/proc/self/ns/net");
  start.startedFd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNET) != 0) {
    privateNamespaceFailure() = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
                                " — network namespace tests need root with CAP_NET_ADMIN and CAP_SYS_ADMIN";
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP;
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (fd >= 0) ::close(fd);
  privateNamespaceFailure() = up ? std::string() : std::string("could not bring loopback up: ") + std::strerror(errno);
}

// The guard: true only when the calling thread is provably outside the machine's own
// network namespace and the one the program was started in. Tests that broadcast,
// multicast or sweep fail rather than run when this is false.
inline bool inTestNamespace(std::string* why = nullptr) {
  const std::string current = namespaceId("/proc/thread-self/ns/net");
  // Process 1's link may only be readable from its own namespace.
  const std::string machineNow = namespaceId("/proc/1/ns/net");
  const StartingNamespaces& start = startingNamespaces();
  // Unreadable from here, process 1's link can only be compared through the namespace
  // the program started in (the machine's own, unless a wrapper isolated it already).
  if (current.empty() || (machineNow.empty() && start.machine.empty() && start.started.empty())) {
    if (why) *why = "cannot compare network namespaces (/proc/*/ns/net unreadable)";
    return false;
  }
  for (const std::string& forbidden : {machineNow, start.machine, start.started}) {
    if (!forbidden.empty() && forbidden == current) {
      if (why) *why = "this thread is in the machine's own network namespace (or the one the program started in)";
      return false;
    }
  }
  return true;
}

// Why namespace tests cannot run here, or empty when they can.
inline QString unavailableReason() {
  if (!privateNamespaceFailure().empty()) return QString::fromStdString(privateNamespaceFailure());
  std::string why;
  if (!inTestNamespace(&why)) return QString::fromStdString(why);
  if (::geteuid() != 0) return QStringLiteral("network namespace tests need root (CAP_NET_ADMIN)");
  return {};
}

// Runs `ip` with the arguments; throws with its output when it fails.
inline QString ip(const QStringList& arguments, bool mayFail = false) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("ip"), arguments);
  if (!process.waitForStarted(5000)) {
    throw std::runtime_error("cannot run ip (iproute2): " + process.errorString().toStdString());
  }
  process.waitForFinished(15000);
  const QString output = QString::fromLocal8Bit(process.readAll());
  if (!mayFail && (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)) {
    throw std::runtime_error("ip " + arguments.join(u' ').toStdString() + " failed: " + output.toStdString());
  }
  return output;
}

// One test network: the app side (this process's namespace) and lan namespaces.
class Lab {
 public:
  struct Lan {
    QString name;       // namespace name, unique per process
    QString appDevice;  // veth end in the app namespace
    QString lanDevice;  // veth end in the lan namespace
    QString appAddress;
    QString lanAddress;
  };

  Lab() {
    const QString reason = unavailableReason();
    if (!reason.isEmpty()) throw std::runtime_error(reason.toStdString());
    _prefix = QStringLiteral("vtx%1-").arg(::getpid());
    removeStale();
  }
  ~Lab() {
    // The pair goes first and at once: a namespace that a peer still holds outlives
    // its name, and with it the pair, whose names the next lab reuses.
    for (const Lan& lan : _lans) {
      ip({QStringLiteral("link"), QStringLiteral("del"), lan.appDevice}, true);
      ip({QStringLiteral("netns"), QStringLiteral("delete"), lan.name}, true);
    }
    for (const QString& address : _appAddresses) {
      ip({QStringLiteral("addr"), QStringLiteral("del"), address, QStringLiteral("dev"), QStringLiteral("lo")}, true);
    }
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A lan namespace joined to the app side: the app end gets `appAddress` (e.g.
  // "198.18.1.1/24"), the lan end `lanAddress`. With `answerWholeSubnet` the lan
  // namespace owns every other address of the app end's /24, so closed ports answer
  // with a reset at once; without, unowned addresses stay silent (connections time out).
  const Lan& addLan(const QString& appAddress, const QString& lanAddress, bool answerWholeSubnet = false,
                    bool defaultRoute = true) {
    Lan lan;
    const int index = static_cast<int>(_lans.size()) + 1;
    lan.name = _prefix + QString::number(index);
    lan.appDevice = QStringLiteral("vtxa%1").arg(index);
    lan.lanDevice = QStringLiteral("vtxl%1").arg(index);
    lan.appAddress = appAddress.section(u'/', 0, 0);
    lan.lanAddress = lanAddress.section(u'/', 0, 0);
    ip({"netns", "add", lan.name});
    _lans.push_back(lan);
    ip({"link", "add", lan.appDevice, "type", "veth", "peer", "name", lan.lanDevice, "netns", lan.name});
    ip({"addr", "add", appAddress, "dev", lan.appDevice});
    ip({"link", "set", lan.appDevice, "up"});
    inLan(lan, {"link", "set", "lo", "up"});
    inLan(lan, {"addr", "add", lanAddress, "dev", lan.lanDevice});
    inLan(lan, {"link", "set", lan.lanDevice, "up"});
    inLan(lan, {"route", "add", "default", "dev", lan.lanDevice});
    if (answerWholeSubnet) {
      const QString subnet = appAddress.section(u'/', 0, 0).section(u'.', 0, 2) + QStringLiteral(".0/24");
      inLan(lan, {"route", "add", "local", subnet, "dev", "lo", "table", "local"});
      // ... except the app end's own address, which lies across the veth.
      inLan(lan, {"route", "add", lan.appAddress + "/32", "dev", lan.lanDevice, "table", "local"});
    }
    if (defaultRoute && !_hasDefaultRoute) {
      ip({"route", "add", "default", "dev", lan.appDevice});
      _hasDefaultRoute = true;
    }
    return _lans.back();
  }

  // Runs `ip` inside the lan namespace.
  QString inLan(const Lan& lan, const QStringList& arguments, bool mayFail = false) {
    return ip(QStringList{QStringLiteral("-n"), lan.name} + arguments, mayFail);
  }
  // Adds an address of the app side (on the loopback device): in-process fakes listen
  // there. A second address on the lan end makes a host that is present but closed.
  void addAppAddress(const QString& address) {
    const QString withPrefix = address.contains(u'/') ? address : address + QStringLiteral("/32");
    ip({"addr", "add", withPrefix, "dev", "lo"});
    _appAddresses << withPrefix;
  }
  void addLanAddress(const Lan& lan, const QString& address) {
    inLan(lan, {"addr", "add", address.contains(u'/') ? address : address + "/32", "dev", lan.lanDevice});
  }
  void removeLanAddress(const Lan& lan, const QString& address) {
    inLan(lan, {"addr", "del", address.contains(u'/') ? address : address + "/32", "dev", lan.lanDevice});
  }
  // An extra app-side interface address (e.g. a second address in one /24, or a
  // link-local one), on the given lan's veth end.
  void addAppInterfaceAddress(const Lan& lan, const QString& address) {
    ip({"addr", "add", address, "dev", lan.appDevice});
  }

  // The command line that runs a program inside the lan namespace.
  static QStringList execIn(const Lan& lan, const QStringList& command) {
    return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), lan.name} + command;
  }

  const std::vector<Lan>& lans() const { return _lans; }

 private:
  // Namespaces left by a process of ours that died before tearing down.
  void removeStale() {
    const QString list = ip({"netns", "list"}, true);
    for (const QString& line : list.split(u'\n', Qt::SkipEmptyParts)) {
      const QString name = line.section(u' ', 0, 0);
      if (!name.startsWith(QLatin1String("vtx"))) continue;
      bool ok = false;
      const int pid = name.mid(3).section(u'-', 0, 0).toInt(&ok);
      if (!ok || pid == ::getpid()) continue;
      if (::kill(pid, 0) != 0 && errno == ESRCH) ip({"netns", "delete", name}, true);
    }
  }

  QString _prefix;
  std::vector<Lan> _lans;
  QStringList _appAddresses;
  bool _hasDefaultRoute = false;
};

}  // namespace netns
