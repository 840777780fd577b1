#include "ui/wizard/add_printer_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "services/bridge_manager_api.h"
#include "ui/refresh_scheduler.h"
#include "ui/widgets/busy_indicator.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/widgets/notice_host.h"
#include "ui/wizard/brand_step.h"
#include "ui/wizard/confirm_step.h"
#include "ui/wizard/credential_step.h"
#include "ui/wizard/find_step.h"
#include "ui/wizard/wizard_widgets.h"

namespace {

using Model = AddPrinterWizardModel;

// Beside the column, for its scroll bar.
constexpr int scrollBarRoom = 16;
constexpr int yesResult = 1;

}  // namespace

struct AddPrinterDialog::Parts {
  QLabel* title = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* inner = nullptr;
  wizard_ui::ProgressBars* bars = nullptr;
  QLabel* counter = nullptr;
  QLabel* stepTitle = nullptr;
  wizard_ui::PageStack* stack = nullptr;
  wizard_ui::BrandStep* brandPage = nullptr;
  wizard_ui::FindStep* findPage = nullptr;
  wizard_ui::CredentialStep* credentialPage = nullptr;
  wizard_ui::ConfirmStep* confirmPage = nullptr;

  // Buttons.
  QWidget* registeringBusy = nullptr;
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
  setFixedWidth(wizard_ui::contentWidth + scrollBarRoom);
  auto* layout = wizard_ui::column(this, 12);

  p.title = wizard_ui::label(QString(), this, ThemeStyles::text({.size = 19, .weight = 600}), QStringLiteral("wizardTitle"));
  layout->addWidget(p.title);
  _buildColumn();
  layout->addWidget(p.scroll);

  p.brandPage = new wizard_ui::BrandStep(m);
  p.stack->addWidget(p.brandPage);
  p.findPage = new wizard_ui::FindStep(m, [this] { _scheduler->request(); });
  p.stack->addWidget(p.findPage);
  p.credentialPage = new wizard_ui::CredentialStep(m);
  p.stack->addWidget(p.credentialPage);
  p.confirmPage = new wizard_ui::ConfirmStep(m);
  p.stack->addWidget(p.confirmPage);

  layout->addLayout(_buildButtons());
  _installAsker();
  connect(m, &Model::notice, this, [this](const QString& text) { NoticeHost::show(this, text); });

  // Opening or closing a help section changes the height the step needs.
  QList<wizard_ui::HelpSection*> helps = p.credentialPage->helps();
  helps.prepend(p.findPage->help());
  for (wizard_ui::HelpSection* help : helps) {
    connect(help->header, &QToolButton::toggled, this, [this] { QTimer::singleShot(0, this, [this] { _fitHeight(); }); });
  }

  _scheduler = new RefreshScheduler(this, [this] { _refresh(); });
  connect(m, &Model::changed, _scheduler, [this] { _scheduler->request(); });
  _refresh();
}

void AddPrinterDialog::_buildColumn() {
  Parts& p = *_parts;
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
  p.inner->setFixedWidth(wizard_ui::contentWidth);
  auto* innerLayout = wizard_ui::column(p.inner, 0);
  p.bars = new wizard_ui::ProgressBars(p.inner);
  innerLayout->addWidget(p.bars);
  innerLayout->addSpacing(10);
  p.counter = wizard_ui::label(QString(), p.inner, ThemeStyles::overline(ThemeColors::grey), QStringLiteral("wizardCounter"));
  innerLayout->addWidget(p.counter);
  innerLayout->addSpacing(4);
  p.stepTitle =
      wizard_ui::label(QString(), p.inner, ThemeStyles::text({.size = 16, .weight = 700}), QStringLiteral("wizardStepTitle"));
  innerLayout->addWidget(p.stepTitle);
  innerLayout->addSpacing(20);
  p.stack = new wizard_ui::PageStack(p.inner);
  p.stack->setObjectName(QStringLiteral("wizardStack"));
  innerLayout->addWidget(p.stack);
  innerLayout->addStretch(1);
  p.scroll->setWidget(p.inner);
}

