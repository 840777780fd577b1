#include "ui/wizard/wizard_widgets.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/web_addresses.h"
#include "printers/discovered_device_display.h"
#include "services/desktop_agent.h"
#include "ui/widgets/accessible_roles.h"

namespace wizard_ui {

QString rgba(const QColor& colour, double alpha) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(alpha, 0, 'f', 2);
}

QColor surfaceUnder(const QColor& tint) {
  const QColor card = ThemeColors::sheet;
  const double a = tint.alphaF();
  return QColor::fromRgbF(float(card.redF() * (1 - a) + tint.redF() * a), float(card.greenF() * (1 - a) + tint.greenF() * a),
                          float(card.blueF() * (1 - a) + tint.blueF() * a));
}

QLabel* label(const QString& text, QWidget* parent, const QString& style, const QString& objectName) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setStyleSheet(style);
  if (!objectName.isEmpty()) l->setObjectName(objectName);
  // Measured with its own font from the start, also while its page is hidden.
  l->ensurePolished();
  return l;
}

QLabel* small(const QString& text, QWidget* parent, const QString& objectName) {
  return label(text, parent, ThemeStyles::secondary(12), objectName);
}

QLabel* heading(const QString& text, QWidget* parent) {
  return label(text, parent, ThemeStyles::text({.size = 14, .weight = 700}));
}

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

QVBoxLayout* column(QWidget* widget, int spacing) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// ---------------------------------------------------------------------------------------

ProgressBars::ProgressBars(QWidget* parent) : QWidget(parent) {
  setFixedHeight(4);
  setObjectName(QStringLiteral("wizardProgressBars"));
}

void ProgressBars::set(int count, int reached, const QColor& colour) {
  _count = count;
  _reached = reached;
  _colour = colour;
  setAccessibleName(QStringLiteral("Step %1 of %2").arg(reached + 1).arg(count));
  update();
}

