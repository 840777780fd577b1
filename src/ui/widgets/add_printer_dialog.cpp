#include "ui/widgets/add_printer_dialog.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/web_addresses.h"
#include "discovery/discovered_device_display.h"
#include "services/bridge_manager_api.h"
#include "services/desktop_agent.h"
#include "ui/refresh_scheduler.h"
#include "ui/theme.h"
#include "ui/widgets/accessible_roles.h"
#include "ui/widgets/busy_indicator.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/notice_host.h"

namespace {

using Model = AddPrinterWizardModel;

constexpr int contentWidth = 640;
// Beside the column, for its scroll bar.
constexpr int scrollBarRoom = 16;
constexpr int deviceListHeight = 432;
constexpr int yesResult = 1;

const QString mutedColour = QStringLiteral("#9A9A9A");

QString rgba(const QColor& colour, double alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(alpha, 0, 'f', 2);
}

QLabel* label(const QString& text, QWidget* parent, const QString& style = QStringLiteral("font-size: 13px;"),
              const QString& objectName = {}) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setStyleSheet(style);
  if (!objectName.isEmpty()) l->setObjectName(objectName);
  // Measured with its own font from the start, also while its page is hidden.
  l->ensurePolished();
  return l;
}

QLabel* small(const QString& text, QWidget* parent, const QString& objectName = {}) {
  return label(text, parent, QStringLiteral("font-size: 12px; color: #C8C8C8;"), objectName);
}

QLabel* heading(const QString& text, QWidget* parent) {
  return label(text, parent, QStringLiteral("font-size: 14px; font-weight: 700;"));
}

void setText(QPushButton* b, const QString& text);

QPushButton* button(const QString& text, ButtonVariant variant, const QString& objectName, QWidget* parent) {
  auto* b = new QPushButton(parent);
  setText(b, text);
  b->setObjectName(objectName);
  setButtonVariant(b, variant);
  return b;
}

void setText(QPushButton* b, const QString& text) {
  // "&" would mark a shortcut letter.
  b->setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
  b->setAccessibleName(text);
}

// A line of text after a small icon.
QWidget* iconLine(IconKind icon, const QColor& colour, QLabel** textOut, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* mark = new QLabel(row);
  mark->setObjectName(QStringLiteral("noteIcon"));
  mark->setPixmap(iconPixmap(icon, colour, 16));
  layout->addWidget(mark, 0, Qt::AlignTop);
  auto* text = small(QString(), row);
  layout->addWidget(text, 1);
  *textOut = text;
  return row;
}

QVBoxLayout* column(QWidget* widget, int spacing = 10) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The steps' bars: one per step, the ones reached in the brand's colour.
class ProgressBars : public QWidget {
 public:
  explicit ProgressBars(QWidget* parent) : QWidget(parent) {
    setFixedHeight(4);
    setObjectName(QStringLiteral("wizardProgressBars"));
  }
  void set(int count, int reached, const QColor& colour) {
    _count = count;
    _reached = reached;
    _colour = colour;
    setAccessibleName(QStringLiteral("Step %1 of %2").arg(reached + 1).arg(count));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_count <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double gap = 6;
    const double w = (width() - gap * (_count - 1)) / _count;
    for (int i = 0; i < _count; ++i) {
      p.setBrush(i <= _reached ? _colour : QColor(0x44, 0x44, 0x44));
      p.drawRoundedRect(QRectF(i * (w + gap), 0, w, 4), 2, 2);
    }
  }

 private:
  int _count = 0;
  int _reached = 0;
  QColor _colour;
};

QColor rgbaColour(QColor colour, double alpha) {
  colour.setAlphaF(float(alpha));
  return colour;
}

// Every brand mark is drawn at this size.
constexpr int brandLogoSize = 30;

// The sheet's card with `tint` laid over it.
QColor surfaceUnder(const QColor& tint) {
  const QColor card(0x1C, 0x1C, 0x1C);
  const double a = tint.alphaF();
  return QColor::fromRgbF(float(card.redF() * (1 - a) + tint.redF() * a), float(card.greenF() * (1 - a) + tint.greenF() * a),
                          float(card.blueF() * (1 - a) + tint.blueF() * a));
}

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

// The credential text field with its label, help and the eye that shows or masks it.
struct CredentialField {
  QWidget* root = nullptr;
  QLabel* title = nullptr;
  QLineEdit* edit = nullptr;
  QToolButton* toggle = nullptr;
  QLabel* help = nullptr;

  CredentialField(Model* model, QWidget* parent) {
    root = new QWidget(parent);
    auto* layout = column(root, 4);
    title = label(QString(), root, QStringLiteral("font-size: 12px; color: #9A9A9A;"));
    edit = new QLineEdit(root);
    edit->setObjectName(QStringLiteral("credentialField"));
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
    title->setBuddy(edit);
    toggle = new QToolButton(root);
    toggle->setObjectName(QStringLiteral("credentialToggle"));
    toggle->setAutoRaise(true);
    toggle->setIconSize(QSize(18, 18));
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addWidget(edit, 1);
    row->addWidget(toggle);
    help = label(QString(), root, QStringLiteral("font-size: 11px; color: #9A9A9A;"));
    help->setMaximumHeight(help->fontMetrics().lineSpacing() * 3 + 4);
    layout->addWidget(title);
    layout->addLayout(row);
    layout->addWidget(help);
    QObject::connect(edit, &QLineEdit::textEdited, model, [model](const QString& t) { model->setCredential(t); });
    QObject::connect(toggle, &QToolButton::clicked, model, [model] { model->toggleObscureCredential(); });
  }

  void refresh(const Model& m) {
    title->setText(m.credentialLabel());
    edit->setAccessibleName(m.credentialLabel());
    if (edit->text() != m.credential()) edit->setText(m.credential());
    edit->setEchoMode(m.obscureCredential() ? QLineEdit::Password : QLineEdit::Normal);
    edit->setEnabled(!m.formBusy());
    // The eye stays usable while the wizard works.
    toggle->setIcon(lineIcon(m.obscureCredential() ? IconKind::eye : IconKind::eyeOff, ThemeColors::grey, 18));
    toggle->setToolTip(m.credentialToggleTooltip());
    toggle->setAccessibleName(m.credentialToggleTooltip() + QStringLiteral(" credential"));
    help->setText(m.credentialHelper());
  }
};

// The collapsible setup help of the brand with the guide link.
struct HelpSection {
  QWidget* root = nullptr;
  QToolButton* header = nullptr;
  QWidget* body = nullptr;
  QLabel* title = nullptr;
  QWidget* lines = nullptr;
  QVBoxLayout* linesLayout = nullptr;
  QStringList shown;
  QPushButton* guide = nullptr;

