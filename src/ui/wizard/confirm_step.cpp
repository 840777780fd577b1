#include "ui/wizard/confirm_step.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "core/async.h"
#include "ui/wizard/wizard_widgets.h"

namespace wizard_ui {

ConfirmStep::ConfirmStep(AddPrinterWizardModel* model) {
  setObjectName(QStringLiteral("confirmPage"));
  auto* l = column(this, 0);
  _stack = new PageStack(this);
  l->addWidget(_stack);

  _none = new QWidget;
  auto* nl = column(_none);
  nl->addWidget(small(QStringLiteral("Go back and select a printer first."), _none, QStringLiteral("confirmNone")));
  nl->addStretch(1);
  _stack->addWidget(_none);
  _stack->addWidget(_buildModel(model));
  _stack->addWidget(_buildElegoo());
  _stack->addWidget(_buildKlipper(model));
}

ConfirmStep::~ConfirmStep() = default;

QWidget* ConfirmStep::_buildModel(AddPrinterWizardModel* m) {
  _model = new QWidget;
  _model->setObjectName(QStringLiteral("confirmModel"));
  auto* ml = column(_model, 10);
  _modelRecap = std::make_unique<Recap>(_model);
  ml->addWidget(_modelRecap->root);
  ml->addWidget(heading(QStringLiteral("Confirm this printer\u2019s model"), _model));
  QLabel* modelLabel = label(QStringLiteral("Printer model"), _model, ThemeStyles::caption());
  ml->addWidget(modelLabel);
  _modelChoice = modelChoice(QStringLiteral("modelChoice"), _model);
  modelLabel->setBuddy(_modelChoice);
  ml->addWidget(_modelChoice, 0, Qt::AlignLeft);
  _modelNote = new QWidget(_model);
  auto* nl = new QHBoxLayout(_modelNote);
  nl->setContentsMargins(0, 0, 0, 0);
  nl->setSpacing(8);
  _modelNoteIcon = new QLabel(_modelNote);
  _modelNoteText = small(QString(), _modelNote, QStringLiteral("modelNote"));
  nl->addWidget(_modelNoteIcon, 0, Qt::AlignTop);
  nl->addWidget(_modelNoteText, 1);
  ml->addWidget(_modelNote);
  ml->addStretch(1);
  connect(_modelChoice, &QComboBox::activated, m,
          [this, m](int index) { runDetached(m->pickModel(_modelChoice->itemText(index))); });
  return _model;
}

QWidget* ConfirmStep::_buildElegoo() {
  _elegoo = new QWidget;
  _elegoo->setObjectName(QStringLiteral("confirmElegoo"));
  auto* el = column(_elegoo, 10);
  _elegooRecap = std::make_unique<Recap>(_elegoo);
  el->addWidget(_elegooRecap->root);
  el->addWidget(heading(QStringLiteral("What the printer reported"), _elegoo));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(6);
  grid->setColumnMinimumWidth(0, 120);
  int row = 0;
  for (const char* name : {"Manufacturer", "Model", "IP address", "Serial", "Protocol"}) {
    auto* key = label(QString::fromLatin1(name), _elegoo, ThemeStyles::caption());
    key->setFixedWidth(120);
    auto* value = small(QString(), _elegoo, QStringLiteral("result_") + QString::fromLatin1(name));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(false);
    grid->addWidget(key, row, 0, Qt::AlignTop);
    grid->addWidget(value, row, 1);
    _resultValues << value;
    ++row;
  }
  grid->setColumnStretch(1, 1);
  el->addLayout(grid);
  el->addWidget(iconLine(IconKind::info, ThemeColors::grey, &_elegooNote, _elegoo));
  _elegooNote->setObjectName(QStringLiteral("elegooNote"));
  _elegooNote->setStyleSheet(ThemeStyles::caption());
  el->addStretch(1);
  return _elegoo;
}

QWidget* ConfirmStep::_buildKlipper(AddPrinterWizardModel* m) {
  _klipper = new QWidget;
  _klipper->setObjectName(QStringLiteral("confirmKlipper"));
  auto* kl = column(_klipper, 10);
  _klipperRecap = std::make_unique<Recap>(_klipper);
  kl->addWidget(_klipperRecap->root);
  kl->addWidget(heading(QStringLiteral("Which model is this?"), _klipper));
  QLabel* modelLabel = label(QStringLiteral("Printer model"), _klipper, ThemeStyles::caption());
  kl->addWidget(modelLabel);
  _moonrakerChoice = modelChoice(QStringLiteral("moonrakerModelChoice"), _klipper);
  modelLabel->setBuddy(_moonrakerChoice);
  kl->addWidget(_moonrakerChoice, 0, Qt::AlignLeft);
  auto* help = label(QStringLiteral("Klipper printers don't report their model \u2014 pick the one printed on the "
                                    "machine. It sets the G-code Bridge sends."),
                     _klipper, ThemeStyles::fine());
  help->setMaximumHeight(help->fontMetrics().lineSpacing() * 2 + 4);
  kl->addWidget(help);
  _klipperField = std::make_unique<CredentialField>(m, _klipper);
  kl->addWidget(_klipperField->root);
  QLabel* note = nullptr;
  kl->addWidget(iconLine(IconKind::info, ThemeColors::grey, &note, _klipper));
  note->setStyleSheet(ThemeStyles::caption());
  note->setText(QStringLiteral("Registering connects to Klipper over Moonraker and reads the printer's board "
                               "serial to register it under."));
  kl->addStretch(1);
  connect(_moonrakerChoice, &QComboBox::activated, m,
          [this, m](int index) { m->pickMoonrakerMake(_moonrakerChoice->itemText(index)); });
  return _klipper;
}

void ConfirmStep::refresh(const AddPrinterWizardModel& m) {
  using Content = AddPrinterWizardModel::ConfirmContent;
  const bool busy = m.formBusy();
  _klipperField->refresh(m);
  for (Recap* recap : {_modelRecap.get(), _elegooRecap.get(), _klipperRecap.get()}) recap->refresh(m);
  const Content content = m.confirmContent();
  _stack->show(content == Content::noSelection    ? _none
               : content == Content::klipper      ? _klipper
               : content == Content::elegooResult ? _elegoo
                                                  : _model);
  fillChoice(_modelChoice, m.modelOptions(), m.currentModelChoice(), !busy);
  const Model::ModelNote note = m.modelNote();
  _modelNote->setVisible(note.kind != Model::ModelNote::Kind::none);
  const bool overriding = note.kind == Model::ModelNote::Kind::overriding;
  const QColor noteColour = overriding ? ThemeColors::error : ThemeColors::grey;
  _modelNoteIcon->setPixmap(iconPixmap(overriding ? IconKind::warning : IconKind::info, noteColour, 16));
  _modelNoteText->setText(note.text);
  _modelNoteText->setStyleSheet(ThemeStyles::text({.size = 12, .colour = noteColour}));
  const QList<Model::ResultRow> rows = m.elegooResultRows();
  for (int i = 0; i < _resultValues.size(); ++i) {
    _resultValues[i]->setText(i < rows.size() ? rows[i].value : QString());
  }
  _elegooNote->setText(m.elegooResultNote());
  fillChoice(_moonrakerChoice, m.moonrakerMakeOptions(), m.selectedMoonrakerMake(), !busy);
}

}  // namespace wizard_ui
