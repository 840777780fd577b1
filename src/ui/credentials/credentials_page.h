#pragma once

#include <QWidget>
#include <functional>

class BridgeManagerApi;
class CredentialsPageModel;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// Where the user enters the Halcy Cloud account's e-mail and PIN. Saving stores them
// through the manager and restarts every printer's session; replacing stored
// credentials while printers are configured asks first.
class CredentialsPage : public QWidget {
  Q_OBJECT
 public:
  CredentialsPage(BridgeManagerApi& manager, std::function<void()> onAddPrinter, QWidget* parent = nullptr);

  CredentialsPageModel& model() const { return *_model; }
  QLineEdit* emailField() const { return _email; }
  QLineEdit* pinField() const { return _pin; }
  QPushButton* saveButton() const { return _save; }
  // Shown only after a save succeeded and until a field changes.
  QFrame* savedPanel() const { return _panel; }

  // Runs the save as the button does.
  void save();

 private:
  void _bind();
  void _submitFromKeyboard();
  QWidget* _buildSavedPanel();
  QLabel* _buildHelpText();

  CredentialsPageModel* _model;
  std::function<void()> _onAddPrinter;
  QLineEdit* _email = nullptr;
  QLineEdit* _pin = nullptr;
  QPushButton* _save = nullptr;
  QFrame* _panel = nullptr;
  QLabel* _panelText = nullptr;
  QPushButton* _panelAddPrinter = nullptr;
};