  HelpSection(QWidget* parent) {
    root = new QFrame(parent);
    root->setObjectName(QStringLiteral("setupHelp"));
    root->setStyleSheet(QStringLiteral(
        "QFrame#setupHelp { background-color: #161616; border: 1px solid #2A2A2A; border-radius: 8px; }"));
    auto* layout = column(root, 6);
    layout->setContentsMargins(10, 6, 10, 8);
    header = new QToolButton(root);
    header->setObjectName(QStringLiteral("setupHelpToggle"));
    header->setCheckable(true);
    accessible_roles::markDisclosure(header);
    header->setAutoRaise(true);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header->setStyleSheet(QStringLiteral(
        "QToolButton { font-weight: 600; color: #E8E8E8; text-align: left; border: none; background: transparent; }"
        " QToolButton:focus { color: #4DA3FF; }"));
    layout->addWidget(header);
    body = new QWidget(root);
    auto* bodyLayout = column(body, 6);
    title = label(QString(), body, QStringLiteral("font-size: 13px; font-weight: 600;"));
    lines = new QWidget(body);
    linesLayout = column(lines, 0);
    guide = button(QStringLiteral("Full setup guide"), ButtonVariant::text, QStringLiteral("setupGuideLink"), body);
    setButtonIcon(guide, IconKind::book, ThemeColors::accent);
    guide->setStyleSheet(QStringLiteral("QPushButton { color: #4DA3FF; }"));
    bodyLayout->addWidget(title);
    bodyLayout->addWidget(lines);
    bodyLayout->addWidget(guide, 0, Qt::AlignLeft);
    layout->addWidget(body);
    body->hide();
    QObject::connect(header, &QToolButton::toggled, root, [this](bool open) {
      body->setVisible(open);
      setButtonIcon(header, open ? IconKind::chevronUp : IconKind::chevronDown, ThemeColors::grey);
    });
    setButtonIcon(header, IconKind::chevronDown, ThemeColors::grey);
    QObject::connect(guide, &QPushButton::clicked, root, [] { runDetached(openUrl(web::setupGuide())); });
  }

  void refresh(const Model& m) {
    const Model::SetupHelp help = m.setupHelp();
    header->setText(help.heading);
    header->setAccessibleName(help.heading);
    title->setText(help.title);
    if (help.lines == shown) return;
    // One label per line: each keeps its own height.
    while (QLayoutItem* item = linesLayout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const QString& line : help.lines) {
      QLabel* l = label(line, lines, QStringLiteral("font-size: 12px; color: #C8C8C8;"));
      l->setWordWrap(false);
      // Room for descenders below the metrics' height.
      l->setMinimumHeight(l->fontMetrics().lineSpacing() + 3);
      linesLayout->addWidget(l);
    }
    shown = help.lines;
  }
};

// The chosen printer in a box tinted with the brand's colour.
struct Recap {
  QFrame* root = nullptr;
  QLabel* icon = nullptr;
  QLabel* caption = nullptr;
  QLabel* title = nullptr;
  QLabel* subtitle = nullptr;

  explicit Recap(QWidget* parent) {
    root = new QFrame(parent);
    root->setObjectName(QStringLiteral("selectedPrinter"));
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    icon = new QLabel(root);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    caption = label(QStringLiteral("SELECTED PRINTER"), root);
    title = label(QString(), root, QStringLiteral("font-size: 14px; font-weight: 700; background: transparent;"));
    subtitle = label(QString(), root, QStringLiteral("font-size: 12px; color: #C8C8C8; background: transparent;"));
    texts->addWidget(caption);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
  }

  void refresh(const Model& m) {
    const auto device = m.selected();
    root->setVisible(device.has_value());
    if (!device) return;
    const QColor c = m.activeBrandColor();
    root->setStyleSheet(QStringLiteral("QFrame#selectedPrinter { background-color: %1; border: 1px solid %2; "
                                       "border-radius: 10px; }")
                            .arg(rgba(c, 0.08), rgba(c, 0.5)));
    icon->setPixmap(iconPixmap(IconKind::check, c, 20));
    caption->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 700; letter-spacing: 1px; color: %1; "
                                          "background: transparent;")
                               .arg(readableOn(c, surfaceUnder(rgbaColour(c, 0.08))).name()));
    title->setText(Model::deviceTileTitle(*device));
    subtitle->setText(discoveredListSubtitle(*device));
    root->setAccessibleName(QStringLiteral("Selected printer ") + title->text() + QStringLiteral(", ") +
                            subtitle->text());
  }
};

// "Saved … available for …" with its Use saved button.
struct SavedBanner {
  QFrame* root = nullptr;
  QLabel* text = nullptr;
  QPushButton* use = nullptr;

  SavedBanner(Model* model, QWidget* parent) {
    root = new QFrame(parent);
    root->setObjectName(QStringLiteral("savedCredentialBanner"));
    root->setStyleSheet(
        QStringLiteral("QFrame#savedCredentialBanner { background-color: #2B2B2B; border-radius: 8px; }"));
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(12, 6, 6, 6);
    text = label(QString(), root, QStringLiteral("font-size: 12px; background: transparent;"));
    use = button(QStringLiteral("Use saved"), ButtonVariant::text, QStringLiteral("useSavedButton"), root);
    layout->addWidget(text, 1);
    layout->addWidget(use);
    QObject::connect(use, &QPushButton::clicked, model, [model] { model->useSavedCredential(); });
  }

  void refresh(const Model& m) {
    const auto banner = m.savedCredentialBanner();
    root->setVisible(banner.has_value());
    text->setText(banner.value_or(QString()));
    use->setEnabled(!m.formBusy());
  }
};

// A model drop-down: "Select model" until something is chosen.
QComboBox* modelChoice(const QString& objectName, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(objectName);
  combo->setAccessibleName(QStringLiteral("Printer model"));
  combo->setPlaceholderText(QStringLiteral("Select model"));
  combo->setMinimumWidth(280);
  return combo;
}

void fillChoice(QComboBox* combo, const QStringList& options, const std::optional<QString>& value, bool enabled) {
  QStringList current;
  for (int i = 0; i < combo->count(); ++i) current << combo->itemText(i);
  if (current != options) {
    combo->clear();
    combo->addItems(options);
  }
  combo->setCurrentIndex(value ? static_cast<int>(options.indexOf(*value)) : -1);
  combo->setEnabled(enabled);
}

