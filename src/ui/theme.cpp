#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QStyle>
#include <QEvent>
#include <QLineEdit>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

double luminance(const QColor& colour) {
  auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor& colour, const QColor& background, double ratio) {
  QColor out = colour;
  out.setAlpha(255);
  // Small steps keep the brand's hue as far as the contrast allows.
  for (int step = 1; step <= 20 && contrastRatio(out, background) < ratio; ++step) {
    const double t = step / 20.0;
    out = QColor::fromRgbF(float(colour.redF() + (1 - colour.redF()) * t),
                           float(colour.greenF() + (1 - colour.greenF()) * t),
                           float(colour.blueF() + (1 - colour.blueF()) * t));
  }
  return out;
}

void TextStyle::applyTo(QWidget* widget) const {
  widget->setFont(font);
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

namespace {

QFont pixelFont(int pixels, int weight = QFont::Normal) {
  QFont font;
  font.setPixelSize(pixels);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QPalette darkPalette() {
  using namespace ThemeColors;
  QPalette p;
  const auto setBoth = [&p](QPalette::ColorRole role, const QColor& color) {
    p.setColor(QPalette::Active, role, color);
    p.setColor(QPalette::Inactive, role, color);
    p.setColor(QPalette::Disabled, role, color);
  };
  setBoth(QPalette::Window, background);
  setBoth(QPalette::WindowText, onSurface);
  setBoth(QPalette::Base, fieldFill);
  setBoth(QPalette::AlternateBase, alternateFill);
  setBoth(QPalette::Text, onSurface);
  setBoth(QPalette::PlaceholderText, hint);
  setBoth(QPalette::Button, raised);
  setBoth(QPalette::ButtonText, onSurface);
  setBoth(QPalette::BrightText, onBackground);
  setBoth(QPalette::Highlight, primary);
  setBoth(QPalette::HighlightedText, onPrimary);
  setBoth(QPalette::Link, primary);
  setBoth(QPalette::LinkVisited, primary);
  setBoth(QPalette::ToolTipBase, raised);
  setBoth(QPalette::ToolTipText, onSurface);
  setBoth(QPalette::Light, QColor(0x3A, 0x3A, 0x3A));
  setBoth(QPalette::Midlight, QColor(0x30, 0x30, 0x30));
  setBoth(QPalette::Mid, divider);
  setBoth(QPalette::Dark, QColor(0x0A, 0x0A, 0x0A));
  setBoth(QPalette::Shadow, QColor(0x00, 0x00, 0x00));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, hint);
  }
  return p;
}

// Text fields: filled, with a thin rounded outline whether focused or not. Radio
// buttons and scroll bars drawn to be seen on the dark surfaces (Fusion's are near black).
const char* const kStyleSheet = R"(
QLineEdit, QTextEdit, QPlainTextEdit, QAbstractSpinBox, QComboBox {
  background-color: #1E1E1E;
  border: 1px solid #2A2A2A;
  border-radius: 6px;
  selection-background-color: #4DA3FF;
  selection-color: #000000;
}
QLineEdit {
  padding: 8px 10px;
  lineedit-password-character: 8226;
}
QAbstractSpinBox, QComboBox {
  padding: 6px 10px;
}
QComboBox:disabled { color: #5C5C5C; }
QComboBox::drop-down {
  subcontrol-origin: padding;
  subcontrol-position: center right;
  width: 20px;
  border: none;
}
QComboBox::down-arrow {
  image: url(:/assets/chevron_down.svg);
  width: 14px;
  height: 14px;
}
QComboBox QAbstractItemView {
  background-color: #1E1E1E;
  border: 1px solid #2A2A2A;
  selection-background-color: #18293D;
  selection-color: #E8E8E8;
}
QPushButton[variant="filled"] {
  background-color: #4DA3FF;
  color: #000000;
  border: 2px solid transparent;
  border-radius: 8px;
  padding: 7px 16px;
  font-weight: 600;
}
QPushButton[variant="filled"]:hover { background-color: #66B1FF; }
QPushButton[variant="filled"]:pressed { background-color: #3A8FE8; }
QPushButton[variant="filled"]:focus { border-color: #E8E8E8; }
QPushButton[variant="filled"]:disabled { background-color: #2A2A2A; color: #5C5C5C; }
QPushButton[variant="outlined"] {
  background-color: transparent;
  color: #E8E8E8;
  border: 1px solid #3A3A3A;
  border-radius: 8px;
  padding: 8px 17px;
  font-weight: 600;
}
QPushButton[variant="outlined"]:hover { background-color: #1C1C1C; }
QPushButton[variant="outlined"]:focus { border-color: #4DA3FF; }
QPushButton[variant="outlined"]:disabled { color: #5C5C5C; border-color: #2A2A2A; }
QPushButton[variant="text"] {
  background-color: transparent;
  color: #4DA3FF;
  border: 1px solid transparent;
  border-radius: 8px;
  padding: 8px 12px;
  font-weight: 600;
}
QPushButton[variant="text"]:hover { background-color: #18293D; }
QPushButton[variant="text"]:focus { background-color: #18293D; }
QPushButton[variant="text"]:disabled { color: #5C5C5C; }
QRadioButton::indicator {
  width: 12px;
  height: 12px;
  border: 2px solid #7A7A7A;
  border-radius: 8px;
  background-color: transparent;
}
QRadioButton::indicator:hover { border-color: #B0B0B0; }
QRadioButton::indicator:checked {
  border-color: #4DA3FF;
  background-color: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                    stop: 0 #4DA3FF, stop: 0.55 #4DA3FF, stop: 0.6 transparent);
}
QRadioButton::indicator:disabled { border-color: #3A3A3A; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #3A3A3A; border-radius: 3px; min-height: 24px; }
QScrollBar::handle:horizontal { background: #3A3A3A; border-radius: 3px; min-width: 24px; }
QScrollBar::handle:hover { background: #5C5C5C; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QToolTip {
  background-color: #242424;
  color: #E8E8E8;
  border: 1px solid #2A2A2A;
}
)";

// Qt draws a field's hint text in the field's own font, so an empty field is italic.
class HintFontFilter : public QObject {
 public:
  using QObject::QObject;

  static void track(QLineEdit* edit) {
    if (edit->property(kTracked).toBool()) return;
    edit->setProperty(kTracked, true);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { update(edit); });
    update(edit);
  }

  static void update(QLineEdit* edit) {
    const bool showsHint = edit->text().isEmpty();
    QFont font = edit->font();
    if (font.italic() == showsHint) return;
    font.setItalic(showsHint);
    edit->setFont(font);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish) {
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) track(edit);
    }
    return false;
  }

 private:
  static constexpr const char* kTracked = "ventrixHintFont";
};

// Fusion's disabled icons are tinted towards the window colour: on the dark surfaces a
// dark icon (the filled buttons' black) vanishes and a light one barely changes. Every
// icon without its own disabled picture is drawn here instead: grey, its lightness
// squeezed into a band that reads on the window, the cards and a disabled filled
// button, from the disabled text's grey up.
class DimmedIconStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QPixmap generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap, const QStyleOption* option) const override {
    if (mode != QIcon::Disabled || pixmap.isNull()) return QProxyStyle::generatedIconPixmap(mode, pixmap, option);
    QPixmap out = QPixmap::fromImage(dimmedIcon(pixmap.toImage()));
    out.setDevicePixelRatio(pixmap.devicePixelRatio());
    return out;
  }
};

}  // namespace

QImage dimmedIcon(const QImage& icon) {
  QImage image = icon.convertToFormat(QImage::Format_ARGB32);
  const int low = ThemeColors::hint.red();
  const int high = 0x8A;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int grey = low + (high - low) * qGray(line[x]) / 255;
      line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
    }
  }
  return image;
}

ThemeData AppTheme::dark() {
  using namespace ThemeColors;
  ThemeData theme;
  theme.palette = darkPalette();
  theme.styleSheet = QString::fromLatin1(kStyleSheet);
  theme.headlineSmall = {pixelFont(24), onSurface};
  theme.titleMedium = {pixelFont(16, QFont::DemiBold), onSurface};
  theme.bodyMedium = {pixelFont(14), onSurface};
  theme.labelLarge = {pixelFont(13), grey};
  QFont mono;
  // "Menlo" where it exists; the nearest monospaced face elsewhere.
  mono.setFamilies({QStringLiteral("Menlo"), QStringLiteral("DejaVu Sans Mono"),
                    QStringLiteral("monospace")});
  mono.setStyleHint(QFont::Monospace);
  mono.setFixedPitch(true);
  mono.setPixelSize(12);
  theme.monospace = mono;
  return theme;
}

void AppTheme::apply(QApplication& app) {
  static constexpr const char* kApplied = "ventrixThemeApplied";
  if (app.property(kApplied).toBool()) return;
  app.setProperty(kApplied, true);
  const ThemeData theme = dark();
  app.setStyle(new DimmedIconStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
  app.setPalette(theme.palette);
  app.setFont(theme.bodyMedium.font);
  app.setStyleSheet(theme.styleSheet);
  app.installEventFilter(new HintFontFilter(&app));
  // Fields made before the theme was applied.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) HintFontFilter::track(edit);
  }
}

void setButtonVariant(QAbstractButton* button, ButtonVariant variant) {
  const char* name = variant == ButtonVariant::filled     ? "filled"
                     : variant == ButtonVariant::outlined ? "outlined"
                                                          : "text";
  button->setProperty("variant", QString::fromLatin1(name));
  button->setCursor(Qt::PointingHandCursor);
  // A property selector is matched at polish time.
  button->style()->unpolish(button);
  button->style()->polish(button);
}

namespace ThemeStyles {

QString css(const QColor& colour) { return colour.alpha() == 255 ? colour.name() : css(colour, colour.alpha()); }

QString css(const QColor& colour, int alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(alpha);
}

QColor faded(const QColor& colour, int alpha) {
  QColor out = colour;
  out.setAlpha(alpha);
  return out;
}

QString text(const Text& look) {
  QStringList parts;
  if (look.size > 0) parts << QStringLiteral("font-size: %1px;").arg(look.size);
  if (look.weight > 0) parts << QStringLiteral("font-weight: %1;").arg(look.weight);
  if (look.letterSpacing > 0) parts << QStringLiteral("letter-spacing: %1px;").arg(look.letterSpacing);
  if (look.colour) parts << QStringLiteral("color: %1;").arg(css(*look.colour));
  if (look.transparent) parts << QStringLiteral("background: transparent;");
  if (look.noBorder) parts << QStringLiteral("border: none;");
  return parts.join(QLatin1Char(' '));
}

QString pageTitle() { return text({.size = 22, .weight = 600, .colour = ThemeColors::onSurface}); }

QString caption() { return text({.size = 12, .colour = ThemeColors::grey}); }

QString fine() { return text({.size = 11, .colour = ThemeColors::grey}); }

QString secondary(int size) { return text({.size = size, .colour = ThemeColors::secondaryText}); }

QString overline(const QColor& colour) {
  return text({.size = 11, .weight = 700, .colour = colour, .letterSpacing = 1});
}

QString frame(const QString& objectName, const QString& fill, const QString& border, int radius) {
  return QStringLiteral("QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; }")
      .arg(objectName, fill, border)
      .arg(radius);
}

QString card(const QString& objectName, int radius) {
  return frame(objectName, css(ThemeColors::card), css(ThemeColors::divider), radius);
}

QString tinted(const QString& objectName, const QColor& colour, int fillAlpha, int borderAlpha, int radius) {
  return frame(objectName, css(colour, fillAlpha), css(colour, borderAlpha), radius);
}

QString divider() { return QStringLiteral("background-color: %1; border: none;").arg(css(ThemeColors::divider)); }

QString dangerButton() {
  return QStringLiteral(
             "QPushButton { background-color: %1; color: %2; }"
             " QPushButton:hover { background-color: %3; } QPushButton:pressed { background-color: %4; }")
      .arg(css(ThemeColors::red), css(ThemeColors::onPrimary), css(ThemeColors::redHover), css(ThemeColors::redPressed));
}

}  // namespace ThemeStyles
