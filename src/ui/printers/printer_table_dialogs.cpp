#include "ui/printers/printer_table_dialogs.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "ui/theme.h"
#include "ui/widgets/accessible_roles.h"
#include "ui/widgets/busy_indicator.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/modal_sheet.h"

namespace {

constexpr int dialogContentWidth = 420;
constexpr int pickerWidth = 440;

// The parts of one dialog: a title row, a column of content, a row of buttons.
struct Frame {
  QWidget* content = nullptr;
  QVBoxLayout* body = nullptr;
  QHBoxLayout* buttons = nullptr;
};

Frame frame(const QString& title, std::optional<IconKind> icon = std::nullopt, QColor iconColor = {},
            int width = dialogContentWidth) {
  const ThemeData theme = AppTheme::dark();
  Frame f;
  f.content = new QWidget;
  f.content->setAccessibleName(title);
  f.content->setFixedWidth(width);
  auto* layout = new QVBoxLayout(f.content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  if (icon) {
    auto* mark = new QLabel(f.content);
    mark->setObjectName(QStringLiteral("dialogIcon"));
    mark->setPixmap(iconPixmap(*icon, iconColor, 22));
    mark->setAccessibleName(title);
    titleRow->addWidget(mark, 0, Qt::AlignTop);
  }
  auto* heading = new QLabel(title, f.content);
  heading->setObjectName(QStringLiteral("dialogTitle"));
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  QFont headingFont = theme.titleMedium.font;
  headingFont.setPixelSize(19);
  heading->setFont(headingFont);
  titleRow->addWidget(heading, 1);
  layout->addLayout(titleRow);

  f.body = new QVBoxLayout;
  f.body->setSpacing(10);
  layout->addLayout(f.body);

  f.buttons = new QHBoxLayout;
  f.buttons->setSpacing(8);
  f.buttons->addStretch(1);
  layout->addSpacing(6);
  layout->addLayout(f.buttons);
  return f;
}

QLabel* text(const QString& value, QWidget* parent, const QString& style = ThemeStyles::text({.colour = ThemeColors::secondaryText}),
             const QString& objectName = {}) {
  auto* label = new QLabel(value, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(style);
  if (!objectName.isEmpty()) label->setObjectName(objectName);
  return label;
}

// Numbered lines ("1. …") with a hanging indent: a wrapped step continues under its
// own text, not under its number.
QLabel* numberedSteps(const QString& steps, QWidget* parent, const QString& objectName) {
  QString rows;
  for (const QString& line : steps.split(QLatin1Char('\n'))) {
    const qsizetype dot = line.indexOf(QStringLiteral(". "));
    const QString number = dot > 0 ? line.left(dot + 1) : QString();
    const QString step = dot > 0 ? line.mid(dot + 2) : line;
    rows += QStringLiteral("<tr><td style=\"padding: 0 6px 4px 0;\">%1</td><td style=\"padding-bottom: 4px;\">%2</td></tr>")
                .arg(number.toHtmlEscaped(), step.toHtmlEscaped());
  }
  auto* label = new QLabel(QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\">%1</table>").arg(rows), parent);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  label->setStyleSheet(ThemeStyles::text({.colour = ThemeColors::onSurface}));
  label->setObjectName(objectName);
  label->setAccessibleName(steps);
  return label;
}

QLabel* nameLine(const QString& value, QWidget* parent) {
  return text(value, parent, ThemeStyles::text({.weight = 600, .colour = ThemeColors::grey}), QStringLiteral("dialogNameLine"));
}

enum class Look { text, filled, danger };

QPushButton* button(Frame& f, const QString& label, const QString& objectName, Look look = Look::text) {
  auto* b = new QPushButton(label, f.content);
  b->setObjectName(objectName);
  setButtonVariant(b, look == Look::text ? ButtonVariant::text : ButtonVariant::filled);
  if (look == Look::danger) {
    b->setStyleSheet(ThemeStyles::dangerButton());
  }
  b->setAutoDefault(true);
  f.buttons->addWidget(b);
  return b;
}

// The error under a field: red, wrapped, never more than four lines.
QLabel* errorLabel(QWidget* parent, const QString& objectName) {
  QLabel* label = text(QString(), parent, ThemeStyles::text({.size = 12, .colour = ThemeColors::red}), objectName);
  label->setMaximumHeight(label->fontMetrics().lineSpacing() * 4 + 2);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->hide();
  return label;
}

void showError(QLabel* label, const std::optional<QString>& error) {
  label->setText(error.value_or(QString()));
  label->setVisible(error.has_value());
}

// A small indicator with its text, shown while an action runs.
QWidget* busyRow(QWidget* parent, const QString& objectName, QLabel** labelOut) {
  auto* row = new QWidget(parent);
  row->setObjectName(objectName);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new BusyIndicator(16, row));
  auto* label = text(QString(), row, ThemeStyles::secondary(13),
                     objectName + QStringLiteral("Label"));
  layout->addWidget(label, 1);
  row->hide();
  *labelOut = label;
  return row;
}

QLabel* fieldCaption(const QString& value, QWidget* parent) {
  return text(value, parent, ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}));
}

}  // namespace

