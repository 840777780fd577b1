#include "ui/widgets/icons.h"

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
