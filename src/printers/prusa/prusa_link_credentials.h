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