QHBoxLayout* AddPrinterDialog::_buildButtons() {
  Parts& p = *_parts;
  Model* m = _model;
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // Flush with the content column, not with the room kept for its scroll bar.
  buttons->setContentsMargins(0, 0, scrollBarRoom, 0);
  p.cancel = wizard_ui::button(QStringLiteral("Cancel"), ButtonVariant::text, QStringLiteral("wizardCancel"), this);
  p.back = wizard_ui::button(QStringLiteral("Back"), ButtonVariant::text, QStringLiteral("wizardBack"), this);
  p.next = wizard_ui::button(QStringLiteral("Next"), ButtonVariant::filled, QStringLiteral("wizardNext"), this);
  p.registerAnother = wizard_ui::button(QStringLiteral("Register & Add Another"), ButtonVariant::outlined,
                             QStringLiteral("wizardRegisterAnother"), this);
  p.registerPrinter =
      wizard_ui::button(QStringLiteral("Register Printer"), ButtonVariant::filled, QStringLiteral("wizardRegister"), this);
  p.registeringBusy = new QWidget(this);
  auto* rl = new QHBoxLayout(p.registeringBusy);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(8);
  rl->addWidget(new BusyIndicator(16, p.registeringBusy));
  rl->addWidget(wizard_ui::small(QStringLiteral("Registering..."), p.registeringBusy));
  p.registeringBusy->setAccessibleName(QStringLiteral("Registering"));
  buttons->addWidget(p.registeringBusy);
  buttons->addStretch(1);
  for (QPushButton* b : {p.cancel, p.back, p.next, p.registerAnother, p.registerPrinter}) buttons->addWidget(b);
  connect(p.cancel, &QPushButton::clicked, m, [m] { runDetached(m->requestClose()); });
  connect(p.back, &QPushButton::clicked, m, [m] { m->back(); });
  connect(p.next, &QPushButton::clicked, m, [m] { m->next(); });
  connect(p.registerAnother, &QPushButton::clicked, m, [m] { runDetached(m->addPrinter(true)); });
  connect(p.registerPrinter, &QPushButton::clicked, m, [m] { runDetached(m->addPrinter(false)); });
  return buttons;
}

void AddPrinterDialog::_installAsker() {
  // Questions are sheets over this one; a dismissed question answers no.
  const QPointer<AddPrinterDialog> self(this);
  _model->setAsker([self](Model::Question q) -> QCoro::Task<bool> {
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
      content->hasHeightForWidth() ? content->totalHeightForWidth(wizard_ui::contentWidth) : content->totalSizeHint().height();
  // Never squeezed below what its texts need: it scrolls instead.
  p.inner->setMinimumHeight(wanted);
  p.scroll->setFixedHeight(std::max(80, std::min(wanted + 12, room)));
}

void AddPrinterDialog::_refresh() {
  Parts& p = *_parts;
  const Model& m = *_model;
  const Model::Step step = m.currentStep();

  p.title->setText(m.dialogTitle());
  setAccessibleName(m.dialogTitle());
  p.bars->set(static_cast<int>(m.steps().size()), m.stepIndex(), m.activeBrandColor());
  p.counter->setText(m.stepCounterText());
  p.stepTitle->setText(m.currentStepTitle());

  QWidget* page = step == Model::Step::brand        ? static_cast<QWidget*>(p.brandPage)
                  : step == Model::Step::find       ? static_cast<QWidget*>(p.findPage)
                  : step == Model::Step::credential ? static_cast<QWidget*>(p.credentialPage)
                                                    : static_cast<QWidget*>(p.confirmPage);
  p.stack->show(page);
  p.findPage->refresh(m);
  p.credentialPage->refresh(m);
  p.confirmPage->refresh(m);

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
  wizard_ui::setText(p.registerAnother, m.registerAnotherText());
  wizard_ui::setText(p.registerPrinter, m.registerPrinterText());

  _fitHeight();
  // Once more after the layouts settled (rows shown, pages swapped).
  QTimer::singleShot(0, this, [this] { _fitHeight(); });
}
