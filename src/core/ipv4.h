#pragma once

#include <QString>
#include <optional>

// Strict reading of a dotted IPv4 address typed by a user or found in a message:
// exactly four decimal parts of one to three digits, each 0 to 255, nothing else
// (blanks around the whole text are ignored). Gives the canonical "a.b.c.d" text, so
// "192.168.001.010" reads as 192.168.1.10 and never as octal, and "192.168.1" or hex
// forms, which QHostAddress would take, are refused.
std::optional<QString> canonicalIpv4(const QString& text);

// The address as a host-order number; none where canonicalIpv4 gives none.
std::optional<quint32> parseIpv4(const QString& text);
