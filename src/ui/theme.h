#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QString>
#include <optional>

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
inline const QColor alternateFill{0x1A, 0x1A, 0x1A};  // alternate rows, the chosen sidebar entry

inline const QColor green{0x3D, 0xDC, 0x97};
inline const QColor amber{0xE8, 0x9B, 0x3C};
inline const QColor red{0xE8, 0x5D, 0x5D};
inline const QColor grey{0x9A, 0x9A, 0x9A};
inline const QColor accent{0x4D, 0xA3, 0xFF};
inline const QColor accentHover{0x66, 0xB1, 0xFF};
inline const QColor redHover{0xEE, 0x7A, 0x7A};
inline const QColor redPressed{0xD0, 0x48, 0x48};

inline const QColor secondaryText{0xC8, 0xC8, 0xC8};  // body text a step below onSurface
inline const QColor card{0x16, 0x16, 0x16};           // cards on a page
inline const QColor sheet{0x1C, 0x1C, 0x1C};          // the card of a dialog sheet
inline const QColor banner{0x2B, 0x2B, 0x2B};         // a banner inside a sheet
inline const QColor outline{0x3A, 0x3A, 0x3A};        // scroll handles, notice borders
inline const QColor track{0x44, 0x44, 0x44};          // steps not reached yet
inline const QColor logFill{0x0C, 0x0C, 0x0C};
inline const QColor noticeFill{0x32, 0x32, 0x32};
inline const QColor noticeText{0xF0, 0xF0, 0xF0};
}  // namespace ThemeColors

// The theme's recurring looks as style sheets, so a page names a look instead of
// repeating its colours.
namespace ThemeStyles {
// A colour as a style-sheet value: "#9a9a9a", or "rgba(154, 154, 154, 128)" for a
// translucent one or with an alpha of 0 to 255.
QString css(const QColor& colour);
QString css(const QColor& colour, int alpha);
// `colour` with an alpha of 0 to 255.
QColor faded(const QColor& colour, int alpha);

// The look of a text; what is left unset is inherited.
struct Text {
  int size = 0;  // pixels
  int weight = 0;
  std::optional<QColor> colour = std::nullopt;
  int letterSpacing = 0;  // pixels
  // Text on a tinted or framed box: no background or border of its own.
  bool transparent = false;
  bool noBorder = false;
};
QString text(const Text& look);

// A page's title: 22 px semi-bold.
QString pageTitle();
// Field labels and table headings: 12 px grey.
QString caption();
// Hints under fields: 11 px grey.
QString fine();
// Running text a step below the main text: `size` px in secondaryText.
QString secondary(int size);
// Upper-case counters and captions: 11 px bold, spaced, in `colour`.
QString overline(const QColor& colour);

// A QFrame named `objectName` with a 1 px border.
QString frame(const QString& objectName, const QString& fill, const QString& border, int radius);
// A card of a page: card fill, divider border.
QString card(const QString& objectName, int radius = 10);
// A box tinted with `colour`: its fill and border at the given alphas.
QString tinted(const QString& objectName, const QColor& colour, int fillAlpha, int borderAlpha, int radius = 10);
// A one-pixel line between sections.
QString divider();
// A filled button in the red of destructive actions.
QString dangerButton();
}  // namespace ThemeStyles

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
