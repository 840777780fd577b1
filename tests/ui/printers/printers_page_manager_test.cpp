#include <QLineEdit>

#include "printer_widgets.h"
#include "printers/printer_errors.h"
#include "services/manager_network_fakes.h"
#include "ui/printers/printers_page.h"

namespace {

using namespace manager_fakes;

// A LAN link that also refuses a printer whose stored code is not the one the printer
// has now.
class CodedAdapter : public LanAdapter {
 public:
  CodedAdapter(PrinterConfigPtr config, std::shared_ptr<LanWorld> world,
               std::shared_ptr<QHash<QString, QString>> codes)
      : LanAdapter(config, world), _config(config), _world(world), _codes(codes) {}
  QCoro::Task<> connect() override {
    const bool here = _world->serialAt.value(_config->ipAddress) == _config->lanSerial;
    if (here && _codes->contains(_config->lanSerial) && _codes->value(_config->lanSerial) != _config->accessCredential) {
      throw AccessCodeRejected(QStringLiteral("MQTT login refused"));
    }
    co_await LanAdapter::connect();
  }

 private:
  PrinterConfigPtr _config;
  std::shared_ptr<LanWorld> _world;
  std::shared_ptr<QHash<QString, QString>> _codes;
};

// The real manager over a scripted network, its printers page in a shown window.
class PrintersPageOnManager : public ManagerNetworkTest {
 protected:
  std::shared_ptr<QHash<QString, QString>> codes = std::make_shared<QHash<QString, QString>>();
  std::unique_ptr<QWidget> window;
  QPointer<PrintersPage> page;

  void startWithCodes(const QList<PrinterConfig>& printers, const QSet<QString>& offline) {
    for (const PrinterConfig& p : printers) {
      if (!offline.contains(p.id)) lan->serialAt.insert(p.ipAddress, p.lanSerial);
    }
    testing_support::runTask(store.savePrinters(printers));
    BridgeManager::Seams s = seams();
    auto world = lan;
    auto known = codes;
    s.session.adapterFactory = [world, known](PrinterConfigPtr config,
                                              AdapterCallbacks) -> std::shared_ptr<PrinterAdapter> {
      return std::make_shared<CodedAdapter>(config, world, known);
    };
    manager = std::make_unique<BridgeManager>(store, s);
    testing_support::runTask(manager->initialize());
  }

  void showPage() {
    AppTheme::apply(*qApp);
    window = std::make_unique<QWidget>();
    window->resize(1100, 720);
    auto* layout = new QVBoxLayout(window.get());
    page = new PrintersPage(*manager, [] {}, [] {}, window.get());
    layout->addWidget(page);
    window->show();
    QApplication::setActiveWindow(window.get());
  }

  QAbstractButton* in(const QString& id, const char* name) const {
    QWidget* row = page && page->table() ? page->table()->rowWidget(id) : nullptr;
    return row ? row->findChild<QAbstractButton*>(name) : nullptr;
  }
  template <typename T = QAbstractButton>
  T* inSheet(const char* name) const {
    ModalSheet* top = ModalSheet::topIn(window.get());
    return top ? top->content()->findChild<T*>(name) : nullptr;
  }

  void TearDown() override {
    window.reset();
    ManagerNetworkTest::TearDown();
  }
};

}  // namespace

TEST_F(PrintersPageOnManager, ANewAccessCodeAndAnAddressTypedInTheDialogsReconnectThePrinters) {
  const PrinterConfig refused = printer(PrinterType::bambu, "01P00A000000001", "192.168.50.10");
  const PrinterConfig moved = printer(PrinterType::bambu, "01P00A000000002", "192.168.50.11");
  codes->insert(refused.lanSerial, QStringLiteral("87654321"));  // changed on the printer
  startWithCodes({refused, moved}, {moved.id});
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(refused.id).accessCodeRejected; }));
  // The bridge already looked for the moved printer and gave up.
  EXPECT_FALSE(testing_support::runTask(manager->searchForPrinter(moved.id)));
  showPage();
  ASSERT_TRUE(waitUntil([&] { return in(refused.id, "accessCodeChip") && in(moved.id, "findPrinterChip"); }));

  // A wrong code first: the printer's check refuses it and the dialog says why.
  click(in(refused.id, "accessCodeChip"));
  QPointer<ModalSheet> sheet = ModalSheet::topIn(window.get());
  checks->bambuReason = QStringLiteral("The printer refused the access code.");
  QTest::keyClicks(inSheet<QLineEdit>("accessCodeField"), QStringLiteral("11112222"));
  click(inSheet("accessCodeSave"));
  ASSERT_TRUE(waitUntil([&] { return inSheet<QLineEdit>("accessCodeField")->isEnabled(); }));
  EXPECT_EQ(inSheet<QLabel>("accessCodeError")->text(), "The printer refused the access code.");

  checks->bambuReason.reset();
  inSheet<QLineEdit>("accessCodeField")->clear();
  QTest::keyClicks(inSheet<QLineEdit>("accessCodeField"), QStringLiteral(" 87654321 "));
  QTest::keyClick(inSheet<QLineEdit>("accessCodeField"), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isOpen(); }));
  EXPECT_EQ(configOf(refused.id)->accessCredential, "87654321");
  // Back on the LAN (the status names the missing cloud account), without the chip.
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(refused.id).lanConnected && !in(refused.id, "accessCodeChip"); }));
  ASSERT_TRUE(waitUntil([&] { return in(refused.id, "statusCell")->text() != "Offline"; }));

  // The moved printer answers at the address typed in the find-printer dialog.
  const QString address = QStringLiteral("192.168.50.21");
  discovery->at.insert(address, device(PrinterType::bambu, moved.lanSerial, address));
  lan->serialAt.insert(address, moved.lanSerial);
  click(in(moved.id, "findPrinterChip"));
  sheet = ModalSheet::topIn(window.get());
  QTest::keyClicks(inSheet<QLineEdit>("printerAddressField"), address);
  click(inSheet("findPrinterSave"));
  ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isOpen(); }));
  EXPECT_EQ(configOf(moved.id)->ipAddress, address);
  ASSERT_TRUE(waitUntil([&] { return manager->runtimeFor(moved.id).lanConnected && !in(moved.id, "findPrinterChip"); }));
  ASSERT_TRUE(waitUntil([&] { return in(moved.id, "statusCell")->text() != "Not found"; }));
}
