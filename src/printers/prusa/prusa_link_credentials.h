#pragma once

#include <QString>
#include <optional>

#include "core/models.h"

// What a PrusaLink request authenticates with. The mode stays none until the bridge
// has found out which kind of credential the printer accepts.
struct PrusaLinkCredentials {
  QString secret;    // password or API key
  QString username;  // Digest user name; unused with an API key
  std::optional<PrusaAuthMode> mode;

  PrusaLinkCredentials copyWith(std::optional<PrusaAuthMode> newMode) const {
    return {secret, username, newMode};
  }
};

// The credentials of a configured PrusaLink printer; the Digest user is "maker" unless
// another one was saved.
inline PrusaLinkCredentials prusaCredentials(const PrinterConfig& config) {
  const QString user =
      config.prusaUsername && !config.prusaUsername->isEmpty() ? *config.prusaUsername : QStringLiteral("maker");
  return PrusaLinkCredentials{config.accessCredential, user, config.prusaAuthMode};
}
