#include "ui/widgets/icons.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace {

// Outlines on a 24-unit grid, stroked with the icon's colour.
const char* outline(IconKind kind) {
  switch (kind) {
    case IconKind::warning:
      return R"(<path d="M12 3.5 L21.5 20 H2.5 Z" stroke-linejoin="round"/>
                <path d="M12 9.5 V14"/><circle cx="12" cy="17" r="0.6" fill="COLOR"/>)";
    case IconKind::check:
      return R"(<path d="M5 12.5 L10 17 L19 7"/>)";
    case IconKind::plus:
      return R"(<path d="M12 5 V19 M5 12 H19"/>)";
    case IconKind::globe:
      return R"(<circle cx="12" cy="12" r="9"/><ellipse cx="12" cy="12" rx="4" ry="9"/>
                <path d="M3 12 H21 M4.5 7.5 H19.5 M4.5 16.5 H19.5"/>)";
    case IconKind::book:
      return R"(<path d="M3 5.5 C6 4.5 9 4.5 12 6.5 C15 4.5 18 4.5 21 5.5 V19 C18 18 15 18 12 20
                C9 18 6 18 3 19 Z" stroke-linejoin="round"/><path d="M12 6.5 V20"/>)";
    case IconKind::openInNew:
      return R"(<path d="M14 4 H20 V10 M20 4 L11 13"/><path d="M18 14 V19 H5 V6 H10" stroke-linejoin="round"/>)";
    case IconKind::network:
      return R"(<circle cx="12" cy="5" r="2.5"/><circle cx="5" cy="18.5" r="2.5"/><circle cx="19" cy="18.5" r="2.5"/>
                <path d="M10.8 7.2 L6.2 16.3 M13.2 7.2 L17.8 16.3 M7.5 18.5 H16.5"/>)";
    case IconKind::chevronDown:
      return R"(<path d="M6 9 L12 15 L18 9"/>)";
    case IconKind::chevronUp:
      return R"(<path d="M6 15 L12 9 L18 15"/>)";
    case IconKind::pencil:
      return R"(<path d="M4 20 L5 15.8 L15.6 5.2 L18.8 8.4 L8.2 19 Z" stroke-linejoin="round"/>
                <path d="M13.4 7.4 L16.6 10.6"/>)";
    case IconKind::keyOff:
      return R"(<circle cx="7.5" cy="12" r="3.8"/><path d="M11.3 12 H21 M17.5 12 V15.5 M20.5 12 V14.5"/>
                <path d="M3 3 L21 21"/>)";
    case IconKind::wifiSearch:
      return R"(<path d="M2 9 C7 4.6 15 4.6 20 9 M5.2 12.4 C8.4 9.8 13.6 9.8 16.8 12.4"/>
                <circle cx="11" cy="15.6" r="0.6" fill="COLOR"/><circle cx="17" cy="17" r="3"/>
                <path d="M19.2 19.2 L21.8 21.8"/>)";
    case IconKind::syncProblem:
      return R"(<path d="M4 12 A8 8 0 0 1 18.2 7"/><path d="M18.8 3 V7.6 H14.2" stroke-linejoin="round"/>
                <path d="M20 12 A8 8 0 0 1 5.8 17"/><path d="M5.2 21 V16.4 H9.8" stroke-linejoin="round"/>
                <path d="M12 8.5 V12.3"/><circle cx="12" cy="15.3" r="0.6" fill="COLOR"/>)";
    case IconKind::cameraOff:
      return R"(<path d="M3 7.5 H7 L8.5 5 H15.5 L17 7.5 H21 V19 H3 Z" stroke-linejoin="round"/>
                <circle cx="12" cy="13" r="3.4"/><path d="M3 3 L21 21"/>)";
    case IconKind::developerMode:
      return R"(<path d="M8 7 L3 12 L8 17 M16 7 L21 12 L16 17 M14 5 L10 19" stroke-linejoin="round"/>)";
    case IconKind::linkOff:
      return R"(<path d="M10.6 7.4 L12.6 5.4 A4.2 4.2 0 0 1 18.6 11.4 L16.6 13.4"/>
                <path d="M13.4 16.6 L11.4 18.6 A4.2 4.2 0 0 1 5.4 12.6 L7.4 10.6"/>
                <path d="M3.5 3.5 L6.5 6.5 M17.5 17.5 L20.5 20.5"/>)";
    case IconKind::info:
      return R"(<circle cx="12" cy="12" r="9"/><path d="M12 11 V16.5"/><circle cx="12" cy="7.8" r="0.6" fill="COLOR"/>)";
    case IconKind::eye:
      return R"(<path d="M2 12 C5 6.5 19 6.5 22 12 C19 17.5 5 17.5 2 12 Z" stroke-linejoin="round"/>
                <circle cx="12" cy="12" r="3"/>)";
    case IconKind::eyeOff:
      return R"(<path d="M2 12 C5 6.5 19 6.5 22 12 C19 17.5 5 17.5 2 12 Z" stroke-linejoin="round"/>
                <circle cx="12" cy="12" r="3"/><path d="M3 3 L21 21"/>)";
    case IconKind::refresh:
      return R"(<path d="M19.5 12 A7.5 7.5 0 1 1 17 6.4"/><path d="M18 2.8 V7.2 H13.6" stroke-linejoin="round"/>)";
    case IconKind::copy:
      return R"(<rect x="8.5" y="8.5" width="11.5" height="12" rx="2"/>
                <path d="M15.5 5.5 V5 A1.5 1.5 0 0 0 14 3.5 H5.5 A1.5 1.5 0 0 0 4 5 V15 A1.5 1.5 0 0 0 5.5 16.5 H6"/>)";
    case IconKind::download:
      return R"(<path d="M12 4 V15 M7 10.5 L12 15.5 L17 10.5" stroke-linejoin="round"/><path d="M5 20 H19"/>)";
    case IconKind::alignBottom:
      return R"(<path d="M12 4 V14.5 M8 10.5 L12 14.5 L16 10.5" stroke-linejoin="round"/><path d="M4.5 19.5 H19.5"/>)";
  }
  return "";
}

}  // namespace

QPixmap iconPixmap(IconKind kind, const QColor& color, int size) {
  const QString colorName = color.name(QColor::HexRgb);
  QString svg = QStringLiteral(
                    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='COLOR' "
                    "stroke-width='2' stroke-linecap='round'>%1</svg>")
                    .arg(QString::fromLatin1(outline(kind)));
  svg.replace(QStringLiteral("COLOR"), colorName);
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(svg.toUtf8());
  QPainter painter(&pixmap);
  painter.setOpacity(color.alphaF());
  renderer.render(&painter, QRectF(0, 0, size, size));
  return pixmap;
}

QIcon lineIcon(IconKind kind, const QColor& color, int size) {
  QIcon icon;
  icon.addPixmap(iconPixmap(kind, color, size));
  return icon;
}

void setButtonIcon(QAbstractButton* button, IconKind kind, const QColor& color, int size, DisabledIcon disabled) {
  constexpr int gap = 6;
  const QPixmap glyph = iconPixmap(kind, color, size);
  const qreal ratio = glyph.devicePixelRatio();
  QPixmap padded(QSize(size + gap, size) * ratio);
  padded.setDevicePixelRatio(ratio);
  padded.fill(Qt::transparent);
  {
    QPainter painter(&padded);
    painter.drawPixmap(0, 0, glyph);
  }
  QIcon icon(padded);
  if (disabled == DisabledIcon::sameColour) icon.addPixmap(padded, QIcon::Disabled);
  button->setIcon(icon);
  button->setIconSize(QSize(size + gap, size));
}
