#pragma once

#include <QList>
#include <QWidget>
#include <memory>

class AddPrinterWizardModel;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wizard_ui {

class PageStack;
struct CredentialField;
struct HelpSection;
struct Recap;
struct SavedBanner;

// The credential step in the form the brand needs: Bambu's access code and serial, the
// Centauri Carbon 2's access code, or PrusaLink's password and user name.
class CredentialStep : public QWidget {
 public:
  explicit CredentialStep(AddPrinterWizardModel* model);
  ~CredentialStep() override;

  void refresh(const AddPrinterWizardModel& m);
  QList<HelpSection*> helps() const;

 private:
  QWidget* _buildBambu(AddPrinterWizardModel* m);
  QWidget* _buildSerialEntry(QWidget* parent);
  QWidget* _buildCc2(AddPrinterWizardModel* m);
  QWidget* _buildPrusa(AddPrinterWizardModel* m);

  PageStack* _stack = nullptr;
  QWidget* _bambu = nullptr;
  QWidget* _cc2 = nullptr;
  QWidget* _prusa = nullptr;
  std::unique_ptr<Recap> _bambuRecap, _cc2Recap;
  std::unique_ptr<CredentialField> _bambuField, _cc2Field, _prusaField;
  std::unique_ptr<SavedBanner> _bambuSaved, _cc2Saved, _prusaSaved;
  std::unique_ptr<HelpSection> _cc2Help, _prusaHelp;
  QWidget* _serialRead = nullptr;
  QLabel* _serialReadText = nullptr;
  QWidget* _serialEntry = nullptr;
  QPushButton* _lookup = nullptr;
  QWidget* _lookupBusy = nullptr;
  QLineEdit* _serial = nullptr;
  QLabel* _serialInvalid = nullptr;
  QLineEdit* _prusaUser = nullptr;
};

}  // namespace wizard_ui
