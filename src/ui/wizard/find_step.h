#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

class AddPrinterWizardModel;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace wizard_ui {

struct HelpSection;

// The find step: scan the network or check one address, then pick the printer from the
// list of what was found.
class FindStep : public QWidget {
 public:
  // `selectionMade` runs after a click on a found printer selected it.
  FindStep(AddPrinterWizardModel* model, std::function<void()> selectionMade);
  ~FindStep() override;

  void refresh(const AddPrinterWizardModel& m);
  HelpSection* help() const { return _help.get(); }

 private:
  // One found printer in the list.
  struct DeviceRow {
    QWidget* root = nullptr;
    QRadioButton* radio = nullptr;
    QLabel* subtitle = nullptr;
    QString key;
  };

  void _buildScan();
  void _buildAddress();
  void _refreshList(const AddPrinterWizardModel& m);

  AddPrinterWizardModel* _model;
  std::function<void()> _selectionMade;
  std::unique_ptr<HelpSection> _help;
  QVBoxLayout* _layout = nullptr;
  QPushButton* _scan = nullptr;
  QWidget* _scanBox = nullptr;
  QProgressBar* _scanBar = nullptr;
  QLabel* _scanStatus = nullptr;
  QPushButton* _cancelScan = nullptr;
  QLineEdit* _ip = nullptr;
  QPushButton* _checkIp = nullptr;
  QWidget* _checkingBox = nullptr;
  QLabel* _checkingText = nullptr;
  QLabel* _message = nullptr;
  QLabel* _emptyList = nullptr;
  QLabel* _selectPrompt = nullptr;
  QWidget* _listHost = nullptr;
  QVBoxLayout* _listHostLayout = nullptr;
  QWidget* _listWidget = nullptr;
  QList<DeviceRow> _rows;
  QStringList _rowKeys;
  bool _rowsScroll = false;
};

}  // namespace wizard_ui