// Pages of which one shows. Unlike QStackedWidget it is only as tall as the page shown
// (a stack asks every page for its height for a width, and takes the largest).
class PageStack : public QWidget {
 public:
  explicit PageStack(QWidget* parent) : QWidget(parent), _layout(column(this, 0)) {}
  void addWidget(QWidget* page) {
    page->setParent(this);
    _layout->addWidget(page);
    _pages << page;
    page->setVisible(_pages.size() == 1);
  }
  void show(QWidget* page) {
    for (QWidget* w : _pages) {
      if (w != page) w->hide();
    }
    page->show();
  }
  QWidget* current() const {
    for (QWidget* w : _pages) {
      if (!w->isHidden()) return w;
    }
    return nullptr;
  }

 private:
  QVBoxLayout* _layout;
  QList<QWidget*> _pages;
};

void showOnly(PageStack* stack, QWidget* page) { stack->show(page); }

// Radio buttons are announced as radio buttons only while auto-exclusive, and such a
// button cannot simply be unchecked; each row's button is alone in its row, and the
// model says which one is chosen.
void setRadioChecked(QRadioButton* radio, bool checked) {
  if (radio->isChecked() == checked) return;
  if (checked) {
    radio->setChecked(true);
    return;
  }
  radio->setAutoExclusive(false);
  radio->setChecked(false);
  radio->setAutoExclusive(true);
}

// One found printer in the list.
struct DeviceRow {
  QWidget* root = nullptr;
  QRadioButton* radio = nullptr;
  QLabel* subtitle = nullptr;
  QString key;
};

}  // namespace

struct AddPrinterDialog::Parts {
  QLabel* title = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* inner = nullptr;
  ProgressBars* bars = nullptr;
  QLabel* counter = nullptr;
  QLabel* stepTitle = nullptr;
  PageStack* stack = nullptr;
  QWidget* brandPage = nullptr;
  QWidget* findPage = nullptr;
  QWidget* credentialPage = nullptr;
  QWidget* confirmPage = nullptr;

  // Find step.
  std::unique_ptr<HelpSection> findHelp;
  QPushButton* scan = nullptr;
  QWidget* scanBox = nullptr;
  QProgressBar* scanBar = nullptr;
  QLabel* scanStatus = nullptr;
  QPushButton* cancelScan = nullptr;
  QLineEdit* ip = nullptr;
  QPushButton* checkIp = nullptr;
  QWidget* checkingBox = nullptr;
  QLabel* checkingText = nullptr;
  QLabel* message = nullptr;
  QLabel* emptyList = nullptr;
  QLabel* selectPrompt = nullptr;
  QWidget* listHost = nullptr;
  QVBoxLayout* listHostLayout = nullptr;
  QWidget* listWidget = nullptr;
  QList<DeviceRow> rows;
  QStringList rowKeys;
  bool rowsScroll = false;

  // Credential step.
  PageStack* credentialStack = nullptr;
  QWidget* bambuCredential = nullptr;
  QWidget* cc2Credential = nullptr;
  QWidget* prusaCredential = nullptr;
  std::unique_ptr<Recap> bambuRecap, cc2Recap;
  std::unique_ptr<CredentialField> bambuField, cc2Field, prusaField, klipperField;
  std::unique_ptr<SavedBanner> bambuSaved, cc2Saved, prusaSaved;
  std::unique_ptr<HelpSection> cc2Help, prusaHelp;
  QWidget* serialRead = nullptr;
  QLabel* serialReadText = nullptr;
  QWidget* serialEntry = nullptr;
  QPushButton* lookup = nullptr;
  QLineEdit* serial = nullptr;
  QLabel* serialInvalid = nullptr;
  QLineEdit* prusaUser = nullptr;

  // Confirm step.
  PageStack* confirmStack = nullptr;
  QWidget* confirmNone = nullptr;
  QWidget* confirmModel = nullptr;
  QWidget* confirmElegoo = nullptr;
  QWidget* confirmKlipper = nullptr;
  std::unique_ptr<Recap> modelRecap, elegooRecap, klipperRecap;
  QComboBox* modelChoice = nullptr;
  QWidget* modelNote = nullptr;
  QLabel* modelNoteIcon = nullptr;
  QLabel* modelNoteText = nullptr;
  QList<QLabel*> resultValues;
  QLabel* elegooNote = nullptr;
  QComboBox* moonrakerChoice = nullptr;

  // Buttons.
  QWidget* registeringBusy = nullptr;
  QWidget* lookupBusy = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* back = nullptr;
  QPushButton* next = nullptr;
  QPushButton* registerAnother = nullptr;
  QPushButton* registerPrinter = nullptr;
};

