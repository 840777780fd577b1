#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/async.h"
#include "support/fake_manager.h"
#include "support/gallery.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/theme.h"
#include "ui/wizard/add_printer_dialog.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/wizard/wizard_fixture.h"

namespace {

// The same found printers the wizard's model tests use.
const DiscoveredDevice x1c = found::x1c();
const DiscoveredDevice p1s = found::p1s();
const DiscoveredDevice bambuBare = found::bambuBare();
const DiscoveredDevice mk4 = found::mk4();
const DiscoveredDevice cc1 = found::cc1();
const DiscoveredDevice cc2 = found::cc2();
const DiscoveredDevice neptune = found::neptune();
const DiscoveredDevice qidi = found::qidi();
const DiscoveredDevice snapmaker = found::snapmaker();

// The shell with the wizard open over it, on a fake manager.
struct WizardWindow {
  FakeBridgeManager manager;
  QWidget window;
  AppShell* shell = nullptr;
  std::optional<SavedLanCredential> saved;

  WizardWindow() {
    AppTheme::apply(*qApp);
    manager.storedCredentials = {QStringLiteral("maker@example.org"), QStringLiteral("482913")};
    manager.isCloudConnected = true;
    manager.onCall = [this](FakeCall& call) {
      if (call.operation == QStringLiteral("savedLanCredentialFor")) call.complete(std::any(saved));
    };
    window.resize(1100, 820);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(AppContext{&manager, nullptr, nullptr}, ShellPages::standard(), &window);
    layout->addWidget(shell);
    window.show();
    QApplication::setActiveWindow(&window);
  }
  ~WizardWindow() {
    for (ModalSheet* sheet : ModalSheet::openIn(&window)) sheet->done(ModalSheet::dismissed);
    QCoreApplication::processEvents();
  }

  AddPrinterDialog* open() {
    shell->openAddPrinter();
    QCoreApplication::processEvents();
    return dialog();
  }
  AddPrinterDialog* dialog() const {
    for (ModalSheet* sheet : ModalSheet::openIn(&window)) {
      if (auto* d = qobject_cast<AddPrinterDialog*>(sheet->content())) return d;
    }
    return nullptr;
  }
  AddPrinterWizardModel& model() const { return *dialog()->model(); }
  void list(QList<DiscoveredDevice> devices) {
    manager.discoveredDevices = std::move(devices);
    manager.notify();
  }
  void settle() { spin(std::chrono::milliseconds(20)); }
  void shoot(const QString& name) {
    settle();
    EXPECT_FALSE(gallery::shoot(window, QStringLiteral("wizard-") + name).isNull()) << name.toStdString();
    // Every state sits in a sheet of its own height: no hole below the step, nothing
    // cut off unless the column scrolls.
    if (AddPrinterDialog* d = dialog()) {
      const int room = roomBelowStep(d);
      const QScrollBar* bar = d->findChild<QScrollArea*>("wizardScroll")->verticalScrollBar();
      EXPECT_LE(room, 40) << name.toStdString();
      if (bar->maximum() == 0) { EXPECT_GE(room, 0) << name.toStdString(); }
    }
  }
  void closeTop() {
    if (ModalSheet* top = ModalSheet::topIn(&window)) top->done(ModalSheet::dismissed);
    settle();
  }
};

}  // namespace

