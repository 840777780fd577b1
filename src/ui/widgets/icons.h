#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

// The interface's line icons, drawn from our own outlines in any colour.
enum class IconKind {
  warning,
  check,
  plus,
  globe,
  book,
  openInNew,
  network,
  chevronDown,
  chevronUp,
  pencil,
  keyOff,
  wifiSearch,
  syncProblem,
  cameraOff,
  developerMode,
  linkOff,
  info,
  eye,
  eyeOff
};

// The icon at `size` logical pixels (sharp on high-density screens).
QPixmap iconPixmap(IconKind kind, const QColor& color, int size);
QIcon lineIcon(IconKind kind, const QColor& color, int size = 18);
