#include "ui/wizard/brand_step.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "ui/wizard/wizard_widgets.h"

namespace wizard_ui {

namespace {

// Every brand mark is drawn at this size.
constexpr int brandLogoSize = 30;

// One brand of the chooser: its logo and the models it covers, in the brand's colour.
class BrandButton : public QAbstractButton {
 public:
  BrandButton(const Model::BrandInfo& info, QWidget* parent)
      : QAbstractButton(parent), _info(info), _logo(info.logo), _colour(Model::brandColor(info.brand)) {
    setObjectName(QStringLiteral("brand_") + valueName(info.brand));
    setAccessibleName(info.label);
    setToolTip(info.label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(92);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {200, 92}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = _colour;
    fill.setAlphaF(isDown() ? 0.16 : underMouse() ? 0.12 : 0.08);
    QPen pen(_colour, hasFocus() ? 2.5 : 1.5);
    p.setPen(pen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    // Our marks are letter badges of one design, so all are drawn the same size, with
    // the brand's name beside them to tell the brands apart.
    const int logo = brandLogoSize;
    const QRectF box(0, 14, width(), 30);
    // Dim brand colours (Elegoo's indigo) are lightened until the text reads.
    const QColor text = readableOn(_colour, surfaceUnder(fill));
    QFont name = font();
    name.setPixelSize(15);
    name.setWeight(QFont::Bold);
    const int nameWidth = QFontMetrics(name).horizontalAdvance(_info.label);
    const double left = box.center().x() - (logo + 8 + nameWidth) / 2.0;
    _logo.render(&p, QRectF(left, box.center().y() - logo / 2.0, logo, logo));
    p.setPen(text);
    p.setFont(name);
    p.drawText(QRectF(left + logo + 8, box.top(), nameWidth + 2, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
               _info.label);
    QFont f = font();
    f.setPixelSize(12);
    p.setFont(f);
    p.setPen(readableOn(_colour, surfaceUnder(fill), 7));
    p.drawText(QRectF(8, box.bottom() + 8, width() - 16, height() - box.bottom() - 12),
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, _info.modelLine);
  }
  void enterEvent(QEnterEvent* e) override {
    QAbstractButton::enterEvent(e);
    update();
  }
  void leaveEvent(QEvent* e) override {
    QAbstractButton::leaveEvent(e);
    update();
  }

 private:
  Model::BrandInfo _info;
  mutable QSvgRenderer _logo;
  QColor _colour;
};

}  // namespace

BrandStep::BrandStep(AddPrinterWizardModel* model) {
  setObjectName(QStringLiteral("brandPage"));
  auto* l = column(this, 0);
  l->addWidget(small(Model::brandIntro(), this));
  l->addSpacing(20);
  auto* grid = new QGridLayout;
  grid->setSpacing(12);
  const QList<Model::BrandInfo> brands = Model::brands();
  const int perRow = (static_cast<int>(brands.size()) + 1) / 2;
  for (int i = 0; i < brands.size(); ++i) {
    auto* b = new BrandButton(brands[i], this);
    grid->addWidget(b, i / perRow, i % perRow);
    const PrinterType brand = brands[i].brand;
    connect(b, &QAbstractButton::clicked, model, [model, brand] { model->selectBrand(brand); });
  }
  for (int c = 0; c < perRow; ++c) grid->setColumnStretch(c, 1);
  l->addLayout(grid);
  l->addStretch(1);
}

}  // namespace wizard_ui
