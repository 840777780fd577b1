#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

class QAbstractButton;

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
  eyeOff,
  refresh,
  copy,
  download,
  alignBottom
};

// The icon at `size` logical pixels (sharp on high-density screens).
QPixmap iconPixmap(IconKind kind, const QColor& color, int size);
QIcon lineIcon(IconKind kind, const QColor& color, int size = 18);
// How a button's icon looks while the button is disabled: dimmed by the theme, or in
// its own colour where the disabled button is a state of its own (a "Saved" button).
enum class DisabledIcon { dimmed, sameColour };

// Gives a text button a line icon with a little room before its text (the style
// sheet's buttons put the text right against the icon).
void setButtonIcon(QAbstractButton* button, IconKind kind, const QColor& color, int size = 16,
                   DisabledIcon disabled = DisabledIcon::dimmed);
