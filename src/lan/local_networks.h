#pragma once

#include <QStringList>
#include <functional>

// This machine's own networks as the finders see them. The real finders reach the
// network only after `LanGuard::check()`; tests swap the networks for scripted ones.
class LocalNetworks {
 public:
  virtual ~LocalNetworks() = default;
  // "a.b.c.0/24" of each local IPv4 network.
  virtual QStringList localSubnets() = 0;
};

// Runs before any real finder reaches the network and may refuse by raising. Test
// programs install one that refuses outside a network namespace of their own, so no
// test can sweep or broadcast on the machine's real LAN.
class LanGuard {
 public:
  static void set(std::function<void()> guard);
  static void check();
};

// The machine's interfaces, behind the guard.
class SystemLocalNetworks : public LocalNetworks {
 public:
  QStringList localSubnets() override;
};
