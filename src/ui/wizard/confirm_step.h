#pragma once

#include <QList>
#include <QWidget>
#include <memory>

class AddPrinterWizardModel;
class QComboBox;
class QLabel;

namespace wizard_ui {

class PageStack;
struct CredentialField;
struct Recap;

// The last step in the form the selected printer needs: a model to confirm (Bambu,
// Prusa), what an Elegoo printer reported, or a Klipper printer's model and optional
// API key.
class ConfirmStep : public QWidget {
 public:
  explicit ConfirmStep(AddPrinterWizardModel* model);
  ~ConfirmStep() override;

  void refresh(const AddPrinterWizardModel& m);

 private:
  QWidget* _buildModel(AddPrinterWizardModel* m);
  QWidget* _buildElegoo();
  QWidget* _buildKlipper(AddPrinterWizardModel* m);

  PageStack* _stack = nullptr;
  QWidget* _none = nullptr;
  QWidget* _model = nullptr;
  QWidget* _elegoo = nullptr;
  QWidget* _klipper = nullptr;
  std::unique_ptr<Recap> _modelRecap, _elegooRecap, _klipperRecap;
  std::unique_ptr<CredentialField> _klipperField;
  QComboBox* _modelChoice = nullptr;
  QWidget* _modelNote = nullptr;
  QLabel* _modelNoteIcon = nullptr;
  QLabel* _modelNoteText = nullptr;
  QList<QLabel*> _resultValues;
  QLabel* _elegooNote = nullptr;
  QComboBox* _moonrakerChoice = nullptr;
};

}  // namespace wizard_ui