namespace printer_dialogs {

ModalSheet* openAccessCode(QWidget* anchor, const PrinterConfig& printer, AccessCodeDialogModel::Save save) {
  auto* model = new AccessCodeDialogModel(printer, std::move(save));
  Frame f = frame(model->title(), IconKind::keyOff, ThemeColors::red);
  model->setParent(f.content);
  f.body->addWidget(nameLine(model->nameLine(), f.content));
  f.body->addWidget(text(model->explanation(), f.content, ThemeStyles::text({.colour = ThemeColors::secondaryText}),
                         QStringLiteral("accessCodeExplanation")));

  QLabel* label = fieldCaption(model->fieldLabel(), f.content);
  label->setObjectName(QStringLiteral("accessCodeLabel"));
  auto* field = new QLineEdit(f.content);
  field->setObjectName(QStringLiteral("accessCodeField"));
  field->setAccessibleName(model->fieldLabel());
  // A secret: masked until the user asks to see it.
  field->setEchoMode(QLineEdit::Password);
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                             Qt::ImhNoAutoUppercase);
  label->setBuddy(field);
  auto* reveal = new QToolButton(f.content);
  reveal->setObjectName(QStringLiteral("accessCodeVisibility"));
  reveal->setCheckable(true);
  accessible_roles::markPushButton(reveal);
  reveal->setAutoRaise(true);
  reveal->setIconSize(QSize(18, 18));
  auto showReveal = [reveal, field, model] {
    const bool shown = reveal->isChecked();
    field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    reveal->setIcon(lineIcon(shown ? IconKind::eyeOff : IconKind::eye, ThemeColors::grey, 18));
    const QString what = model->fieldLabel() == QStringLiteral("API key") ? QStringLiteral("API key")
                                                                          : QStringLiteral("access code");
    reveal->setAccessibleName((shown ? QStringLiteral("Hide ") : QStringLiteral("Show ")) + what);
    reveal->setToolTip(reveal->accessibleName());
  };
  showReveal();
  QObject::connect(reveal, &QToolButton::toggled, f.content, showReveal);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(4);
  fieldRow->addWidget(field, 1);
  fieldRow->addWidget(reveal);
  QLabel* error = errorLabel(f.content, QStringLiteral("accessCodeError"));
  QLabel* busyText = nullptr;
  QWidget* busy = busyRow(f.content, QStringLiteral("accessCodeBusy"), &busyText);
  busyText->setText(AccessCodeDialogModel::busyText);
  f.body->addWidget(label);
  f.body->addLayout(fieldRow);
  f.body->addWidget(error);
  f.body->addWidget(busy);

  QPushButton* cancel = button(f, QStringLiteral("Cancel"), QStringLiteral("accessCodeCancel"));
  QPushButton* saveButton = button(f, QStringLiteral("Save"), QStringLiteral("accessCodeSave"), Look::filled);

  auto* sheet = new ModalSheet(anchor, f.content, false);
  const QPointer<ModalSheet> guard(sheet);
  auto submit = [model, field] {
    if (model->idle()) runDetached(model->save(field->text()));
  };
  QObject::connect(saveButton, &QPushButton::clicked, model, submit);
  QObject::connect(field, &QLineEdit::returnPressed, model, submit);
  QObject::connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->dismiss(); });
  // Escape cancels too, but not while the printer is being asked.
  sheet->setDismissHandler([guard, model] {
    if (guard && model->idle()) guard->dismiss();
  });
  QObject::connect(model, &AccessCodeDialogModel::changed, model, [=] {
    const bool idle = model->idle();
    field->setEnabled(idle);
    reveal->setEnabled(idle);
    cancel->setEnabled(idle);
    saveButton->setEnabled(idle);
    busy->setVisible(!idle);
    showError(error, model->error());
    if (idle && guard && guard->isOpen()) field->setFocus(Qt::OtherFocusReason);
  });
  QObject::connect(model, &AccessCodeDialogModel::succeeded, sheet, [sheet] { sheet->done(confirmed); });
  field->setFocus(Qt::OtherFocusReason);
  return sheet;
}