TEST(Gallery, WizardBrandAndFind) {
  WizardWindow w;
  ASSERT_NE(w.open(), nullptr);
  w.shoot("brand");

  // Bambu: empty find step, then a running scan, then its list.
  w.model().selectBrand(PrinterType::bambu);
  w.shoot("bambu-find-empty");
  runDetached(w.model().scan());
  w.manager.isDiscovering = true;
  w.manager.progress = 0.42;
  w.manager.phaseText = QStringLiteral("Sweeping 192.168.1.0/24\u2026");
  w.manager.notify();
  w.shoot("bambu-find-scanning");
  w.manager.isDiscovering = false;
  w.manager.progress = 0;
  w.manager.phaseText.clear();
  w.manager.discoveredDevices = {x1c, p1s, bambuBare};
  w.manager.last("discoverPrinters")->complete(std::any(3));
  w.settle();
  w.shoot("bambu-find-list");
  for (int i = 0; i < 5; ++i) {
    w.manager.discoveredDevices << device(PrinterType::bambu, QStringLiteral("192.168.1.%1").arg(70 + i),
                                          QStringLiteral("01S00C12340007%1").arg(i), QStringLiteral("X1C"));
  }
  w.manager.notify();
  w.shoot("bambu-find-list-scrolling");

  // Check IP: running, then nothing found.
  w.list({});
  w.model().setIp(QStringLiteral("192.168.1.99"));
  runDetached(w.model().checkIp());
  w.shoot("bambu-find-checking");
  w.manager.last("discoverAtIp")->complete(std::any(QList<DiscoveredDevice>{}));
  w.settle();
  w.shoot("bambu-find-not-found");

  // A scan that found nothing.
  runDetached(w.model().scan());
  w.settle();
  w.manager.last("discoverPrinters")->complete(std::any(0));
  w.settle();
  w.shoot("bambu-find-nothing");

  // Elegoo, QIDI, Snapmaker with a list and Check IP messages.
  w.model().back();
  w.model().selectBrand(PrinterType::elegoo);
  w.list({cc1, cc2, neptune});
  w.model().setIp(cc2.ip);
  runDetached(w.model().checkIp());
  w.settle();
  w.manager.last("discoverAtIp")->complete(std::any(QList<DiscoveredDevice>{cc2}));
  w.settle();
  w.shoot("elegoo-find-list");
  w.model().back();
  w.model().selectBrand(PrinterType::qidi);
  w.list({qidi});
  w.model().applyDeviceSelection(qidi.deviceKey());
  w.shoot("qidi-find-list");
  w.model().back();
  w.model().selectBrand(PrinterType::snapmaker);
  w.list({snapmaker});
  w.shoot("snapmaker-find-empty-selection");

  // Prusa: the password step first, with its help open; then find with a list.
  w.model().back();
  w.model().selectBrand(PrinterType::prusa);
  w.dialog()->findChild<QWidget*>("prusaCredential")->findChild<QAbstractButton*>("setupHelpToggle")->click();
  w.shoot("prusa-password");
  w.model().setCredential(QStringLiteral("hunter22"));
  w.model().next();
  w.list({mk4});
  w.model().applyDeviceSelection(mk4.deviceKey());
  w.dialog()->findChild<QWidget*>("findPage")->findChild<QAbstractButton*>("setupHelpToggle")->click();
  w.shoot("prusa-find-help");

  // Discard question.
  runDetached(w.model().requestClose());
  w.shoot("discard-question");
  w.closeTop();
}

