#include "lan/local_networks.h"

#include "lan/network_utils.h"

namespace {

std::function<void()>& installedGuard() {
  static std::function<void()> guard;
  return guard;
}

}  // namespace

void LanGuard::set(std::function<void()> guard) { installedGuard() = std::move(guard); }

void LanGuard::check() {
  if (installedGuard()) installedGuard()();
}

QStringList SystemLocalNetworks::localSubnets() {
  LanGuard::check();
  return NetworkUtils::localSubnets();
}
