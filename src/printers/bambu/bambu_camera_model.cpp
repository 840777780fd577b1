#include "printers/bambu/bambu_camera_model.h"

#include <QRegularExpression>
#include <QStringList>

bool BambuCameraModel::supportsRtsp(const std::optional<QString>& model) {
  if (!model || model->isEmpty()) return false;
  static const QStringList codes = {
      QStringLiteral("BL-P001"), QStringLiteral("BL-P002"), QStringLiteral("C13"),
      QStringLiteral("N6"),      QStringLiteral("O1D"),     QStringLiteral("O1C"),
      QStringLiteral("O1C2"),    QStringLiteral("O1S"),     QStringLiteral("O1E"),
      QStringLiteral("O2D"),     QStringLiteral("N7")};
  const QString s = model->toUpper().trimmed();
  if (codes.contains(s)) return true;
  static const QRegularExpression separators(QStringLiteral("[\\s_-]+"));
  QString c = s;
  c.remove(separators);
  for (const char* family : {"X1", "X2", "H2", "P2"}) {
    if (c.contains(QLatin1String(family))) return true;
  }
  return false;
}

int BambuCameraModel::cameraPort(const std::optional<QString>& model) {
  return supportsRtsp(model) ? 322 : 6000;
}

bool BambuCameraModel::isChamberImageModel(const std::optional<QString>& model) {
  return !supportsRtsp(model);
}
