#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QString>

class QAbstractButton;
class QApplication;
class QWidget;

// One text style of the theme: font and colour.
struct TextStyle {
  QFont font;
  QColor color;

  // Gives a widget this style's font and text colour.
  void applyTo(QWidget* widget) const;
};

// Colours of the one dark palette. The status colours are shared by every page.
namespace ThemeColors {
inline const QColor primary{0x4D, 0xA3, 0xFF};
inline const QColor onPrimary{0x00, 0x00, 0x00};
inline const QColor secondary{0x03, 0xDA, 0xC6};
inline const QColor onSecondary{0x00, 0x00, 0x00};
inline const QColor error{0xCF, 0x66, 0x79};
inline const QColor onError{0x00, 0x00, 0x00};
inline const QColor surface{0x12, 0x12, 0x12};
inline const QColor onSurface{0xE8, 0xE8, 0xE8};
inline const QColor background{0x12, 0x12, 0x12};
inline const QColor onBackground{0xFF, 0xFF, 0xFF};
inline const QColor divider{0x2A, 0x2A, 0x2A};
inline const QColor fieldFill{0x1E, 0x1E, 0x1E};
inline const QColor hint{0x5C, 0x5C, 0x5C};
inline const QColor raised{0x24, 0x24, 0x24};

inline const QColor green{0x3D, 0xDC, 0x97};
inline const QColor amber{0xE8, 0x9B, 0x3C};
inline const QColor red{0xE8, 0x5D, 0x5D};
inline const QColor grey{0x9A, 0x9A, 0x9A};
inline const QColor accent{0x4D, 0xA3, 0xFF};
}  // namespace ThemeColors

// WCAG contrast ratio of two opaque colours: 1 (same) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

// `colour` mixed towards white just enough to read on `background` (brand colours such
// as a dark indigo are too dim as text on the dark surfaces); readable ones stay as
// they are.
QColor readableOn(const QColor& colour, const QColor& background, double ratio = 4.5);

// An icon as the theme draws it on a disabled control: its shape in grey, dimmer than
// the enabled icon yet visible on the dark surfaces whatever its colour (black too).
QImage dimmedIcon(const QImage& icon);

// The interface's one theme: always dark, Fusion style.
struct ThemeData {
  QPalette palette;
  QString styleSheet;
  TextStyle headlineSmall;
  TextStyle titleMedium;
  TextStyle bodyMedium;
  TextStyle labelLarge;
  QFont monospace;  // error and log text
};

class AppTheme {
 public:
  AppTheme() = delete;

  // Builds the theme afresh on each call.
  static ThemeData dark();

  // Makes the theme the whole application's: Fusion style, palette, style sheet, fonts,
  // and italic hint text in empty text fields. Repeated calls change nothing more.
  static void apply(QApplication& app);
};

// The three button looks of the interface: filled (accent, the main action), outlined
// and text (secondary actions).
enum class ButtonVariant { filled, outlined, text };

// Gives a button one of the looks; the theme's style sheet draws it.
void setButtonVariant(QAbstractButton* button, ButtonVariant variant);
