#pragma once

#include <QString>

// The bridge's own temporary folder: created on first use, owner-only, removed when
// the process ends. Short-lived files (camera frames, downloads) go here, never under
// predictable names in the shared /tmp. Throws BridgeException when it cannot be made.
QString privateTempFolder();
