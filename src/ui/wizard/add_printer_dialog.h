#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include "ui/wizard/add_printer_wizard_model.h"

class BridgeManagerApi;
class ModalSheet;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class RefreshScheduler;

// The add-printer wizard as a sheet over the window: a title, a scrolling column with
// the progress line and the current step, and the button row. Everything it shows
// comes from its AddPrinterWizardModel; the widgets only bind to it.
//
// Object names for tests: wizardTitle, wizardCounter, wizardStepTitle; the pages
// brandPage, findPage, credentialPage, confirmPage (only the current one is visible), wizardCancel, wizardBack,
// wizardNext, wizardRegisterAnother, wizardRegister; on the steps brand_<brand>,
// scanButton, cancelScan, scanProgress, ipField, checkIpButton, wizardMessage,
// deviceRow_<key>, credentialField / credentialToggle (one per step that shows them,
// find them under the visible page), serialField, lookupSerialButton, prusaUsernameField,
// useSavedButton, modelChoice, moonrakerModelChoice.
class AddPrinterDialog : public QWidget {
  Q_OBJECT
 public:
  AddPrinterDialog(BridgeManagerApi& manager, QWidget* parent = nullptr);

  AddPrinterWizardModel* model() const { return _model; }

  // Opens the wizard over the window that holds `anchor`. Escape, a click outside and
  // Cancel ask the model, which closes at once or asks to discard first.
  static ModalSheet* open(QWidget* anchor, BridgeManagerApi& manager);

 protected:
  bool event(QEvent* event) override;

 private:
  struct Parts;

  void _buildColumn();
  QHBoxLayout* _buildButtons();
  void _installAsker();
  void _refresh();
  void _fitHeight();

  AddPrinterWizardModel* _model;
  RefreshScheduler* _scheduler;
  std::shared_ptr<Parts> _parts;
};
