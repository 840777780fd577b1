#pragma once

#include <QString>

// The operating system as diagnostics name it: its name and version, e.g.
// "linux 6.1.0-18-amd64" or "macos 14.2".
QString platformText();