ModalSheet* openFindPrinter(QWidget* anchor, const PrinterConfig& printer, FindPrinterDialogModel::SetAddress setAddress,
                            FindPrinterDialogModel::Search search) {
  auto* model = new FindPrinterDialogModel(printer, std::move(setAddress), std::move(search));
  Frame f = frame(FindPrinterDialogModel::title, IconKind::wifiSearch, ThemeColors::amber);
  model->setParent(f.content);
  f.body->addWidget(nameLine(model->nameLine(), f.content));
  f.body->addWidget(text(FindPrinterDialogModel::intro, f.content));
  f.body->addWidget(text(FindPrinterDialogModel::prompt, f.content));
  QLabel* label = fieldCaption(FindPrinterDialogModel::fieldLabel, f.content);
  auto* field = new QLineEdit(f.content);
  field->setObjectName(QStringLiteral("printerAddressField"));
  field->setAccessibleName(FindPrinterDialogModel::fieldLabel);
  field->setPlaceholderText(FindPrinterDialogModel::fieldHint);
  field->setInputMethodHints(Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
  label->setBuddy(field);
  QLabel* error = errorLabel(f.content, QStringLiteral("findPrinterError"));
  QLabel* busyText = nullptr;
  QWidget* busy = busyRow(f.content, QStringLiteral("findPrinterBusy"), &busyText);
  f.body->addWidget(label);
  f.body->addWidget(field);
  f.body->addWidget(error);
  f.body->addWidget(busy);
  f.body->addWidget(text(FindPrinterDialogModel::tip, f.content, ThemeStyles::caption(),
                         QStringLiteral("findPrinterTip")));

  QPushButton* close = button(f, QStringLiteral("Close"), QStringLiteral("findPrinterClose"));
  QPushButton* again = button(f, QStringLiteral("Search again"), QStringLiteral("findPrinterSearch"));
  QPushButton* save = button(f, QStringLiteral("Save address"), QStringLiteral("findPrinterSave"), Look::filled);

  auto* sheet = new ModalSheet(anchor, f.content, true);
  auto saveAddress = [model, field] {
    if (!model->busy()) runDetached(model->saveAddress(field->text()));
  };
  QObject::connect(save, &QPushButton::clicked, model, saveAddress);
  QObject::connect(field, &QLineEdit::returnPressed, model, saveAddress);
  QObject::connect(again, &QPushButton::clicked, model, [model] {
    if (!model->busy()) runDetached(model->searchAgain());
  });
  QObject::connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->dismiss(); });
  QObject::connect(model, &FindPrinterDialogModel::changed, model, [=] {
    const bool idle = !model->busy();
    field->setEnabled(idle);
    close->setEnabled(idle);
    again->setEnabled(idle);
    save->setEnabled(idle);
    busy->setVisible(!idle);
    busyText->setText(model->busyLabel().value_or(QString()));
    showError(error, model->error());
  });
  QObject::connect(model, &FindPrinterDialogModel::succeeded, sheet, [sheet] { sheet->done(confirmed); });
  // The address field waits to be chosen; the keyboard starts on the buttons.
  close->setFocus(Qt::OtherFocusReason);
  return sheet;
}

ModalSheet* openModelPicker(QWidget* anchor, const PrinterConfig& printer, std::function<void(QString)> onSave) {
  const ModelPickerModel picker = ModelPickerModel::forPrinter(printer);
  Frame f = frame(ModelPickerModel::title, std::nullopt, {}, pickerWidth);
  QLabel* label = fieldCaption(ModelPickerModel::fieldLabel, f.content);
  auto* combo = new QComboBox(f.content);
  combo->setObjectName(QStringLiteral("modelPickerField"));
  combo->setAccessibleName(ModelPickerModel::fieldLabel);
  combo->addItems(picker.names);
  combo->setCurrentIndex(picker.initialIndex);
  combo->setFixedWidth(pickerWidth);
  label->setBuddy(combo);
  QLabel* note = text(ModelPickerModel::note, f.content, ThemeStyles::caption(),
                      QStringLiteral("modelPickerNote"));
  note->setMaximumHeight(note->fontMetrics().lineSpacing() * 2 + 2);
  f.body->addWidget(label);
  f.body->addWidget(combo);
  f.body->addWidget(note);
  QPushButton* cancel = button(f, QStringLiteral("Cancel"), QStringLiteral("modelPickerCancel"));
  QPushButton* save = button(f, QStringLiteral("Save"), QStringLiteral("modelPickerSave"), Look::filled);
  auto* sheet = new ModalSheet(anchor, f.content, true);
  QObject::connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->dismiss(); });
  QObject::connect(save, &QPushButton::clicked, sheet, [sheet, combo, onSave = std::move(onSave)] {
    const QString chosen = combo->currentText();
    sheet->done(confirmed);
    if (onSave) onSave(chosen);
  });
  combo->setFocus(Qt::OtherFocusReason);
  return sheet;
}

