#pragma once

#include <QString>
#include <cstdint>

// Stable across runs and processes (unlike qHash), so the same serial always gets
// the same jitter and stagger.
inline std::uint32_t fnv1a32(const QByteArray& bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

inline std::uint32_t fnv1a32(const QString& text) { return fnv1a32(text.toUtf8()); }
