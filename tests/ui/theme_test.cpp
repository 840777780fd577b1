#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "ui/wizard/add_printer_wizard_model.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"

TEST(AppTheme, TextFieldIsFilledAndOutlinedBeforeItHasFocus) {
  AppTheme::apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  QWidget page;
  page.resize(300, 100);
  auto* field = new QLineEdit(&page);
  field->setPlaceholderText(QStringLiteral("Access code"));
  field->setGeometry(20, 20, 240, 40);
  page.show();
  ASSERT_FALSE(field->hasFocus());

  const QImage image = field->grab().toImage();
  const int midY = image.height() / 2;
  EXPECT_EQ(QColor(image.pixel(image.width() - 12, midY)), QColor(0x1E, 0x1E, 0x1E));
  EXPECT_EQ(QColor(image.pixel(image.width() / 2, 0)), QColor(0x2A, 0x2A, 0x2A));
  EXPECT_EQ(QColor(image.pixel(0, midY)), QColor(0x2A, 0x2A, 0x2A));
  // Rounded: the very corner is not the outline colour.
  EXPECT_NE(QColor(image.pixel(0, 0)), QColor(0x2A, 0x2A, 0x2A));

  // Hint text is italic; typed text is not.
  EXPECT_TRUE(field->font().italic());
  field->setText(QStringLiteral("12345678"));
  EXPECT_FALSE(field->font().italic());
  field->clear();
  EXPECT_TRUE(field->font().italic());
  EXPECT_EQ(field->palette().color(QPalette::PlaceholderText), QColor(0x5C, 0x5C, 0x5C));
}

TEST(AppTheme, DarkFusionEverywhere) {
  AppTheme::apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  QWidget window;
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0x12, 0x12, 0x12));
  EXPECT_EQ(window.palette().color(QPalette::WindowText), QColor(0xE8, 0xE8, 0xE8));
  EXPECT_EQ(window.palette().color(QPalette::Highlight), QColor(0x4D, 0xA3, 0xFF));
}

TEST(AppTheme, BrandColoursAreMadeReadableOnTheDarkSurfaces) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
  EXPECT_NEAR(contrastRatio(ThemeColors::surface, ThemeColors::surface), 1.0, 0.001);
  const QColor card(0x1C, 0x1C, 0x1C);
  for (PrinterType brand :
       {PrinterType::bambu, PrinterType::prusa, PrinterType::elegoo, PrinterType::qidi, PrinterType::snapmaker}) {
    SCOPED_TRACE(valueName(brand).toStdString());
    const QColor colour = AddPrinterWizardModel::brandColor(brand);
    const QColor text = readableOn(colour, card);
    EXPECT_GE(contrastRatio(text, card), 4.5);
    // Only as much lighter as needed: a colour that reads already stays itself.
    if (contrastRatio(colour, card) >= 4.5) { EXPECT_EQ(text, colour); }
  }
  // Elegoo's indigo is the one too dim as it is.
  EXPECT_LT(contrastRatio(AddPrinterWizardModel::brandColor(PrinterType::elegoo), card), 4.5);
}

// A disabled button's icon shows dimmed on the dark theme, whatever the icon's colour:
// Fusion's own disabled icons were tinted into the background (a filled button's black
// icon vanished on its disabled grey).
TEST(AppTheme, DisabledIconsShowDimmed) {
  AppTheme::apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  struct Case {
    ButtonVariant variant;
    QColor icon;
  };
  for (const Case& c : {Case{ButtonVariant::filled, ThemeColors::onPrimary}, Case{ButtonVariant::outlined, ThemeColors::onSurface},
                        Case{ButtonVariant::text, ThemeColors::accent}, Case{ButtonVariant::text, ThemeColors::red}}) {
    SCOPED_TRACE(c.icon.name().toStdString());
    QWidget page;
    page.resize(300, 80);
    auto* button = new QPushButton(QStringLiteral("Discover Printers"), &page);
    setButtonVariant(button, c.variant);
    setButtonIcon(button, IconKind::network, c.icon);
    button->move(10, 10);
    button->adjustSize();
    page.show();
    button->setEnabled(false);
    QCoreApplication::processEvents();

    const QImage image = button->grab().toImage();
    // The icon's box: left of the text, at the button's middle height.
    const QRect iconBox(0, 0, image.width() / 5, image.height());
    const QColor fill(image.pixel(3, image.height() / 2));
    double strongest = 1.0;
    for (int y = iconBox.top(); y <= iconBox.bottom(); ++y) {
      for (int x = iconBox.left(); x <= iconBox.right(); ++x) {
        strongest = std::max(strongest, contrastRatio(QColor(image.pixel(x, y)), fill));
      }
    }
    EXPECT_GE(strongest, 1.8);

    // Dimmed: grey, and never brighter than the theme's grey text.
    const QImage dimmed = dimmedIcon(iconPixmap(IconKind::network, c.icon, 16).toImage());
    int solid = 0;
    for (int y = 0; y < dimmed.height(); ++y) {
      for (int x = 0; x < dimmed.width(); ++x) {
        const QColor pixel = dimmed.pixelColor(x, y);
        if (pixel.alpha() < 200) continue;
        ++solid;
        EXPECT_TRUE(pixel.red() == pixel.green() && pixel.green() == pixel.blue()) << x << "," << y;
        EXPECT_LT(pixel.lightness(), ThemeColors::grey.lightness());
      }
    }
    EXPECT_GT(solid, 10);
  }
}