namespace {

ModalSheet* confirmation(QWidget* anchor, Frame& f, QPushButton* cancel, QPushButton* yes,
                         std::function<void()> onYes) {
  auto* sheet = new ModalSheet(anchor, f.content, true);
  QObject::connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->dismiss(); });
  QObject::connect(yes, &QPushButton::clicked, sheet, [sheet, onYes = std::move(onYes)] {
    sheet->done(confirmed);
    if (onYes) onYes();
  });
  return sheet;
}

}  // namespace

ModalSheet* openUnbind(QWidget* anchor, std::function<void()> onYes) {
  Frame f = frame(UnbindDialogTexts::title);
  f.body->addWidget(text(UnbindDialogTexts::first, f.content));
  f.body->addWidget(text(UnbindDialogTexts::second, f.content));
  QPushButton* cancel = button(f, QStringLiteral("Cancel"), QStringLiteral("unbindCancel"));
  QPushButton* yes = button(f, UnbindDialogTexts::confirm, QStringLiteral("unbindConfirm"), Look::danger);
  return confirmation(anchor, f, cancel, yes, std::move(onYes));
}

ModalSheet* openReregister(QWidget* anchor, const PrinterConfig& printer, std::function<void()> onYes) {
  Frame f = frame(ReregisterDialogTexts::title, IconKind::syncProblem, ThemeColors::red);
  f.body->addWidget(nameLine(dialogNameLine(printer), f.content));
  f.body->addWidget(text(ReregisterDialogTexts::first, f.content));
  f.body->addWidget(text(ReregisterDialogTexts::second, f.content));
  QPushButton* cancel = button(f, QStringLiteral("Cancel"), QStringLiteral("reregisterCancel"));
  QPushButton* yes = button(f, ReregisterDialogTexts::confirm, QStringLiteral("reregisterConfirm"), Look::filled);
  return confirmation(anchor, f, cancel, yes, std::move(onYes));
}

ModalSheet* openCameraIssue(QWidget* anchor, const PrinterConfig& printer, const CameraHealth& health,
                            std::function<void()> onCopyIp) {
  const CameraIssueDialogModel model = CameraIssueDialogModel::from(printer, health);
  Frame f = frame(model.title, IconKind::cameraOff, model.iconColor);
  f.body->addWidget(nameLine(model.nameLine, f.content));
  QLabel* ip = text(model.ipLine, f.content, ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}),
                    QStringLiteral("cameraIpText"));
  ip->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  ip->setAccessibleName(model.ipLine);
  f.body->addWidget(ip);
  if (model.detail) f.body->addWidget(text(*model.detail, f.content, ThemeStyles::text({.colour = ThemeColors::secondaryText}),
                                           QStringLiteral("cameraDetail")));
  if (model.hint) {
    f.body->addWidget(text(*model.hint, f.content, ThemeStyles::text({.weight = 600, .colour = ThemeColors::accent}),
                           QStringLiteral("cameraHint")));
  }
  QPushButton* copy = button(f, QStringLiteral("Copy IP"), QStringLiteral("cameraCopyIp"));
  QPushButton* ok = button(f, QStringLiteral("OK"), QStringLiteral("cameraOk"), Look::filled);
  auto* sheet = new ModalSheet(anchor, f.content, true);
  QObject::connect(copy, &QPushButton::clicked, sheet, [onCopyIp = std::move(onCopyIp)] {
    if (onCopyIp) onCopyIp();
  });
  QObject::connect(ok, &QPushButton::clicked, sheet, [sheet] { sheet->dismiss(); });
  ok->setFocus(Qt::OtherFocusReason);
  return sheet;
}

ModalSheet* openDevModeHelp(QWidget* anchor, const PrinterConfig& printer) {
  Frame f = frame(DevModeHelpTexts::title, IconKind::developerMode, ThemeColors::amber);
  f.body->addWidget(nameLine(dialogNameLine(printer), f.content));
  f.body->addWidget(text(DevModeHelpTexts::intro, f.content));
  f.body->addWidget(numberedSteps(DevModeHelpTexts::steps, f.content, QStringLiteral("devModeSteps")));
  f.body->addWidget(text(DevModeHelpTexts::footer, f.content, ThemeStyles::text({.size = 13, .colour = ThemeColors::grey}),
                         QStringLiteral("devModeFooter")));
  QPushButton* ok = button(f, QStringLiteral("OK"), QStringLiteral("devModeOk"), Look::filled);
  auto* sheet = new ModalSheet(anchor, f.content, true);
  QObject::connect(ok, &QPushButton::clicked, sheet, [sheet] { sheet->dismiss(); });
  ok->setFocus(Qt::OtherFocusReason);
  return sheet;
}

}  // namespace printer_dialogs
