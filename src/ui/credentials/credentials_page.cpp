#include "ui/credentials/credentials_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/web_addresses.h"
#include "services/desktop_agent.h"
#include "ui/credentials/credentials_page_model.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/notice_host.h"

namespace {

constexpr int changeCredentials = 1;

QCoro::Task<bool> askToConfirm(QPointer<QWidget> page, QString text) {
  if (!page) co_return false;
  ModalSheet* sheet = openDialog(page, CredentialsPageModel::confirmationTitle, text,
                                 {{QStringLiteral("Cancel"), ModalSheet::dismissed, false,
                                   QStringLiteral("cancelChange")},
                                  {QStringLiteral("Change credentials"), changeCredentials, true,
                                   QStringLiteral("confirmChange")}});
  co_return co_await sheet->result() == changeCredentials;
}

QLabel* fieldLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}));
  return label;
}

// The Save button once the credentials are saved: outlined in green.
QString savedLook() {
  return QStringLiteral("QPushButton { background-color: transparent; color: %1; border: 1px solid %2;"
                        " border-radius: 8px; padding: 8px 16px; font-weight: 600; }")
      .arg(ThemeStyles::css(ThemeColors::green), ThemeStyles::css(ThemeColors::green, 128));
}

}  // namespace

CredentialsPage::CredentialsPage(BridgeManagerApi& manager, std::function<void()> onAddPrinter, QWidget* parent)
    : QWidget(parent), _model(new CredentialsPageModel(manager, this)), _onAddPrinter(std::move(onAddPrinter)) {
  setObjectName(QStringLiteral("credentialsPage"));
  const ThemeData theme = AppTheme::dark();

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setAccessibleName(QStringLiteral("Credentials"));
  scroll->setWidgetResizable(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  auto* body = new QWidget;
  auto* bodyLayout = new QHBoxLayout(body);
  bodyLayout->setContentsMargins(32, 28, 32, 28);
  auto* column = new QWidget(body);
  // The window never leaves less than this beside the sidebar.
  column->setFixedWidth(480);
  bodyLayout->addWidget(column, 1, Qt::AlignTop | Qt::AlignLeft);
  scroll->setWidget(body);

  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* heading = new QLabel(QStringLiteral("Credentials"), column);
  QFont headingFont = theme.titleMedium.font;
  headingFont.setPixelSize(22);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  layout->addSpacing(8);
  auto* intro = new QLabel(QStringLiteral("Enter your Halcy Cloud account credentials used to register printers."),
                           column);
  intro->setWordWrap(true);
  intro->setStyleSheet(ThemeStyles::text({.colour = ThemeColors::secondaryText}));
  layout->addWidget(intro);
  layout->addSpacing(20);

  QLabel* emailLabel = fieldLabel(QStringLiteral("Email"), column);
  _email = new QLineEdit(_model->email(), column);
  _email->setObjectName(QStringLiteral("emailField"));
  _email->setAccessibleName(QStringLiteral("Email"));
  _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  emailLabel->setBuddy(_email);
  layout->addWidget(emailLabel);
  layout->addSpacing(6);
  layout->addWidget(_email);
  layout->addSpacing(14);

  QLabel* pinLabel = fieldLabel(QStringLiteral("PIN"), column);
  _pin = new QLineEdit(_model->pin(), column);
  _pin->setObjectName(QStringLiteral("pinField"));
  _pin->setAccessibleName(QStringLiteral("PIN"));
  _pin->setEchoMode(QLineEdit::Password);
  _pin->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  pinLabel->setBuddy(_pin);
  layout->addWidget(pinLabel);
  layout->addSpacing(6);
  layout->addWidget(_pin);
  layout->addSpacing(20);

  _save = new QPushButton(column);
  _save->setObjectName(QStringLiteral("saveCredentials"));
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(_save);
  buttonRow->addStretch(1);
  layout->addLayout(buttonRow);
  layout->addSpacing(16);

  layout->addWidget(_buildSavedPanel());
  layout->addSpacing(20);

  auto* divider = new QFrame(column);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background-color: %1;").arg(ThemeStyles::css(ThemeColors::divider)));
  layout->addWidget(divider);
  layout->addSpacing(16);
  layout->addWidget(_buildHelpText());
  layout->addStretch(1);

  connect(_email, &QLineEdit::textChanged, this, [this] { _model->setFields(_email->text(), _pin->text()); });
  connect(_pin, &QLineEdit::textChanged, this, [this] { _model->setFields(_email->text(), _pin->text()); });
  connect(_email, &QLineEdit::returnPressed, this, [this] { _pin->setFocus(Qt::OtherFocusReason); });
  connect(_pin, &QLineEdit::returnPressed, this, &CredentialsPage::_submitFromKeyboard);
  connect(_save, &QPushButton::clicked, this, &CredentialsPage::save);
  connect(_model, &CredentialsPageModel::changed, this, &CredentialsPage::_bind);
  connect(_model, &CredentialsPageModel::noticeRequested, this,
          [this](const QString& text) { NoticeHost::show(this, text); });
  _bind();
}

void CredentialsPage::save() {
  if (!_model->canSubmit()) return;
  const QPointer<QWidget> page(this);
  runDetached(_model->save([page](QString text) { return askToConfirm(page, std::move(text)); }));
}

void CredentialsPage::_submitFromKeyboard() {
  if (_model->canSubmit()) save();
}

void CredentialsPage::_bind() {
  const CredentialsPageModel::SaveButton button = _model->saveButton();
  _save->setText(button.label);
  _save->setEnabled(button.enabled);
  if (button.look == CredentialsPageModel::ButtonLook::saved) {
    _save->setProperty("variant", QVariant());
    _save->setStyleSheet(savedLook());
    // Disabled, yet a state of its own: the check stays green like the text.
    setButtonIcon(_save, IconKind::check, ThemeColors::green, 16, DisabledIcon::sameColour);
  } else {
    _save->setStyleSheet(QString());
    _save->setIcon(QIcon());
    setButtonVariant(_save, ButtonVariant::filled);
  }

  _panel->setVisible(_model->justSaved());
  if (_model->justSaved()) {
    const CredentialsPageModel::SavedPanel panel = _model->savedPanel();
    _panelText->setText(panel.text);
    _panelAddPrinter->setVisible(panel.offersAddPrinter);
  }
}

QWidget* CredentialsPage::_buildSavedPanel() {
  _panel = new QFrame;
  _panel->setObjectName(QStringLiteral("savedPanel"));
  _panel->setStyleSheet(ThemeStyles::tinted(QStringLiteral("savedPanel"), ThemeColors::green, 26, 128));
  auto* layout = new QVBoxLayout(_panel);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->setSpacing(8);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  auto* check = new QLabel(_panel);
  check->setPixmap(iconPixmap(IconKind::check, ThemeColors::green, 18));
  auto* title = new QLabel(QStringLiteral("Credentials saved"), _panel);
  title->setObjectName(QStringLiteral("savedPanelTitle"));
  title->setStyleSheet(ThemeStyles::text({.weight = 700, .colour = ThemeColors::green, .transparent = true, .noBorder = true}));
  check->setStyleSheet(ThemeStyles::text({.transparent = true, .noBorder = true}));
  titleRow->addWidget(check);
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  layout->addLayout(titleRow);
  _panelText = new QLabel(_panel);
  _panelText->setObjectName(QStringLiteral("savedPanelText"));
  _panelText->setWordWrap(true);
  _panelText->setStyleSheet(ThemeStyles::text({.colour = ThemeColors::onSurface, .transparent = true, .noBorder = true}));
  layout->addWidget(_panelText);
  _panelAddPrinter = new QPushButton(QStringLiteral("Add Printer"), _panel);
  _panelAddPrinter->setObjectName(QStringLiteral("savedPanelAddPrinter"));
  setButtonIcon(_panelAddPrinter, IconKind::plus, ThemeColors::onPrimary);
  setButtonVariant(_panelAddPrinter, ButtonVariant::filled);
  connect(_panelAddPrinter, &QPushButton::clicked, this, [this] {
    if (_onAddPrinter) _onAddPrinter();
  });
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addWidget(_panelAddPrinter);
  buttonRow->addStretch(1);
  layout->addLayout(buttonRow);
  return _panel;
}

QLabel* CredentialsPage::_buildHelpText() {
  const QString link = QStringLiteral("<a href=\"%1\" style=\"color: ") + ThemeStyles::css(ThemeColors::accent) +
                       QStringLiteral("; text-decoration: underline;\">%2</a>");
  const QString html =
      QStringLiteral("Your email and PIN are on your Account Settings page at ") +
      link.arg(web::cloudWebsite().toHtmlEscaped(), web::cloudWebDomain().toHtmlEscaped()) +
      QStringLiteral(". See the ") +
      link.arg(web::setupInstructions().toHtmlEscaped(), QStringLiteral("setup instructions")) +
      QStringLiteral(" for help. Each printer is bound once here, then can be shared from the Halcy Cloud web or "
                     "mobile app.");
  auto* help = new QLabel(html);
  help->setObjectName(QStringLiteral("credentialsHelp"));
  help->setTextFormat(Qt::RichText);
  help->setWordWrap(true);
  help->setTextInteractionFlags(Qt::TextBrowserInteraction);
  help->setOpenExternalLinks(false);
  help->setStyleSheet(ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}));
  connect(help, &QLabel::linkActivated, this, [](const QString& url) { runDetached(openUrl(url)); });
  return help;
}
