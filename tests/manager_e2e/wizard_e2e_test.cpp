// The add-printer wizard on a test LAN: driven as the user would, on the real manager
// with the real finders, it finds and adds one printer of each family, and each one
// reaches its own link and the cloud double.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QRadioButton>
#include <QTest>

#include "support/printer_lan.h"
#include "ui/wizard/add_printer_wizard_model.h"
#include "ui/wizard/add_printer_dialog.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using e2e::LanPrinter;
using e2e::PrinterLan;
using Step = AddPrinterWizardModel::Step;

TEST(WizardOnLan, FindsAndAddsOnePrinterOfEachFamily) {
  const QString reason = netns::unavailableReason();
  if (!reason.isEmpty()) GTEST_FAIL() << reason.toStdString();
  PrinterLan lan;
  struct Case {
    PrinterType brand;
    LanPrinter* printer;
    std::optional<QString> klipperMake;
  };
  // Two Elegoo printers in a row: the second is found beside the first, already added.
  const std::vector<Case> cases = {
      {PrinterType::bambu, &lan.add<e2e::BambuLanPrinter>(QStringLiteral("198.18.9.40")), std::nullopt},
      {PrinterType::elegoo, &lan.add<e2e::Cc1LanPrinter>(QStringLiteral("198.18.9.41")), std::nullopt},
      {PrinterType::elegoo, &lan.add<e2e::Cc2LanPrinter>(QStringLiteral("198.18.9.42")), std::nullopt},
      {PrinterType::qidi, &lan.add<e2e::KlipperLanPrinter>(QStringLiteral("198.18.9.43")), QStringLiteral("Q1 Pro")},
      // Digest, its info page protected as shipped: the scan answers its Digest
      // challenge, and the connection test tells the password from an API key.
      {PrinterType::prusa, &lan.add<e2e::PrusaLanPrinter>(QStringLiteral("198.18.9.44")), std::nullopt},
  };
  lan.startBridge();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer->family());
    const DiscoveredDevice wanted = c.printer->device();
    AddPrinterWizardModel wizard(lan.manager());
    QStringList notices;
    QObject::connect(&wizard, &AddPrinterWizardModel::notice, [&](const QString& text) { notices << text; });
    bool closed = false;
    QObject::connect(&wizard, &AddPrinterWizardModel::closeRequested, [&] { closed = true; });

    wizard.selectBrand(c.brand);  // and on to the next step
    // The steps follow the brand and the selection; each is met as the user would.
    for (int step = 0; step < 4 && wizard.currentStep() != Step::confirm; ++step) {
      if (wizard.currentStep() == Step::credential) {
        wizard.setCredential(c.printer->credential());
      } else if (wizard.currentStep() == Step::find) {
        runTask(wizard.scan(), 120s);
        ASSERT_TRUE(wizard.hasScanned()) << wizard.message().value_or(QString()).toStdString();
        std::optional<QString> key;
        for (const DiscoveredDevice& d : wizard.availableDevices()) {
          if (d.ip == wanted.ip && d.brand == c.brand && d.elegooProtocol == wanted.elegooProtocol) key = d.deviceKey();
        }
        ASSERT_TRUE(key) << "not in the list: " << wizard.message().value_or(QString()).toStdString();
        wizard.applyDeviceSelection(*key, false);
      }
      ASSERT_TRUE(wizard.canAdvance()) << wizard.currentStepTitle().toStdString();
      wizard.next();
    }
    ASSERT_EQ(wizard.currentStep(), Step::confirm);
    if (c.klipperMake) wizard.pickMoonrakerMake(*c.klipperMake);
    if (c.brand == PrinterType::bambu && !wizard.selectedBambuMake()) {
      runTask(wizard.pickModel(wizard.modelOptions().value(0)));
    }
    ASSERT_TRUE(wizard.canAdd());
    runTask(wizard.addPrinter(false), 60s);
    EXPECT_TRUE(notices.isEmpty()) << notices.join(u'\n').toStdString();
    EXPECT_TRUE(closed);

    std::optional<PrinterConfig> added;
    for (const PrinterConfig& p : lan.manager().printers()) {
      if (p.ipAddress == wanted.ip) added = p;
    }
    ASSERT_TRUE(added) << "not added";
    if (c.brand == PrinterType::prusa) { EXPECT_EQ(added->prusaAuthMode, PrusaAuthMode::digest); }
    EXPECT_FALSE(lan.waitUntilLinked(added->id).isEmpty()) << "not on its LAN, or no status reached the cloud";
  }
  EXPECT_EQ(lan.manager().printers().size(), static_cast<qsizetype>(cases.size()));
}