AddPrinterDialog::AddPrinterDialog(BridgeManagerApi& manager, QWidget* parent)
    : QWidget(parent), _model(new AddPrinterWizardModel(manager, this)), _parts(std::make_shared<Parts>()) {
  Parts& p = *_parts;
  Model* m = _model;
  setObjectName(QStringLiteral("addPrinterDialog"));
  setAccessibleName(QStringLiteral("Add Printer"));
  setFixedWidth(contentWidth + scrollBarRoom);
  auto* layout = column(this, 12);

  p.title = label(QString(), this, QStringLiteral("font-size: 19px; font-weight: 600;"), QStringLiteral("wizardTitle"));
  layout->addWidget(p.title);

  p.scroll = new QScrollArea(this);
  p.scroll->setObjectName(QStringLiteral("wizardScroll"));
  p.scroll->setWidgetResizable(true);
  p.scroll->setFrameShape(QFrame::NoFrame);
  p.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  p.scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  p.scroll->viewport()->setAutoFillBackground(false);
  p.inner = new QWidget;
  p.inner->setObjectName(QStringLiteral("wizardContent"));
  p.inner->setAutoFillBackground(false);
  p.inner->setStyleSheet(QStringLiteral("QWidget#wizardContent { background: transparent; }"));
  p.inner->setFixedWidth(contentWidth);
  auto* innerLayout = column(p.inner, 0);
  p.bars = new ProgressBars(p.inner);
  innerLayout->addWidget(p.bars);
  innerLayout->addSpacing(10);
  p.counter = label(QString(), p.inner,
                    QStringLiteral("font-size: 11px; font-weight: 700; letter-spacing: 1px; color: #9A9A9A;"),
                    QStringLiteral("wizardCounter"));
  innerLayout->addWidget(p.counter);
  innerLayout->addSpacing(4);
  p.stepTitle = label(QString(), p.inner, QStringLiteral("font-size: 16px; font-weight: 700;"),
                      QStringLiteral("wizardStepTitle"));
  innerLayout->addWidget(p.stepTitle);
  innerLayout->addSpacing(20);
  p.stack = new PageStack(p.inner);
  p.stack->setObjectName(QStringLiteral("wizardStack"));
  innerLayout->addWidget(p.stack);
  innerLayout->addStretch(1);
  p.scroll->setWidget(p.inner);
  layout->addWidget(p.scroll);

  // --- Brand step ---------------------------------------------------------------------
  p.brandPage = new QWidget;
  p.brandPage->setObjectName(QStringLiteral("brandPage"));
  {
    auto* l = column(p.brandPage, 0);
    l->addWidget(small(Model::brandIntro(), p.brandPage));
    l->addSpacing(20);
    auto* grid = new QGridLayout;
    grid->setSpacing(12);
    const QList<Model::BrandInfo> brands = Model::brands();
    const int perRow = (static_cast<int>(brands.size()) + 1) / 2;
    for (int i = 0; i < brands.size(); ++i) {
      auto* b = new BrandButton(brands[i], p.brandPage);
      grid->addWidget(b, i / perRow, i % perRow);
      const PrinterType brand = brands[i].brand;
      connect(b, &QAbstractButton::clicked, m, [m, brand] { m->selectBrand(brand); });
    }
    for (int c = 0; c < perRow; ++c) grid->setColumnStretch(c, 1);
    l->addLayout(grid);
    l->addStretch(1);
  }
  p.stack->addWidget(p.brandPage);

  // --- Find step ----------------------------------------------------------------------
  p.findPage = new QWidget;
  p.findPage->setObjectName(QStringLiteral("findPage"));
  {
    auto* l = column(p.findPage, 10);
    p.findHelp = std::make_unique<HelpSection>(p.findPage);
    l->addWidget(p.findHelp->root);
    l->addWidget(small(QStringLiteral("Find your printer one of two ways:"), p.findPage));
    l->addWidget(heading(QStringLiteral("Option 1 \u2014 Scan your network"), p.findPage));
    auto* scanRow = new QHBoxLayout;
    scanRow->setSpacing(12);
    p.scan = button(QStringLiteral("Scan Network"), ButtonVariant::filled, QStringLiteral("scanButton"), p.findPage);
    scanRow->addWidget(p.scan);
    scanRow->addWidget(small(QStringLiteral("Finds every printer on your LAN automatically."), p.findPage), 1);
    l->addLayout(scanRow);
    p.scanBox = new QWidget(p.findPage);
    {
      auto* sl = column(p.scanBox, 4);
      p.scanBar = new QProgressBar(p.scanBox);
      p.scanBar->setObjectName(QStringLiteral("scanProgress"));
      p.scanBar->setAccessibleName(QStringLiteral("Scan progress"));
      p.scanBar->setTextVisible(false);
      p.scanBar->setFixedHeight(4);
      sl->addWidget(p.scanBar);
      auto* row = new QHBoxLayout;
      p.scanStatus = small(QString(), p.scanBox, QStringLiteral("scanStatus"));
      p.cancelScan = button(QStringLiteral("Cancel scan"), ButtonVariant::text, QStringLiteral("cancelScan"), p.scanBox);
      row->addWidget(p.scanStatus, 1);
      row->addWidget(p.cancelScan);
      sl->addLayout(row);
    }
    l->addWidget(p.scanBox);
    {
      auto* divider = new QHBoxLayout;
      auto line = [&] {
        auto* f = new QFrame(p.findPage);
        f->setFrameShape(QFrame::HLine);
        f->setStyleSheet(QStringLiteral("color: #2A2A2A;"));
        return f;
      };
      divider->addWidget(line(), 1);
      divider->addWidget(label(QStringLiteral("OR"), p.findPage,
                               QStringLiteral("font-size: 11px; font-weight: 700; color: #9A9A9A;")));
      divider->addWidget(line(), 1);
      l->addLayout(divider);
    }
    l->addWidget(heading(QStringLiteral("Option 2 \u2014 Enter the printer's IP"), p.findPage));
    auto* ipRow = new QHBoxLayout;
    ipRow->setSpacing(8);
    p.ip = new QLineEdit(p.findPage);
    p.ip->setObjectName(QStringLiteral("ipField"));
    p.ip->setAccessibleName(QStringLiteral("Printer IP address"));
    p.ip->setPlaceholderText(QStringLiteral("e.g. 192.168.1.50"));
    p.ip->setInputMethodHints(Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
    p.checkIp = button(QStringLiteral("Check IP"), ButtonVariant::outlined, QStringLiteral("checkIpButton"), p.findPage);
    ipRow->addWidget(p.ip, 1);
    ipRow->addWidget(p.checkIp);
    l->addLayout(ipRow);
    p.checkingBox = new QWidget(p.findPage);
    {
      auto* cl = column(p.checkingBox, 4);
      auto* bar = new QProgressBar(p.checkingBox);
      bar->setObjectName(QStringLiteral("checkingProgress"));
      bar->setAccessibleName(QStringLiteral("Checking the address"));
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedHeight(4);
      cl->addWidget(bar);
      p.checkingText = small(QString(), p.checkingBox, QStringLiteral("checkingText"));
      cl->addWidget(p.checkingText);
    }
    l->addWidget(p.checkingBox);
    p.message = small(QString(), p.findPage, QStringLiteral("wizardMessage"));
    p.message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->addWidget(p.message);
    p.emptyList = small(QString(), p.findPage, QStringLiteral("emptyList"));
    l->addWidget(p.emptyList);
    p.selectPrompt = small(QStringLiteral("Select your printer:"), p.findPage);
    l->addWidget(p.selectPrompt);
    p.listHost = new QWidget(p.findPage);
    p.listHostLayout = column(p.listHost, 0);
    l->addWidget(p.listHost);
    l->addStretch(1);

    connect(p.scan, &QPushButton::clicked, m, [m] { runDetached(m->scan()); });
    connect(p.cancelScan, &QPushButton::clicked, m, [m] { m->cancelScan(); });
    connect(p.ip, &QLineEdit::textEdited, m, [m](const QString& t) { m->setIp(t); });
    connect(p.ip, &QLineEdit::returnPressed, m, [m] { runDetached(m->checkIp()); });
    connect(p.checkIp, &QPushButton::clicked, m, [m] { runDetached(m->checkIp()); });
  }
  p.stack->addWidget(p.findPage);

  // --- Credential step ----------------------------------------------------------------
  p.credentialPage = new QWidget;
  p.credentialPage->setObjectName(QStringLiteral("credentialPage"));
  {
    auto* l = column(p.credentialPage, 0);
    p.credentialStack = new PageStack(p.credentialPage);
    l->addWidget(p.credentialStack);

    p.bambuCredential = new QWidget;
    p.bambuCredential->setObjectName(QStringLiteral("bambuCredential"));
    {
      auto* bl = column(p.bambuCredential, 10);
      p.bambuRecap = std::make_unique<Recap>(p.bambuCredential);
      bl->addWidget(p.bambuRecap->root);
      bl->addWidget(heading(QStringLiteral("1. LAN access code"), p.bambuCredential));
      p.bambuField = std::make_unique<CredentialField>(m, p.bambuCredential);
      bl->addWidget(p.bambuField->root);
      p.bambuSaved = std::make_unique<SavedBanner>(m, p.bambuCredential);
      bl->addWidget(p.bambuSaved->root);
      bl->addWidget(heading(QStringLiteral("2. Serial number"), p.bambuCredential));
      p.serialRead = iconLine(IconKind::check, ThemeColors::primary, &p.serialReadText, p.bambuCredential);
      p.serialReadText->setObjectName(QStringLiteral("serialReadText"));
      bl->addWidget(p.serialRead);
      p.serialEntry = new QWidget(p.bambuCredential);
      {
        auto* sl = column(p.serialEntry, 8);
        sl->addWidget(small(QStringLiteral("We couldn't read this printer's serial automatically, and it's required "
                                           "to register. Enter your access code above, then look it up \u2014 or "
                                           "type the serial in from the printer screen."),
                            p.serialEntry));
        p.lookup = button(QStringLiteral("Look up serial with access code"), ButtonVariant::outlined,
                          QStringLiteral("lookupSerialButton"), p.serialEntry);
        setButtonIcon(p.lookup, IconKind::wifiSearch, ThemeColors::accent);
        auto* lookupRow = new QHBoxLayout;
        lookupRow->setSpacing(10);
        lookupRow->addWidget(p.lookup);
        p.lookupBusy = new BusyIndicator(16, p.serialEntry);
        p.lookupBusy->setAccessibleName(QStringLiteral("Looking up the serial"));
        lookupRow->addWidget(p.lookupBusy);
        lookupRow->addStretch(1);
        sl->addLayout(lookupRow);
        auto* serialLabel = label(QStringLiteral("Or enter the serial manually"), p.serialEntry,
                                  QStringLiteral("font-size: 12px; color: #9A9A9A;"));
        p.serial = new QLineEdit(p.serialEntry);
        p.serial->setObjectName(QStringLiteral("serialField"));
        p.serial->setAccessibleName(QStringLiteral("Or enter the serial manually"));
        p.serial->setPlaceholderText(QStringLiteral("e.g. 0309BA461400301"));
        serialLabel->setBuddy(p.serial);
        sl->addWidget(serialLabel);
        sl->addWidget(p.serial);
        sl->addWidget(label(QStringLiteral("Settings \u2192 WLAN \u2192 LAN on the printer screen."), p.serialEntry,
                            QStringLiteral("font-size: 11px; color: #9A9A9A;")));
        p.serialInvalid = label(QStringLiteral("Look up or enter a valid serial to continue."), p.serialEntry,
                                QStringLiteral("font-size: 12px; color: #CF6679;"), QStringLiteral("serialInvalid"));
        sl->addWidget(p.serialInvalid);
      }
      bl->addWidget(p.serialEntry);
      bl->addStretch(1);
      connect(p.lookup, &QPushButton::clicked, m, [m] { runDetached(m->lookupSerial()); });
      connect(p.serial, &QLineEdit::textEdited, m, [m](const QString& t) { m->setSerial(t); });
    }
    p.credentialStack->addWidget(p.bambuCredential);

    p.cc2Credential = new QWidget;
    p.cc2Credential->setObjectName(QStringLiteral("cc2Credential"));
    {
      auto* cl = column(p.cc2Credential, 10);
      p.cc2Recap = std::make_unique<Recap>(p.cc2Credential);
      cl->addWidget(p.cc2Recap->root);
      cl->addWidget(small(QStringLiteral("The Centauri Carbon 2 only lets apps connect with its access code. Bridge "
                                         "checks it with the printer when you register."),
                          p.cc2Credential));
      p.cc2Field = std::make_unique<CredentialField>(m, p.cc2Credential);
      cl->addWidget(p.cc2Field->root);
      p.cc2Saved = std::make_unique<SavedBanner>(m, p.cc2Credential);
      cl->addWidget(p.cc2Saved->root);
      p.cc2Help = std::make_unique<HelpSection>(p.cc2Credential);
      cl->addWidget(p.cc2Help->root);
      cl->addStretch(1);
    }
    p.credentialStack->addWidget(p.cc2Credential);

    p.prusaCredential = new QWidget;
    p.prusaCredential->setObjectName(QStringLiteral("prusaCredential"));
    {
      auto* pl = column(p.prusaCredential, 10);
      pl->addWidget(small(QStringLiteral("PrusaLink needs its password before it can answer on the network, so enter "
                                         "it first \u2014 then you can scan."),
                          p.prusaCredential));
      p.prusaField = std::make_unique<CredentialField>(m, p.prusaCredential);
      pl->addWidget(p.prusaField->root);
      // Label, field and hint as close together as the password's above.
      auto* user = new QWidget(p.prusaCredential);
      auto* ul = column(user, 4);
      auto* userLabel = label(QStringLiteral("PrusaLink username"), user, QStringLiteral("font-size: 12px; color: #9A9A9A;"));
      userLabel->setObjectName(QStringLiteral("prusaUsernameLabel"));
      p.prusaUser = new QLineEdit(user);
      p.prusaUser->setObjectName(QStringLiteral("prusaUsernameField"));
      p.prusaUser->setAccessibleName(QStringLiteral("PrusaLink username"));
      userLabel->setBuddy(p.prusaUser);
      ul->addWidget(userLabel);
      ul->addWidget(p.prusaUser);
      ul->addWidget(label(QStringLiteral("Usually \"maker\" on MK4, MK4S, XL and CORE One."), user,
                          QStringLiteral("font-size: 11px; color: #9A9A9A;")));
      pl->addWidget(user);
      p.prusaSaved = std::make_unique<SavedBanner>(m, p.prusaCredential);
      pl->addWidget(p.prusaSaved->root);
      p.prusaHelp = std::make_unique<HelpSection>(p.prusaCredential);
      pl->addWidget(p.prusaHelp->root);
      pl->addStretch(1);
      connect(p.prusaUser, &QLineEdit::textEdited, m, [m](const QString& t) { m->setPrusaUsernameField(t); });
    }
    p.credentialStack->addWidget(p.prusaCredential);
  }
  p.stack->addWidget(p.credentialPage);

  // --- Confirm step -------------------------------------------------------------------
  p.confirmPage = new QWidget;
  p.confirmPage->setObjectName(QStringLiteral("confirmPage"));
  {
    auto* l = column(p.confirmPage, 0);
    p.confirmStack = new PageStack(p.confirmPage);
    l->addWidget(p.confirmStack);

    p.confirmNone = new QWidget;
    auto* nl = column(p.confirmNone);
    nl->addWidget(small(QStringLiteral("Go back and select a printer first."), p.confirmNone,
                        QStringLiteral("confirmNone")));
    nl->addStretch(1);
    p.confirmStack->addWidget(p.confirmNone);

    p.confirmModel = new QWidget;
    p.confirmModel->setObjectName(QStringLiteral("confirmModel"));
    {
      auto* ml = column(p.confirmModel, 10);
      p.modelRecap = std::make_unique<Recap>(p.confirmModel);
      ml->addWidget(p.modelRecap->root);
      ml->addWidget(heading(QStringLiteral("Confirm this printer\u2019s model"), p.confirmModel));
      QLabel* modelLabel = label(QStringLiteral("Printer model"), p.confirmModel,
                                 QStringLiteral("font-size: 12px; color: #9A9A9A;"));
      ml->addWidget(modelLabel);
      p.modelChoice = modelChoice(QStringLiteral("modelChoice"), p.confirmModel);
      modelLabel->setBuddy(p.modelChoice);
      ml->addWidget(p.modelChoice, 0, Qt::AlignLeft);
      p.modelNote = new QWidget(p.confirmModel);
      auto* nl = new QHBoxLayout(p.modelNote);
      nl->setContentsMargins(0, 0, 0, 0);
      nl->setSpacing(8);
      p.modelNoteIcon = new QLabel(p.modelNote);
      p.modelNoteText = small(QString(), p.modelNote, QStringLiteral("modelNote"));
      nl->addWidget(p.modelNoteIcon, 0, Qt::AlignTop);
      nl->addWidget(p.modelNoteText, 1);
      ml->addWidget(p.modelNote);
      ml->addStretch(1);
      connect(p.modelChoice, &QComboBox::activated, m,
              [this, m](int index) { runDetached(m->pickModel(_parts->modelChoice->itemText(index))); });
    }
    p.confirmStack->addWidget(p.confirmModel);

    p.confirmElegoo = new QWidget;
    p.confirmElegoo->setObjectName(QStringLiteral("confirmElegoo"));
    {
      auto* el = column(p.confirmElegoo, 10);
      p.elegooRecap = std::make_unique<Recap>(p.confirmElegoo);
      el->addWidget(p.elegooRecap->root);
      el->addWidget(heading(QStringLiteral("What the printer reported"), p.confirmElegoo));
      auto* grid = new QGridLayout;
      grid->setHorizontalSpacing(8);
      grid->setVerticalSpacing(6);
      grid->setColumnMinimumWidth(0, 120);
      int row = 0;
      for (const char* name : {"Manufacturer", "Model", "IP address", "Serial", "Protocol"}) {
        auto* key = label(QString::fromLatin1(name), p.confirmElegoo, QStringLiteral("font-size: 12px; color: #9A9A9A;"));
        key->setFixedWidth(120);
        auto* value = small(QString(), p.confirmElegoo, QStringLiteral("result_") + QString::fromLatin1(name));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(false);
        grid->addWidget(key, row, 0, Qt::AlignTop);
        grid->addWidget(value, row, 1);
        p.resultValues << value;
        ++row;
      }
      grid->setColumnStretch(1, 1);
      el->addLayout(grid);
      el->addWidget(iconLine(IconKind::info, ThemeColors::grey, &p.elegooNote, p.confirmElegoo));
      p.elegooNote->setObjectName(QStringLiteral("elegooNote"));
      p.elegooNote->setStyleSheet(QStringLiteral("font-size: 12px; color: #9A9A9A;"));
      el->addStretch(1);
    }
    p.confirmStack->addWidget(p.confirmElegoo);

    p.confirmKlipper = new QWidget;
    p.confirmKlipper->setObjectName(QStringLiteral("confirmKlipper"));
    {
      auto* kl = column(p.confirmKlipper, 10);
      p.klipperRecap = std::make_unique<Recap>(p.confirmKlipper);
      kl->addWidget(p.klipperRecap->root);
      kl->addWidget(heading(QStringLiteral("Which model is this?"), p.confirmKlipper));
      QLabel* modelLabel = label(QStringLiteral("Printer model"), p.confirmKlipper,
                                 QStringLiteral("font-size: 12px; color: #9A9A9A;"));
      kl->addWidget(modelLabel);
      p.moonrakerChoice = modelChoice(QStringLiteral("moonrakerModelChoice"), p.confirmKlipper);
      modelLabel->setBuddy(p.moonrakerChoice);
      kl->addWidget(p.moonrakerChoice, 0, Qt::AlignLeft);
      auto* help = label(QStringLiteral("Klipper printers don't report their model \u2014 pick the one printed on the "
                                        "machine. It sets the G-code Bridge sends."),
                         p.confirmKlipper, QStringLiteral("font-size: 11px; color: #9A9A9A;"));
      help->setMaximumHeight(help->fontMetrics().lineSpacing() * 2 + 4);
      kl->addWidget(help);
      p.klipperField = std::make_unique<CredentialField>(m, p.confirmKlipper);
      kl->addWidget(p.klipperField->root);
      QLabel* note = nullptr;
      kl->addWidget(iconLine(IconKind::info, ThemeColors::grey, &note, p.confirmKlipper));
      note->setStyleSheet(QStringLiteral("font-size: 12px; color: #9A9A9A;"));
      note->setText(QStringLiteral("Registering connects to Klipper over Moonraker and reads the printer's board "
                                   "serial to register it under."));
      kl->addStretch(1);
      connect(p.moonrakerChoice, &QComboBox::activated, m,
              [this, m](int index) { m->pickMoonrakerMake(_parts->moonrakerChoice->itemText(index)); });
    }
    p.confirmStack->addWidget(p.confirmKlipper);
  }
  p.stack->addWidget(p.confirmPage);

  // --- Buttons ------------------------------------------------------------------------
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // Flush with the content column, not with the room kept for its scroll bar.
  buttons->setContentsMargins(0, 0, scrollBarRoom, 0);
  p.cancel = button(QStringLiteral("Cancel"), ButtonVariant::text, QStringLiteral("wizardCancel"), this);
  p.back = button(QStringLiteral("Back"), ButtonVariant::text, QStringLiteral("wizardBack"), this);
  p.next = button(QStringLiteral("Next"), ButtonVariant::filled, QStringLiteral("wizardNext"), this);
  p.registerAnother = button(QStringLiteral("Register & Add Another"), ButtonVariant::outlined,
                             QStringLiteral("wizardRegisterAnother"), this);
  p.registerPrinter =
      button(QStringLiteral("Register Printer"), ButtonVariant::filled, QStringLiteral("wizardRegister"), this);
  p.registeringBusy = new QWidget(this);
  {
    auto* rl = new QHBoxLayout(p.registeringBusy);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(8);
    rl->addWidget(new BusyIndicator(16, p.registeringBusy));
    rl->addWidget(small(QStringLiteral("Registering..."), p.registeringBusy));
    p.registeringBusy->setAccessibleName(QStringLiteral("Registering"));
  }
  buttons->addWidget(p.registeringBusy);
  buttons->addStretch(1);
  for (QPushButton* b : {p.cancel, p.back, p.next, p.registerAnother, p.registerPrinter}) buttons->addWidget(b);
  layout->addLayout(buttons);
  connect(p.cancel, &QPushButton::clicked, m, [m] { runDetached(m->requestClose()); });
  connect(p.back, &QPushButton::clicked, m, [m] { m->back(); });
  connect(p.next, &QPushButton::clicked, m, [m] { m->next(); });
  connect(p.registerAnother, &QPushButton::clicked, m, [m] { runDetached(m->addPrinter(true)); });
  connect(p.registerPrinter, &QPushButton::clicked, m, [m] { runDetached(m->addPrinter(false)); });

  // Questions are sheets over this one; a dismissed question answers no.
  const QPointer<AddPrinterDialog> self(this);
  m->setAsker([self](Model::Question q) -> QCoro::Task<bool> {
    if (!self) co_return false;
    ModalSheet* sheet =
        openDialog(self, q.title, q.text,
                   {{q.noText, ModalSheet::dismissed, false, QStringLiteral("questionNo")},
                    {q.yesText, yesResult, true, QStringLiteral("questionYes")}});
    if (q.kind == Model::Question::Kind::overrideModel) {
      // The override is a risk to the printer: it leads with a warning.
      auto* icon = new QLabel(sheet->content());
      icon->setObjectName(QStringLiteral("questionWarning"));
      icon->setAccessibleName(QStringLiteral("Warning"));
      icon->setPixmap(iconPixmap(IconKind::warning, ThemeColors::error, 28));
      if (auto* column = qobject_cast<QVBoxLayout*>(sheet->content()->layout())) column->insertWidget(0, icon);
    }
    QCoro::Task<int> answer = sheet->result();
    const int result = co_await std::move(answer);
    co_return result == yesResult;
  });
  connect(m, &Model::notice, this, [this](const QString& text) { NoticeHost::show(this, text); });

  // Opening or closing a help section changes the height the step needs.
  for (HelpSection* help : {p.findHelp.get(), p.cc2Help.get(), p.prusaHelp.get()}) {
    connect(help->header, &QToolButton::toggled, this, [this] { QTimer::singleShot(0, this, [this] { _fitHeight(); }); });
  }

  _scheduler = new RefreshScheduler(this, [this] { _refresh(); });
  connect(m, &Model::changed, _scheduler, [this] { _scheduler->request(); });
  _refresh();
}

ModalSheet* AddPrinterDialog::open(QWidget* anchor, BridgeManagerApi& manager) {
  auto* dialog = new AddPrinterDialog(manager);
  auto* sheet = new ModalSheet(anchor, dialog, true);
  AddPrinterWizardModel* model = dialog->model();
  sheet->setDismissHandler([model] { runDetached(model->requestClose()); });
  const QPointer<ModalSheet> guard(sheet);
  connect(model, &AddPrinterWizardModel::closeRequested, sheet, [guard] {
    if (guard) guard->dismiss();
  });
  dialog->_fitHeight();
  return sheet;
}

bool AddPrinterDialog::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) _fitHeight();
  return handled;
}

