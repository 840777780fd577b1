#include "ui/wizard/credential_step.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "ui/widgets/busy_indicator.h"
#include "ui/wizard/wizard_widgets.h"

namespace wizard_ui {

CredentialStep::CredentialStep(AddPrinterWizardModel* model) {
  setObjectName(QStringLiteral("credentialPage"));
  auto* l = column(this, 0);
  _stack = new PageStack(this);
  l->addWidget(_stack);
  _stack->addWidget(_buildBambu(model));
  _stack->addWidget(_buildCc2(model));
  _stack->addWidget(_buildPrusa(model));
}

CredentialStep::~CredentialStep() = default;

QList<HelpSection*> CredentialStep::helps() const { return {_cc2Help.get(), _prusaHelp.get()}; }

QWidget* CredentialStep::_buildBambu(AddPrinterWizardModel* m) {
  _bambu = new QWidget;
  _bambu->setObjectName(QStringLiteral("bambuCredential"));
  auto* bl = column(_bambu, 10);
  _bambuRecap = std::make_unique<Recap>(_bambu);
  bl->addWidget(_bambuRecap->root);
  bl->addWidget(heading(QStringLiteral("1. LAN access code"), _bambu));
  _bambuField = std::make_unique<CredentialField>(m, _bambu);
  bl->addWidget(_bambuField->root);
  _bambuSaved = std::make_unique<SavedBanner>(m, _bambu);
  bl->addWidget(_bambuSaved->root);
  bl->addWidget(heading(QStringLiteral("2. Serial number"), _bambu));
  _serialRead = iconLine(IconKind::check, ThemeColors::primary, &_serialReadText, _bambu);
  _serialReadText->setObjectName(QStringLiteral("serialReadText"));
  bl->addWidget(_serialRead);
  bl->addWidget(_buildSerialEntry(_bambu));
  bl->addStretch(1);
  connect(_lookup, &QPushButton::clicked, m, [m] { runDetached(m->lookupSerial()); });
  connect(_serial, &QLineEdit::textEdited, m, [m](const QString& t) { m->setSerial(t); });
  return _bambu;
}

QWidget* CredentialStep::_buildSerialEntry(QWidget* parent) {
  _serialEntry = new QWidget(parent);
  auto* sl = column(_serialEntry, 8);
  sl->addWidget(small(QStringLiteral("We couldn't read this printer's serial automatically, and it's required "
                                     "to register. Enter your access code above, then look it up \u2014 or "
                                     "type the serial in from the printer screen."),
                      _serialEntry));
  _lookup = button(QStringLiteral("Look up serial with access code"), ButtonVariant::outlined,
                   QStringLiteral("lookupSerialButton"), _serialEntry);
  setButtonIcon(_lookup, IconKind::wifiSearch, ThemeColors::accent);
  auto* lookupRow = new QHBoxLayout;
  lookupRow->setSpacing(10);
  lookupRow->addWidget(_lookup);
  _lookupBusy = new BusyIndicator(16, _serialEntry);
  _lookupBusy->setAccessibleName(QStringLiteral("Looking up the serial"));
  lookupRow->addWidget(_lookupBusy);
  lookupRow->addStretch(1);
  sl->addLayout(lookupRow);
  auto* serialLabel = label(QStringLiteral("Or enter the serial manually"), _serialEntry, ThemeStyles::caption());
  _serial = new QLineEdit(_serialEntry);
  _serial->setObjectName(QStringLiteral("serialField"));
  _serial->setAccessibleName(QStringLiteral("Or enter the serial manually"));
  _serial->setPlaceholderText(QStringLiteral("e.g. 0309BA461400301"));
  serialLabel->setBuddy(_serial);
  sl->addWidget(serialLabel);
  sl->addWidget(_serial);
  sl->addWidget(label(QStringLiteral("Settings \u2192 WLAN \u2192 LAN on the printer screen."), _serialEntry,
                      ThemeStyles::fine()));
  _serialInvalid = label(QStringLiteral("Look up or enter a valid serial to continue."), _serialEntry,
                         ThemeStyles::text({.size = 12, .colour = ThemeColors::error}), QStringLiteral("serialInvalid"));
  sl->addWidget(_serialInvalid);
  return _serialEntry;
}

QWidget* CredentialStep::_buildCc2(AddPrinterWizardModel* m) {
  _cc2 = new QWidget;
  _cc2->setObjectName(QStringLiteral("cc2Credential"));
  auto* cl = column(_cc2, 10);
  _cc2Recap = std::make_unique<Recap>(_cc2);
  cl->addWidget(_cc2Recap->root);
  cl->addWidget(small(QStringLiteral("The Centauri Carbon 2 only lets apps connect with its access code. Bridge "
                                     "checks it with the printer when you register."),
                      _cc2));
  _cc2Field = std::make_unique<CredentialField>(m, _cc2);
  cl->addWidget(_cc2Field->root);
  _cc2Saved = std::make_unique<SavedBanner>(m, _cc2);
  cl->addWidget(_cc2Saved->root);
  _cc2Help = std::make_unique<HelpSection>(_cc2);
  cl->addWidget(_cc2Help->root);
  cl->addStretch(1);
  return _cc2;
}

QWidget* CredentialStep::_buildPrusa(AddPrinterWizardModel* m) {
  _prusa = new QWidget;
  _prusa->setObjectName(QStringLiteral("prusaCredential"));
  auto* pl = column(_prusa, 10);
  pl->addWidget(small(QStringLiteral("PrusaLink needs its password before it can answer on the network, so enter "
                                     "it first \u2014 then you can scan."),
                      _prusa));
  _prusaField = std::make_unique<CredentialField>(m, _prusa);
  pl->addWidget(_prusaField->root);
  // Label, field and hint as close together as the password's above.
  auto* user = new QWidget(_prusa);
  auto* ul = column(user, 4);
  auto* userLabel = label(QStringLiteral("PrusaLink username"), user, ThemeStyles::caption());
  userLabel->setObjectName(QStringLiteral("prusaUsernameLabel"));
  _prusaUser = new QLineEdit(user);
  _prusaUser->setObjectName(QStringLiteral("prusaUsernameField"));
  _prusaUser->setAccessibleName(QStringLiteral("PrusaLink username"));
  userLabel->setBuddy(_prusaUser);
  ul->addWidget(userLabel);
  ul->addWidget(_prusaUser);
  ul->addWidget(label(QStringLiteral("Usually \"maker\" on MK4, MK4S, XL and CORE One."), user, ThemeStyles::fine()));
  pl->addWidget(user);
  _prusaSaved = std::make_unique<SavedBanner>(m, _prusa);
  pl->addWidget(_prusaSaved->root);
  _prusaHelp = std::make_unique<HelpSection>(_prusa);
  pl->addWidget(_prusaHelp->root);
  pl->addStretch(1);
  connect(_prusaUser, &QLineEdit::textEdited, m, [m](const QString& t) { m->setPrusaUsernameField(t); });
  return _prusa;
}

void CredentialStep::refresh(const AddPrinterWizardModel& m) {
  using Content = AddPrinterWizardModel::CredentialContent;
  const Content content = m.credentialContent();
  _stack->show(content == Content::prusa ? _prusa : content == Content::elegooCc2 ? _cc2 : _bambu);
  for (CredentialField* field : {_bambuField.get(), _cc2Field.get(), _prusaField.get()}) field->refresh(m);
  for (SavedBanner* banner : {_bambuSaved.get(), _cc2Saved.get(), _prusaSaved.get()}) banner->refresh(m);
  for (HelpSection* help : {_cc2Help.get(), _prusaHelp.get()}) help->refresh(m);
  for (Recap* recap : {_bambuRecap.get(), _cc2Recap.get()}) recap->refresh(m);
  const bool busy = m.formBusy();
  const bool serialKnown = m.selectedSerialKnown();
  _serialRead->setVisible(serialKnown);
  _serialReadText->setText(m.readSerialText());
  _serialEntry->setVisible(!serialKnown);
  setText(_lookup, m.lookupButtonText());
  _lookupBusy->setVisible(m.lookingUpSerial());
  _lookup->setEnabled(!busy);
  if (_serial->text() != m.serial()) _serial->setText(m.serial());
  _serial->setEnabled(!busy);
  _serialInvalid->setVisible(m.showInvalidSerialHint());
  if (_prusaUser->text() != m.prusaUsernameField()) _prusaUser->setText(m.prusaUsernameField());
  _prusaUser->setEnabled(!busy);
}

}  // namespace wizard_ui