// The printer reports a P1S and the user, warned, confirms an A1 Mini: the A1 Mini is
// what is saved and what the cloud hears, also after the printer's own version report.
TEST(WizardOnLan, TheModelTheUserConfirmedIsSavedAndSent) {
  const QString reason = netns::unavailableReason();
  if (!reason.isEmpty()) GTEST_FAIL() << reason.toStdString();
  PrinterLan lan;
  auto& printer = lan.add<e2e::BambuLanPrinter>(QStringLiteral("198.18.9.45"),
                                                [](e2e::BambuLanPrinter& p) { p.model = QStringLiteral("C12"); });
  lan.startBridge();
  AddPrinterWizardModel wizard(lan.manager());
  QList<AddPrinterWizardModel::Question> asked;
  wizard.setAsker([&asked](AddPrinterWizardModel::Question q) -> QCoro::Task<bool> {
    asked << q;
    co_return q.kind == AddPrinterWizardModel::Question::Kind::overrideModel;
  });

  wizard.selectBrand(PrinterType::bambu);
  runTask(wizard.scan(), 120s);
  ASSERT_TRUE(wizard.selected().has_value()) << wizard.message().value_or(QString()).toStdString();
  ASSERT_EQ(wizard.selected()->ip, printer.address());
  EXPECT_EQ(wizard.currentModelChoice(), QStringLiteral("Bambu P1S")) << "preselected from the printer's report";
  wizard.next();
  wizard.setCredential(printer.credential());
  wizard.next();
  ASSERT_EQ(wizard.currentStep(), Step::confirm);
  EXPECT_TRUE(wizard.registerEnabled());

  runTask(wizard.pickModel(QStringLiteral("Bambu A1 Mini")));
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0].yesText, QStringLiteral("Use Bambu A1 Mini"));
  EXPECT_EQ(wizard.modelNote().kind, AddPrinterWizardModel::ModelNote::Kind::overriding);
  LogCapture log;
  runTask(wizard.addPrinter(false), 60s);

  const std::optional<PrinterConfig> added = lan.configOf(printer.lanSerial);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->model, QStringLiteral("Bambu A1 Mini"));
  const QString cloudSerial = lan.waitUntilLinked(added->id);
  ASSERT_FALSE(cloudSerial.isEmpty());
  // The printer has told its own model meanwhile, and it changed nothing.
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("reports model C12 (Bambu P1S); keeping the chosen "
                                                                 "Bambu A1 Mini")); }, 30s));
  spin(300ms);
  EXPECT_EQ(lan.configOf(printer.lanSerial)->model, QStringLiteral("Bambu A1 Mini"));
  for (const PrinterConfig& stored : runTask(lan.bridge.store.loadPrinters())) {
    EXPECT_EQ(stored.model, QStringLiteral("Bambu A1 Mini"));
  }
  int types = 0;
  for (const CloudDouble::SentEvent& e : lan.bridge.cloud.sentEvents()) {
    if (e.name == u"hello") { EXPECT_EQ(e.payload.value("printerMake", ""), "Bambu A1 Mini"); }
    if (e.name == u"halcyBoxPrinterType") {
      ++types;
      EXPECT_EQ(e.payload.value("printerType", ""), "Bambu A1 Mini");
    }
  }
  EXPECT_GE(types, 1);
}

}  // namespace

// The same through the dialog's own controls, offscreen: brand, Scan Network, the
// printer's row, Next and Register Printer.
TEST(WizardOnLan, TheDialogFindsAndAddsAPrinter) {
  const QString reason = netns::unavailableReason();
  if (!reason.isEmpty()) GTEST_FAIL() << reason.toStdString();
  PrinterLan lan;
  const LanPrinter& printer = lan.add<e2e::Cc1LanPrinter>(QStringLiteral("198.18.9.50"));
  lan.startBridge();
  AddPrinterDialog dialog(lan.manager());
  dialog.resize(720, 760);
  dialog.show();
  const auto click = [&](const QString& name) {
    for (QAbstractButton* b : dialog.findChildren<QAbstractButton*>(name)) {
      if (b->isVisible() && b->isEnabled()) {
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
      }
    }
    return false;
  };
  const auto settle = [&] { spin(50ms); };

  ASSERT_TRUE(click(QStringLiteral("brand_elegoo")));
  settle();
  ASSERT_TRUE(click(QStringLiteral("scanButton")));
  ASSERT_TRUE(waitUntil([&] { return dialog.model()->hasScanned() && !dialog.model()->scanning(); }, 120s));
  settle();
  std::optional<QString> key;
  for (const DiscoveredDevice& d : dialog.model()->availableDevices()) {
    if (d.ip == printer.address()) key = d.deviceKey();
  }
  ASSERT_TRUE(key) << dialog.model()->message().value_or(QString()).toStdString();
  QWidget* row = dialog.findChild<QWidget*>(QStringLiteral("deviceRow_") + *key);
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row->findChild<QRadioButton*>(QStringLiteral("deviceRadio")), Qt::LeftButton);
  settle();
  ASSERT_TRUE(click(QStringLiteral("wizardNext")));
  settle();
  ASSERT_TRUE(click(QStringLiteral("wizardRegister")));
  ASSERT_TRUE(waitUntil([&] { return lan.configOf(printer.serial()).has_value(); }, 60s));
  EXPECT_FALSE(lan.waitUntilLinked(lan.configOf(printer.serial())->id).isEmpty());
}
