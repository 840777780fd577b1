#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

// The gallery: pictures of pages and dialogs in their main states, rendered on the
// offscreen platform into <build tree>/gallery so a person can look at them.
namespace gallery {

inline QString folder() { return QDir(QStringLiteral(VENTRIX_BINARY_DIR)).filePath(QStringLiteral("gallery")); }

// Lays out and paints `window` as it is now and writes it to <folder>/<name>.png.
// Returns the image (null when it could not be written).
inline QImage shoot(QWidget& window, const QString& name) {
  QDir().mkpath(folder());
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QImage image = window.grab().toImage();
  if (!image.save(QDir(folder()).filePath(name + QStringLiteral(".png")))) return {};
  return image;
}

}  // namespace gallery