TEST(Gallery, WizardCredentialAndConfirm) {
  WizardWindow w;
  ASSERT_NE(w.open(), nullptr);

  // Bambu with its serial read, then one without, the code typed and no valid serial.
  w.list({x1c, bambuBare});
  w.model().selectBrand(PrinterType::bambu);
  w.model().applyDeviceSelection(x1c.deviceKey());
  w.model().next();
  w.shoot("bambu-credential-serial-read");
  w.model().back();
  w.saved = SavedLanCredential{QStringLiteral("01S00C777700007"), bambuBare.ip, QStringLiteral("87654321"), {}};
  w.model().applyDeviceSelection(bambuBare.deviceKey());
  w.settle();
  w.closeTop();  // the reuse question: Enter new
  w.shoot("reuse-question-answered-no");
  w.model().next();
  w.shoot("bambu-credential-saved-banner");
  w.saved.reset();
  w.model().setCredential(QStringLiteral("12345678"));
  w.model().setSerial(QStringLiteral("01S00C1234-01"));
  w.shoot("bambu-credential-invalid-serial");
  runDetached(w.model().lookupSerial());
  w.shoot("bambu-credential-looking-up");
  w.manager.last("enrichDiscoveredDevice")->complete();
  w.settle();
  w.model().setSerial(QStringLiteral("01S00C123400009"));
  w.model().next();
  w.shoot("bambu-confirm-pick-model");
  w.model().back();
  w.model().back();

  // Bambu confirm with an override of the detected model.
  w.list({p1s});
  w.model().applyDeviceSelection(p1s.deviceKey());
  w.settle();
  w.model().setCredential(QStringLiteral("12345678"));
  w.model().next();
  w.model().next();
  runDetached(w.model().pickModel(QStringLiteral("Bambu X1C")));
  w.shoot("bambu-override-question");
  ASSERT_NE(ModalSheet::topIn(&w.window)->content()->findChild<QAbstractButton*>("questionYes"), nullptr);
  ModalSheet::topIn(&w.window)->content()->findChild<QAbstractButton*>("questionYes")->click();
  w.shoot("bambu-confirm-overridden");
  runDetached(w.model().addPrinter(false));
  w.shoot("bambu-registering");
  w.manager.last("addPrinter")->fail(QStringLiteral("The printer refused the access code."));
  w.settle();
  w.shoot("bambu-register-failed");

  // Elegoo: the Centauri Carbon 2 access code, the two result pages, Neptune 4.
  w.model().back();
  w.model().back();
  w.model().back();
  w.model().selectBrand(PrinterType::elegoo);
  w.list({cc1, cc2, neptune, device(PrinterType::elegoo, "192.168.1.51", "elegoo-192.168.1.51",
                                    QStringLiteral("Centauri Carbon"), ElegooProtocol::cc1)});
  w.model().applyDeviceSelection(cc2.deviceKey());
  w.settle();
  w.model().next();
  w.shoot("elegoo-cc2-credential");
  w.model().setCredential(QStringLiteral("907318"));
  w.model().next();
  w.shoot("elegoo-cc2-confirm");
  w.model().back();
  w.model().back();
  w.model().applyDeviceSelection(cc1.deviceKey());
  w.model().next();
  w.shoot("elegoo-cc1-confirm");
  w.model().back();
  w.model().applyDeviceSelection(QStringLiteral("elegoo:192.168.1.51"));
  w.model().next();
  w.shoot("elegoo-cc1-serial-not-reported");
  w.model().back();
  w.model().applyDeviceSelection(neptune.deviceKey());
  w.model().next();
  w.shoot("elegoo-neptune-confirm");
  w.list({});
  w.shoot("elegoo-discovery-result-no-selection");

  // QIDI and Snapmaker confirm.
  w.model().back();
  w.model().back();
  w.model().selectBrand(PrinterType::qidi);
  w.list({qidi});
  w.model().applyDeviceSelection(qidi.deviceKey());
  w.model().next();
  w.model().pickMoonrakerMake(QStringLiteral("Qidi Q1 Pro"));
  w.shoot("qidi-confirm");
  w.model().back();
  w.model().back();
  w.model().selectBrand(PrinterType::snapmaker);
  w.list({snapmaker});
  w.model().applyDeviceSelection(snapmaker.deviceKey());
  w.model().next();
  w.shoot("snapmaker-confirm");

  // Prusa confirm, then registering.
  w.model().back();
  w.model().back();
  w.model().selectBrand(PrinterType::prusa);
  w.model().setCredential(QStringLiteral("hunter22"));
  w.model().toggleObscureCredential();
  w.shoot("prusa-password-shown");
  w.model().next();
  w.list({mk4});
  w.model().applyDeviceSelection(mk4.deviceKey());
  w.model().next();
  w.shoot("prusa-confirm");
  runDetached(w.model().addPrinter(true));
  w.shoot("prusa-registering");
  w.manager.last("addPrinter")->complete();
  w.settle();
  w.shoot("prusa-added-another");
}