void ProgressBars::paintEvent(QPaintEvent*) {
  if (_count <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double gap = 6;
  const double w = (width() - gap * (_count - 1)) / _count;
  for (int i = 0; i < _count; ++i) {
    p.setBrush(i <= _reached ? _colour : ThemeColors::track);
    p.drawRoundedRect(QRectF(i * (w + gap), 0, w, 4), 2, 2);
  }
}

PageStack::PageStack(QWidget* parent) : QWidget(parent), _layout(column(this, 0)) {}

void PageStack::addWidget(QWidget* page) {
  page->setParent(this);
  _layout->addWidget(page);
  _pages << page;
  page->setVisible(_pages.size() == 1);
}

void PageStack::show(QWidget* page) {
  for (QWidget* w : _pages) {
    if (w != page) w->hide();
  }
  page->show();
}

QWidget* PageStack::current() const {
  for (QWidget* w : _pages) {
    if (!w->isHidden()) return w;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------

CredentialField::CredentialField(Model* model, QWidget* parent) {
  root = new QWidget(parent);
  auto* layout = column(root, 4);
  title = label(QString(), root, ThemeStyles::caption());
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
  help = label(QString(), root, ThemeStyles::fine());
  help->setMaximumHeight(help->fontMetrics().lineSpacing() * 3 + 4);
  layout->addWidget(title);
  layout->addLayout(row);
  layout->addWidget(help);
  QObject::connect(edit, &QLineEdit::textEdited, model, [model](const QString& t) { model->setCredential(t); });
  QObject::connect(toggle, &QToolButton::clicked, model, [model] { model->toggleObscureCredential(); });
}

void CredentialField::refresh(const Model& m) {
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

HelpSection::HelpSection(QWidget* parent) {
  root = new QFrame(parent);
  root->setObjectName(QStringLiteral("setupHelp"));
  root->setStyleSheet(ThemeStyles::card(QStringLiteral("setupHelp"), 8));
  auto* layout = column(root, 6);
  layout->setContentsMargins(10, 6, 10, 8);
  header = new QToolButton(root);
  header->setObjectName(QStringLiteral("setupHelpToggle"));
  header->setCheckable(true);
  accessible_roles::markDisclosure(header);
  header->setAutoRaise(true);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header->setStyleSheet(QStringLiteral("QToolButton { font-weight: 600; color: %1; text-align: left; border: none; "
                                       "background: transparent; } QToolButton:focus { color: %2; }")
                            .arg(ThemeStyles::css(ThemeColors::onSurface), ThemeStyles::css(ThemeColors::accent)));
  layout->addWidget(header);
  body = new QWidget(root);
  auto* bodyLayout = column(body, 6);
  title = label(QString(), body, ThemeStyles::text({.size = 13, .weight = 600}));
  lines = new QWidget(body);
  linesLayout = column(lines, 0);
  guide = button(QStringLiteral("Full setup guide"), ButtonVariant::text, QStringLiteral("setupGuideLink"), body);
  setButtonIcon(guide, IconKind::book, ThemeColors::accent);
  guide->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(ThemeStyles::css(ThemeColors::accent)));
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

void HelpSection::refresh(const Model& m) {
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
    QLabel* l = label(line, lines, ThemeStyles::secondary(12));
    l->setWordWrap(false);
    // Room for descenders below the metrics' height.
    l->setMinimumHeight(l->fontMetrics().lineSpacing() + 3);
    linesLayout->addWidget(l);
  }
  shown = help.lines;
}

Recap::Recap(QWidget* parent) {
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
  title = label(QString(), root, ThemeStyles::text({.size = 14, .weight = 700, .transparent = true}));
  subtitle = label(QString(), root, ThemeStyles::text({.size = 12, .colour = ThemeColors::secondaryText, .transparent = true}));
  texts->addWidget(caption);
  texts->addWidget(title);
  texts->addWidget(subtitle);
  layout->addLayout(texts, 1);
}

void Recap::refresh(const Model& m) {
  const auto device = m.selected();
  root->setVisible(device.has_value());
  if (!device) return;
  const QColor c = m.activeBrandColor();
  root->setStyleSheet(ThemeStyles::frame(QStringLiteral("selectedPrinter"), rgba(c, 0.08), rgba(c, 0.5), 10));
  icon->setPixmap(iconPixmap(IconKind::check, c, 20));
  QColor tint = c;
  tint.setAlphaF(0.08f);
  caption->setStyleSheet(ThemeStyles::text(
      {.size = 11, .weight = 700, .colour = readableOn(c, surfaceUnder(tint)), .letterSpacing = 1, .transparent = true}));
  title->setText(Model::deviceTileTitle(*device));
  subtitle->setText(discoveredListSubtitle(*device));
  root->setAccessibleName(QStringLiteral("Selected printer ") + title->text() + QStringLiteral(", ") +
                          subtitle->text());
}

SavedBanner::SavedBanner(Model* model, QWidget* parent) {
  root = new QFrame(parent);
  root->setObjectName(QStringLiteral("savedCredentialBanner"));
  root->setStyleSheet(QStringLiteral("QFrame#savedCredentialBanner { background-color: %1; border-radius: 8px; }")
                          .arg(ThemeStyles::css(ThemeColors::banner)));
  auto* layout = new QHBoxLayout(root);
  layout->setContentsMargins(12, 6, 6, 6);
  text = label(QString(), root, ThemeStyles::text({.size = 12, .transparent = true}));
  use = button(QStringLiteral("Use saved"), ButtonVariant::text, QStringLiteral("useSavedButton"), root);
  layout->addWidget(text, 1);
  layout->addWidget(use);
  QObject::connect(use, &QPushButton::clicked, model, [model] { model->useSavedCredential(); });
}

void SavedBanner::refresh(const Model& m) {
  const auto banner = m.savedCredentialBanner();
  root->setVisible(banner.has_value());
  text->setText(banner.value_or(QString()));
  use->setEnabled(!m.formBusy());
}

// ---------------------------------------------------------------------------------------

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

}  // namespace wizard_ui