void AddPrinterDialog::_fitHeight() {
  Parts& p = *_parts;
  // As tall as the step needs, within the window: the rest scrolls.
  const QWidget* win = window();
  const int room = win && win != this ? win->height() - 240 : 640;
  QLayout* content = p.inner->layout();
  // Layouts keep the heights their items had; after a page swap the nested ones may
  // still hold the previous page's (their updates travel up one event at a time), and
  // the sheet would keep its old height. Measure afresh.
  for (QWidget* w : p.inner->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(p.inner)) continue;
    if (QLayout* l = w->layout()) l->invalidate();
    w->updateGeometry();
  }
  content->invalidate();
  content->activate();
  // Wrapped texts make the height depend on the (fixed) width.
  const int wanted =
      content->hasHeightForWidth() ? content->totalHeightForWidth(contentWidth) : content->totalSizeHint().height();
  // Never squeezed below what its texts need: it scrolls instead.
  p.inner->setMinimumHeight(wanted);
  p.scroll->setFixedHeight(std::max(80, std::min(wanted + 12, room)));
}

void AddPrinterDialog::_refresh() {
  Parts& p = *_parts;
  const Model& m = *_model;
  const bool busy = m.formBusy();
  const Model::Step step = m.currentStep();

  p.title->setText(m.dialogTitle());
  setAccessibleName(m.dialogTitle());
  p.bars->set(static_cast<int>(m.steps().size()), m.stepIndex(), m.activeBrandColor());
  p.counter->setText(m.stepCounterText());
  p.stepTitle->setText(m.currentStepTitle());

  QWidget* page = step == Model::Step::brand  ? p.brandPage
                  : step == Model::Step::find ? p.findPage
                  : step == Model::Step::credential ? p.credentialPage
                                                    : p.confirmPage;
  showOnly(p.stack, page);

  // Find step.
  p.findHelp->refresh(m);
  setText(p.scan, m.scanButtonText());
  p.scan->setEnabled(m.scanEnabled());
  p.scanBox->setVisible(m.showScanProgress());
  if (m.scanDeterminate()) {
    p.scanBar->setRange(0, 1000);
    p.scanBar->setValue(static_cast<int>(std::clamp(m.scanProgress(), 0.0, 1.0) * 1000));
  } else {
    p.scanBar->setRange(0, 0);
  }
  p.scanStatus->setText(m.scanStatusText());
  p.cancelScan->setEnabled(true);
  if (p.ip->text() != m.ip()) p.ip->setText(m.ip());
  p.ip->setEnabled(!busy);
  setText(p.checkIp, m.checkIpButtonText());
  p.checkIp->setEnabled(!busy);
  p.checkingBox->setVisible(m.checkingIp());
  p.checkingText->setText(m.checkingText());
  const bool showMessage = !m.checkingIp() && m.message().has_value();
  p.message->setVisible(showMessage);
  p.message->setText(m.message().value_or(QString()));
  p.message->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(m.messageColor().name()));
  const QString empty = m.emptyListText();
  p.emptyList->setVisible(!empty.isEmpty());
  p.emptyList->setText(empty);

  const QList<DiscoveredDevice> devices = m.availableDevices();
  QStringList keys;
  for (const DiscoveredDevice& d : devices) keys << d.deviceKey();
  p.selectPrompt->setVisible(!devices.isEmpty());
  const bool scrolls = m.deviceListScrolls();
  if (keys != p.rowKeys || scrolls != p.rowsScroll || !p.listWidget) {
    if (p.listWidget) {
      p.listHostLayout->removeWidget(p.listWidget);
      p.listWidget->deleteLater();
    }
    p.rows.clear();
    auto* list = new QWidget;
    auto* ll = column(list, 2);
    for (const DiscoveredDevice& d : devices) {
      DeviceRow row;
      row.key = d.deviceKey();
      row.root = new QWidget(list);
      row.root->setObjectName(QStringLiteral("deviceRow_") + row.key);
      auto* rl = column(row.root, 0);
      rl->setContentsMargins(4, 4, 4, 4);
      row.radio = new QRadioButton(row.root);
      row.radio->setObjectName(QStringLiteral("deviceRadio"));
      row.radio->setStyleSheet(QStringLiteral("font-weight: 600;"));
      row.subtitle = label(QString(), row.root, QStringLiteral("font-size: 12px; color: #9A9A9A;"));
      row.subtitle->setContentsMargins(22, 0, 0, 0);
      rl->addWidget(row.radio);
      rl->addWidget(row.subtitle);
      ll->addWidget(row.root);
      const QString key = row.key;
      connect(row.radio, &QRadioButton::clicked, _model, [this, key] {
        _model->applyDeviceSelection(key);
        _scheduler->request();
      });
      p.rows << row;
    }
    ll->addStretch(1);
    if (scrolls) {
      auto* area = new QScrollArea;
      area->setObjectName(QStringLiteral("deviceListScroll"));
      area->setAccessibleName(QStringLiteral("Found printers"));
      area->setWidgetResizable(true);
      area->setFrameShape(QFrame::NoFrame);
      area->setFixedHeight(deviceListHeight);
      area->setWidget(list);
      // On the sheet's own colour, like the short list (a scroll area fills its content).
      area->viewport()->setAutoFillBackground(false);
      list->setAutoFillBackground(false);
      p.listWidget = area;
    } else {
      p.listWidget = list;
    }
    p.listWidget->setParent(p.listHost);
    p.listHostLayout->addWidget(p.listWidget);
    // Shown now, so the height below counts it.
    p.listWidget->show();
    p.rowKeys = keys;
    p.rowsScroll = scrolls;
  }
  for (int i = 0; i < p.rows.size() && i < devices.size(); ++i) {
    DeviceRow& row = p.rows[i];
    const QString title = Model::deviceTileTitle(devices[i]);
    const QString subtitle = discoveredListSubtitle(devices[i]);
    row.radio->setText(title);
    row.radio->setAccessibleName(title + QStringLiteral(", ") + subtitle);
    row.subtitle->setText(subtitle);
    setRadioChecked(row.radio, m.selectedKey() == row.key);
    row.radio->setEnabled(!busy);
  }

  // Credential step.
  const Model::CredentialContent credential = m.credentialContent();
  showOnly(p.credentialStack, credential == Model::CredentialContent::prusa       ? p.prusaCredential
                                      : credential == Model::CredentialContent::elegooCc2 ? p.cc2Credential
                                                                                          : p.bambuCredential);
  for (CredentialField* field : {p.bambuField.get(), p.cc2Field.get(), p.prusaField.get(), p.klipperField.get()}) {
    field->refresh(m);
  }
  for (SavedBanner* banner : {p.bambuSaved.get(), p.cc2Saved.get(), p.prusaSaved.get()}) banner->refresh(m);
  for (HelpSection* help : {p.cc2Help.get(), p.prusaHelp.get()}) help->refresh(m);
  for (Recap* recap : {p.bambuRecap.get(), p.cc2Recap.get(), p.modelRecap.get(), p.elegooRecap.get(),
                       p.klipperRecap.get()}) {
    recap->refresh(m);
  }
  const bool serialKnown = m.selectedSerialKnown();
  p.serialRead->setVisible(serialKnown);
  p.serialReadText->setText(m.readSerialText());
  p.serialEntry->setVisible(!serialKnown);
  setText(p.lookup, m.lookupButtonText());
  p.lookupBusy->setVisible(m.lookingUpSerial());
  p.lookup->setEnabled(!busy);
  if (p.serial->text() != m.serial()) p.serial->setText(m.serial());
  p.serial->setEnabled(!busy);
  p.serialInvalid->setVisible(m.showInvalidSerialHint());
  if (p.prusaUser->text() != m.prusaUsernameField()) p.prusaUser->setText(m.prusaUsernameField());
  p.prusaUser->setEnabled(!busy);

  // Confirm step.
  const Model::ConfirmContent confirm = m.confirmContent();
  showOnly(p.confirmStack, confirm == Model::ConfirmContent::noSelection    ? p.confirmNone
                                   : confirm == Model::ConfirmContent::klipper      ? p.confirmKlipper
                                   : confirm == Model::ConfirmContent::elegooResult ? p.confirmElegoo
                                                                                    : p.confirmModel);
  fillChoice(p.modelChoice, m.modelOptions(), m.currentModelChoice(), !busy);
  const Model::ModelNote note = m.modelNote();
  p.modelNote->setVisible(note.kind != Model::ModelNote::Kind::none);
  const bool overriding = note.kind == Model::ModelNote::Kind::overriding;
  const QColor noteColour = overriding ? ThemeColors::error : ThemeColors::grey;
  p.modelNoteIcon->setPixmap(iconPixmap(overriding ? IconKind::warning : IconKind::info, noteColour, 16));
  p.modelNoteText->setText(note.text);
  p.modelNoteText->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(noteColour.name()));
  const QList<Model::ResultRow> rows = m.elegooResultRows();
  for (int i = 0; i < p.resultValues.size(); ++i) {
    p.resultValues[i]->setText(i < rows.size() ? rows[i].value : QString());
  }
  p.elegooNote->setText(m.elegooResultNote());
  fillChoice(p.moonrakerChoice, m.moonrakerMakeOptions(), m.selectedMoonrakerMake(), !busy);

  // Buttons.
  p.registeringBusy->setVisible(m.registering());
  p.cancel->setEnabled(m.cancelEnabled());
  p.back->setVisible(m.backShown());
  p.back->setEnabled(m.backEnabled());
  p.next->setVisible(m.nextShown());
  p.next->setEnabled(m.nextEnabled());
  p.registerAnother->setVisible(m.registerShown());
  p.registerPrinter->setVisible(m.registerShown());
  p.registerAnother->setEnabled(m.registerEnabled());
  p.registerPrinter->setEnabled(m.registerEnabled());
  setText(p.registerAnother, m.registerAnotherText());
  setText(p.registerPrinter, m.registerPrinterText());

  _fitHeight();
  // Once more after the layouts settled (rows shown, pages swapped).
  QTimer::singleShot(0, this, [this] { _fitHeight(); });
}
