#include "ui/wizard/find_step.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async.h"
#include "printers/discovered_device_display.h"
#include "ui/wizard/wizard_widgets.h"

namespace wizard_ui {

namespace {

constexpr int deviceListHeight = 432;

}  // namespace

FindStep::FindStep(AddPrinterWizardModel* model, std::function<void()> selectionMade)
    : _model(model), _selectionMade(std::move(selectionMade)) {
  setObjectName(QStringLiteral("findPage"));
  _layout = column(this, 10);
  _help = std::make_unique<HelpSection>(this);
  _layout->addWidget(_help->root);
  _layout->addWidget(small(QStringLiteral("Find your printer one of two ways:"), this));
  _buildScan();
  _buildAddress();
  _message = small(QString(), this, QStringLiteral("wizardMessage"));
  _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _layout->addWidget(_message);
  _emptyList = small(QString(), this, QStringLiteral("emptyList"));
  _layout->addWidget(_emptyList);
  _selectPrompt = small(QStringLiteral("Select your printer:"), this);
  _layout->addWidget(_selectPrompt);
  _listHost = new QWidget(this);
  _listHostLayout = column(_listHost, 0);
  _layout->addWidget(_listHost);
  _layout->addStretch(1);

  Model* m = model;
  connect(_scan, &QPushButton::clicked, m, [m] { runDetached(m->scan()); });
  connect(_cancelScan, &QPushButton::clicked, m, [m] { m->cancelScan(); });
  connect(_ip, &QLineEdit::textEdited, m, [m](const QString& t) { m->setIp(t); });
  connect(_ip, &QLineEdit::returnPressed, m, [m] { runDetached(m->checkIp()); });
  connect(_checkIp, &QPushButton::clicked, m, [m] { runDetached(m->checkIp()); });
}

FindStep::~FindStep() = default;

void FindStep::_buildScan() {
  _layout->addWidget(heading(QStringLiteral("Option 1 \u2014 Scan your network"), this));
  auto* scanRow = new QHBoxLayout;
  scanRow->setSpacing(12);
  _scan = button(QStringLiteral("Scan Network"), ButtonVariant::filled, QStringLiteral("scanButton"), this);
  scanRow->addWidget(_scan);
  scanRow->addWidget(small(QStringLiteral("Finds every printer on your LAN automatically."), this), 1);
  _layout->addLayout(scanRow);
  _scanBox = new QWidget(this);
  auto* sl = column(_scanBox, 4);
  _scanBar = new QProgressBar(_scanBox);
  _scanBar->setObjectName(QStringLiteral("scanProgress"));
  _scanBar->setAccessibleName(QStringLiteral("Scan progress"));
  _scanBar->setTextVisible(false);
  _scanBar->setFixedHeight(4);
  sl->addWidget(_scanBar);
  auto* row = new QHBoxLayout;
  _scanStatus = small(QString(), _scanBox, QStringLiteral("scanStatus"));
  _cancelScan = button(QStringLiteral("Cancel scan"), ButtonVariant::text, QStringLiteral("cancelScan"), _scanBox);
  row->addWidget(_scanStatus, 1);
  row->addWidget(_cancelScan);
  sl->addLayout(row);
  _layout->addWidget(_scanBox);
}

void FindStep::_buildAddress() {
  auto* divider = new QHBoxLayout;
  auto line = [this] {
    auto* f = new QFrame(this);
    f->setFrameShape(QFrame::HLine);
    f->setStyleSheet(QStringLiteral("color: %1;").arg(ThemeStyles::css(ThemeColors::divider)));
    return f;
  };
  divider->addWidget(line(), 1);
  divider->addWidget(label(QStringLiteral("OR"), this, ThemeStyles::text({.size = 11, .weight = 700, .colour = ThemeColors::grey})));
  divider->addWidget(line(), 1);
  _layout->addLayout(divider);
  _layout->addWidget(heading(QStringLiteral("Option 2 \u2014 Enter the printer's IP"), this));
  auto* ipRow = new QHBoxLayout;
  ipRow->setSpacing(8);
  _ip = new QLineEdit(this);
  _ip->setObjectName(QStringLiteral("ipField"));
  _ip->setAccessibleName(QStringLiteral("Printer IP address"));
  _ip->setPlaceholderText(QStringLiteral("e.g. 192.168.1.50"));
  _ip->setInputMethodHints(Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
  _checkIp = button(QStringLiteral("Check IP"), ButtonVariant::outlined, QStringLiteral("checkIpButton"), this);
  ipRow->addWidget(_ip, 1);
  ipRow->addWidget(_checkIp);
  _layout->addLayout(ipRow);
  _checkingBox = new QWidget(this);
  auto* cl = column(_checkingBox, 4);
  auto* bar = new QProgressBar(_checkingBox);
  bar->setObjectName(QStringLiteral("checkingProgress"));
  bar->setAccessibleName(QStringLiteral("Checking the address"));
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  cl->addWidget(bar);
  _checkingText = small(QString(), _checkingBox, QStringLiteral("checkingText"));
  cl->addWidget(_checkingText);
  _layout->addWidget(_checkingBox);
}

void FindStep::refresh(const AddPrinterWizardModel& m) {
  const bool busy = m.formBusy();
  _help->refresh(m);
  setText(_scan, m.scanButtonText());
  _scan->setEnabled(m.scanEnabled());
  _scanBox->setVisible(m.showScanProgress());
  if (m.scanDeterminate()) {
    _scanBar->setRange(0, 1000);
    _scanBar->setValue(static_cast<int>(std::clamp(m.scanProgress(), 0.0, 1.0) * 1000));
  } else {
    _scanBar->setRange(0, 0);
  }
  _scanStatus->setText(m.scanStatusText());
  _cancelScan->setEnabled(true);
  if (_ip->text() != m.ip()) _ip->setText(m.ip());
  _ip->setEnabled(!busy);
  setText(_checkIp, m.checkIpButtonText());
  _checkIp->setEnabled(!busy);
  _checkingBox->setVisible(m.checkingIp());
  _checkingText->setText(m.checkingText());
  const bool showMessage = !m.checkingIp() && m.message().has_value();
  _message->setVisible(showMessage);
  _message->setText(m.message().value_or(QString()));
  _message->setStyleSheet(ThemeStyles::text({.size = 12, .colour = m.messageColor()}));
  const QString empty = m.emptyListText();
  _emptyList->setVisible(!empty.isEmpty());
  _emptyList->setText(empty);
  _refreshList(m);
}

void FindStep::_refreshList(const AddPrinterWizardModel& m) {
  const QList<DiscoveredDevice> devices = m.availableDevices();
  QStringList keys;
  for (const DiscoveredDevice& d : devices) keys << d.deviceKey();
  _selectPrompt->setVisible(!devices.isEmpty());
  const bool scrolls = m.deviceListScrolls();
  if (keys != _rowKeys || scrolls != _rowsScroll || !_listWidget) {
    if (_listWidget) {
      _listHostLayout->removeWidget(_listWidget);
      _listWidget->deleteLater();
    }
    _rows.clear();
    auto* list = new QWidget;
    auto* ll = column(list, 2);
    for (const DiscoveredDevice& d : devices) {
      DeviceRow row;
      row.key = d.deviceKey();
      row.root = new QWidget(list);
      row.root->setObjectName(QStringLiteral("deviceRow_") + row.key);
      auto* rl = column(row.root, 0);
      rl->setContentsMargins(4, 4, 4, 4);
      row.radio = new QRadioButton(row.root);
      row.radio->setObjectName(QStringLiteral("deviceRadio"));
      row.radio->setStyleSheet(ThemeStyles::text({.weight = 600}));
      row.subtitle = label(QString(), row.root, ThemeStyles::caption());
      row.subtitle->setContentsMargins(22, 0, 0, 0);
      rl->addWidget(row.radio);
      rl->addWidget(row.subtitle);
      ll->addWidget(row.root);
      const QString key = row.key;
      connect(row.radio, &QRadioButton::clicked, _model, [this, key] {
        _model->applyDeviceSelection(key);
        _selectionMade();
      });
      _rows << row;
    }
    ll->addStretch(1);
    if (scrolls) {
      auto* area = new QScrollArea;
      area->setObjectName(QStringLiteral("deviceListScroll"));
      area->setAccessibleName(QStringLiteral("Found printers"));
      area->setWidgetResizable(true);
      area->setFrameShape(QFrame::NoFrame);
      area->setFixedHeight(deviceListHeight);
      area->setWidget(list);
      // On the sheet's own colour, like the short list (a scroll area fills its content).
      area->viewport()->setAutoFillBackground(false);
      list->setAutoFillBackground(false);
      _listWidget = area;
    } else {
      _listWidget = list;
    }
    _listWidget->setParent(_listHost);
    _listHostLayout->addWidget(_listWidget);
    // Shown now, so the height below counts it.
    _listWidget->show();
    _rowKeys = keys;
    _rowsScroll = scrolls;
  }
  const bool busy = m.formBusy();
  for (int i = 0; i < _rows.size() && i < devices.size(); ++i) {
    DeviceRow& row = _rows[i];
    const QString title = Model::deviceTileTitle(devices[i]);
    const QString subtitle = discoveredListSubtitle(devices[i]);
    row.radio->setText(title);
    row.radio->setAccessibleName(title + QStringLiteral(", ") + subtitle);
    row.subtitle->setText(subtitle);
    setRadioChecked(row.radio, m.selectedKey() == row.key);
    row.radio->setEnabled(!busy);
  }
}

}  // namespace wizard_ui
