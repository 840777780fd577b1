#pragma once

#include <QString>
#include <optional>
#include <vector>

// One open descriptor as a census counts it: its kind in lsof's TYPE words ("REG",
// "IPv4", "FIFO", "unix", ...) and, for a connected internet socket, the remote end
// as lsof writes it ("192.168.1.20:8883 (ESTABLISHED)"; empty otherwise).
struct DescriptorUse {
  QString type;
  QString peer;
};

namespace OpenDescriptors {

// Where this system keeps lsof.
QString lsofProgram();

// This process's descriptors read from the operating system itself, for systems
// without lsof. None when the system offers no such listing.
std::optional<std::vector<DescriptorUse>> listOwn();

}  // namespace OpenDescriptors
