#include <gtest/gtest.h>
#include <stdexcept>

#include "core/async.h"
#include "lan/discovery_cancellation.h"
#include "printers/prusa/prusa_link_auth.h"
#include "wizard_fixture.h"

namespace {

const QColor errorColour = QColor(0xCF, 0x66, 0x79);
const QColor primaryColour = QColor(0x4D, 0xA3, 0xFF);

QString stepsText(const QList<Step>& steps) {
  QStringList names;
  for (Step s : steps) {
    names << (s == Step::brand ? "brand" : s == Step::find ? "find" : s == Step::credential ? "credential" : "confirm");
  }
  return names.join(QLatin1Char(','));
}

}  // namespace

TEST(WizardModel, StepOrderTitlesAndCounterByBrandAndSelection) {
  struct Case {
    const char* name;
    std::optional<PrinterType> brand;
    std::optional<DiscoveredDevice> selection;
    QString steps;
    QString counterOnSecond;
    QString dialogTitle;
    QColor colour;
  };
  const Case cases[] = {
      {"no brand", std::nullopt, std::nullopt, "brand,find,credential,confirm", "", "Add Printer", QColor(0x4D, 0xA3, 0xFF)},
      {"bambu", PrinterType::bambu, found::x1c(), "brand,find,credential,confirm", "STEP 2 OF 4",
       "Add Bambu Lab Printer", QColor(0x00, 0xAE, 0x42)},
      {"prusa", PrinterType::prusa, std::nullopt, "brand,credential,find,confirm", "STEP 2 OF 4", "Add Prusa Printer",
       QColor(0xF1, 0x6A, 0x36)},
      {"elegoo, nothing selected", PrinterType::elegoo, std::nullopt, "brand,find,confirm", "STEP 2 OF 3",
       "Add Elegoo Printer", QColor(0x3E, 0x59, 0xA8)},
      {"elegoo, centauri carbon", PrinterType::elegoo, found::cc1(), "brand,find,confirm", "STEP 2 OF 3",
       "Add Elegoo Printer", QColor(0x3E, 0x59, 0xA8)},
      {"elegoo, centauri carbon 2", PrinterType::elegoo, found::cc2(), "brand,find,credential,confirm", "STEP 2 OF 4",
       "Add Elegoo Printer", QColor(0x3E, 0x59, 0xA8)},
      {"elegoo, neptune 4", PrinterType::elegoo, found::neptune(), "brand,find,confirm", "STEP 2 OF 3",
       "Add Elegoo Printer", QColor(0x3E, 0x59, 0xA8)},
      {"qidi", PrinterType::qidi, found::qidi(), "brand,find,confirm", "STEP 2 OF 3", "Add QIDI Printer",
       QColor(0xE2, 0x25, 0x2B)},
      {"snapmaker", PrinterType::snapmaker, std::nullopt, "brand,find,confirm", "STEP 2 OF 3",
       "Add Snapmaker Printer", QColor(0xF5, 0xB8, 0x00)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    EXPECT_EQ(w.m().currentStep(), Step::brand);
    EXPECT_EQ(w.m().stepCounterText(), "STEP 1 OF 4");
    EXPECT_EQ(w.m().currentStepTitle(), "Choose a brand");
    if (c.brand && c.selection) {
      w.pick(*c.brand, *c.selection);
    } else if (c.brand) {
      w.m().selectBrand(*c.brand);
    }
    EXPECT_EQ(stepsText(w.m().steps()), c.steps);
    EXPECT_EQ(w.m().dialogTitle(), c.dialogTitle);
    EXPECT_EQ(w.m().activeBrandColor(), c.colour);
    if (!c.brand) continue;
    EXPECT_EQ(w.m().stepIndex(), 1);
    EXPECT_EQ(w.m().stepCounterText(), c.counterOnSecond);
    // Titles follow the kind of step, never its position.
    const QString second = w.m().currentStep() == Step::credential ? "Enter PrusaLink password" : "Find your printer";
    EXPECT_EQ(w.m().currentStepTitle(), second);
  }
}

TEST(WizardModel, NextGateFollowsTheKindOfStep) {
  // Elegoo: selecting a Centauri Carbon 2 inserts the access-code step after find; a
  // Centauri Carbon or a Neptune 4 goes straight to confirm.
  struct Case {
    const char* name;
    DiscoveredDevice d;
    Step afterFind;
  };
  for (const Case& c : {Case{"cc2", found::cc2(), Step::credential}, Case{"cc1", found::cc1(), Step::confirm},
                        Case{"neptune", found::neptune(), Step::confirm}}) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.list({found::cc1(), found::cc2(), found::neptune()});
    w.m().selectBrand(PrinterType::elegoo);
    EXPECT_FALSE(w.m().canAdvance()) << "find without a selection";
    w.m().applyDeviceSelection(c.d.deviceKey());
    EXPECT_TRUE(w.m().nextEnabled());
    w.m().next();
    EXPECT_EQ(w.m().currentStep(), c.afterFind);
  }

  // Prusa: the password step comes first and needs only a non-blank password.
  WizardFixture p;
  p.m().selectBrand(PrinterType::prusa);
  EXPECT_EQ(p.m().currentStep(), Step::credential);
  EXPECT_EQ(p.m().currentStepTitle(), "Enter PrusaLink password");
  EXPECT_FALSE(p.m().nextEnabled());
  p.m().setCredential("   ");
  EXPECT_FALSE(p.m().nextEnabled());
  p.m().setCredential("secret");
  EXPECT_TRUE(p.m().nextEnabled());
  p.m().next();
  EXPECT_EQ(p.m().currentStep(), Step::find);
  EXPECT_EQ(p.m().stepCounterText(), "STEP 3 OF 4");

  // Bambu: the code must be non-blank and the serial of the LAN-serial shape.
  WizardFixture b;
  b.pick(PrinterType::bambu, found::bambuBare());
  b.m().next();
  ASSERT_EQ(b.m().currentStep(), Step::credential);
  EXPECT_EQ(b.m().currentStepTitle(), "Enter LAN access code");
  b.m().setSerial("01S00C123400001");
  EXPECT_FALSE(b.m().nextEnabled()) << "no code";
  b.m().setCredential("12345678");
  EXPECT_TRUE(b.m().nextEnabled());
  for (const char* bad : {"01S00C1234-0001", "", "  "}) {
    b.m().setSerial(bad);
    EXPECT_FALSE(b.m().nextEnabled()) << bad;
    EXPECT_TRUE(b.m().showInvalidSerialHint());
  }
  // Back and Next keep every entry.
  b.m().setSerial("01S00C123400001");
  b.m().back();
  b.m().next();
  EXPECT_EQ(b.m().credential(), "12345678");
  EXPECT_EQ(b.m().serial(), "01S00C123400001");
  EXPECT_EQ(b.m().selectedKey(), found::bambuBare().deviceKey());
}

TEST(WizardModel, OrderShrinkingUnderTheCurrentStepMovesToTheLastStep) {
  WizardFixture w;
  w.pick(PrinterType::elegoo, found::cc2());
  w.m().setCredential("907318");
  w.m().next();
  w.m().next();
  ASSERT_EQ(w.m().stepCounterText(), "STEP 4 OF 4");
  EXPECT_TRUE(w.m().registerShown());
  // A later discovery replaces the list without the Centauri Carbon 2.
  w.list({found::cc1()});
  EXPECT_EQ(w.m().stepIndex(), 2);
  EXPECT_EQ(w.m().stepCounterText(), "STEP 3 OF 3");
  EXPECT_EQ(w.m().currentStep(), Step::confirm);
  EXPECT_EQ(w.m().currentStepTitle(), "Discovery result");
  EXPECT_FALSE(w.m().registerShown());
  EXPECT_EQ(w.m().confirmContent(), AddPrinterWizardModel::ConfirmContent::noSelection);
  EXPECT_TRUE(w.m().selectedKey().has_value()) << "the key stays while its device is gone";
  w.m().back();
  EXPECT_EQ(w.m().currentStep(), Step::find);
}

TEST(WizardModel, HasValidSerialTable) {
  struct Case {
    const char* name;
    PrinterType brand;
    DiscoveredDevice d;
    bool select;
    QString typed;
    bool valid;
  };
  const Case cases[] = {
      {"bambu, serial read", PrinterType::bambu, found::x1c(), true, "", true},
      {"bambu, none read, none typed", PrinterType::bambu, found::bambuBare(), true, "", false},
      {"bambu, typed with a dash", PrinterType::bambu, found::bambuBare(), true, "01S00C1234-0001", false},
      {"bambu, typed", PrinterType::bambu, found::bambuBare(), true, " 01S00C123400001 ", true},
      {"prusa, serial read", PrinterType::prusa, found::mk4(), true, "", true},
      {"prusa, placeholder", PrinterType::prusa, found::prusaBare(), true, "", false},
      {"prusa, typed prusa-", PrinterType::prusa, found::prusaBare(), true, "prusa-x", false},
      {"prusa, typed", PrinterType::prusa, found::prusaBare(), true, "CZPX99", true},
      {"elegoo, serial read", PrinterType::elegoo, found::cc1(), true, "", true},
      {"elegoo, placeholder", PrinterType::elegoo, found::cc1Bare(), true, "", false},
      {"elegoo cc2, typed", PrinterType::elegoo, found::cc2(), true, "E2CC", true},
      {"klipper: a selection is enough", PrinterType::qidi, found::qidi(), true, "", true},
      {"klipper without selection", PrinterType::snapmaker, found::snapmaker(), false, "", false},
      {"neptune under elegoo", PrinterType::elegoo, found::neptune(), true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.list({c.d});
    w.m().selectBrand(c.brand);
    if (c.select) w.m().applyDeviceSelection(c.d.deviceKey());
    w.m().setSerial(c.typed);
    EXPECT_EQ(w.m().hasValidSerial(), c.valid);
  }
  WizardFixture none;
  none.m().setSerial("01S00C123400001");
  EXPECT_FALSE(none.m().hasValidSerial()) << "no brand is never valid";
}

TEST(WizardModel, CanAddChecksItsConditionsInOrder) {
  struct Case {
    const char* name;
    PrinterType brand;
    DiscoveredDevice d;
    QString credential;
    QString serial;
    QString make;  // Bambu or Klipper choice, "" for none
    bool canAdd;
  };
  const Case cases[] = {
      {"bambu, all set", PrinterType::bambu, found::x1c(), "12345678", "", "", true},
      {"bambu, no code", PrinterType::bambu, found::x1c(), "", "", "", false},
      {"bambu, no serial", PrinterType::bambu, found::bambuBare(), "12345678", "", "Bambu A1", false},
      {"bambu, no model reported nor picked", PrinterType::bambu, found::bambuBare(), "12345678", "01S00C123400001", "",
       false},
      {"bambu, model picked", PrinterType::bambu, found::bambuBare(), "12345678", "01S00C123400001", "Bambu A1", true},
      {"prusa", PrinterType::prusa, found::mk4(), "pw", "", "", true},
      {"prusa, no password", PrinterType::prusa, found::mk4(), "", "", "", false},
      {"prusa, serial not read", PrinterType::prusa, found::prusaBare(), "pw", "", "", false},
      {"centauri carbon without a code", PrinterType::elegoo, found::cc1(), "", "", "", true},
      {"centauri carbon, serial not reported", PrinterType::elegoo, found::cc1Bare(), "", "", "", false},
      {"centauri carbon 2 without a code", PrinterType::elegoo, found::cc2(), "", "", "", false},
      {"centauri carbon 2", PrinterType::elegoo, found::cc2(), "907318", "", "", true},
      {"neptune without a model", PrinterType::elegoo, found::neptune(), "", "", "", false},
      {"neptune, model picked, no key", PrinterType::elegoo, found::neptune(), "", "", "Elegoo Neptune 4 Pro", true},
      {"qidi, model picked", PrinterType::qidi, found::qidi(), "", "", "QIDI Q1 Pro", true},
      // The Snapmaker brand has one model, and this QIDI's host name names its own.
      {"snapmaker, its one model", PrinterType::snapmaker, found::snapmaker(), "", "", "", true},
      {"qidi named by its host name", PrinterType::qidi, found::qidi(), "", "", "", true},
      {"qidi without a telling name", PrinterType::qidi,
       device(PrinterType::qidi, "192.168.1.56", "qd5678", std::nullopt, std::nullopt, "workshop"), "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.pick(c.brand, c.d);
    w.m().setCredential(c.credential);
    w.m().setSerial(c.serial.isEmpty() ? w.m().serial() : c.serial);
    if (!c.make.isEmpty()) {
      if (c.brand == PrinterType::bambu) {
        runDetached(w.m().pickModel(c.make));
        w.settle();
      } else {
        w.m().pickMoonrakerMake(c.make);
      }
    }
    EXPECT_EQ(w.m().canAdd(), c.canAdd);
    EXPECT_EQ(w.m().registerEnabled(), c.canAdd);
  }
  WizardFixture nothing;
  nothing.m().selectBrand(PrinterType::qidi);
  EXPECT_FALSE(nothing.m().canAdd()) << "no selection";
}

TEST(WizardModel, BrandSwitchingClearsEntriesOnlyForAnotherBrand) {
  WizardFixture w;
  w.pick(PrinterType::bambu, found::bambuBare());
  w.m().setCredential("12345678");
  w.m().setSerial("01S00C123400001");
  w.m().setPrusaUsernameField("admin");
  runDetached(w.m().pickModel("Bambu A1"));
  w.settle();
  w.m().next();
  w.m().back();
  w.m().back();
  ASSERT_EQ(w.m().currentStep(), Step::brand);

  w.m().selectBrand(PrinterType::bambu);
  EXPECT_EQ(w.m().stepIndex(), 1);
  EXPECT_EQ(w.m().ip(), "192.168.1.49");
  EXPECT_EQ(w.m().serial(), "01S00C123400001");
  EXPECT_EQ(w.m().credential(), "12345678");
  EXPECT_EQ(w.m().selectedKey(), found::bambuBare().deviceKey());
  EXPECT_EQ(w.m().selectedBambuMake(), "Bambu A1");

  w.m().back();
  w.m().selectBrand(PrinterType::prusa);
  EXPECT_EQ(w.m().stepIndex(), 1);
  EXPECT_EQ(w.m().ip(), "");
  EXPECT_EQ(w.m().serial(), "");
  EXPECT_EQ(w.m().credential(), "");
  EXPECT_FALSE(w.m().selectedKey());
  EXPECT_EQ(w.m().prusaMake(), "Prusa MK4");
  EXPECT_EQ(w.m().prusaUsernameField(), "admin");
  EXPECT_EQ(w.m().prusaUsername(), "admin");
  w.m().setPrusaUsernameField("  ");
  EXPECT_EQ(w.m().prusaUsername(), "maker");
}

TEST(WizardModel, CloseAsksOnlyWithUnsavedProgressAtTheMomentOfTheRequest) {
  struct Case {
    const char* name;
    std::function<void(WizardFixture&)> arrange;
    bool asks;
  };
  const Case cases[] = {
      {"fresh", [](WizardFixture&) {}, false},
      {"brand chosen", [](WizardFixture& w) { w.m().selectBrand(PrinterType::qidi); }, false},
      {"IP just typed", [](WizardFixture& w) { w.m().setIp("192.168.1.5"); }, true},
      {"blank IP", [](WizardFixture& w) { w.m().setIp("   "); }, false},
      {"credential typed", [](WizardFixture& w) { w.m().setCredential("x"); }, true},
      {"manager discovering", [](WizardFixture& w) { w.manager.isDiscovering = true; }, true},
      {"scan found nothing",
       [](WizardFixture& w) {
         w.m().selectBrand(PrinterType::bambu);
         runDetached(w.m().scan());
         w.complete("discoverPrinters", std::any(0));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    c.arrange(w);
    runDetached(w.m().requestClose());
    w.settle();
    EXPECT_EQ(w.questions.asked.size(), c.asks ? 1 : 0);
    EXPECT_EQ(w.closes, c.asks ? 0 : 1) << "answered Keep editing";
    if (!c.asks) continue;
    EXPECT_EQ(w.questions.asked[0].title, "Discard printer setup?");
    EXPECT_EQ(w.questions.asked[0].text,
              "This closes Add Printer and clears your scan results and entries. The printer will not be registered.");
    EXPECT_EQ(w.questions.asked[0].noText, "Keep editing");
    EXPECT_EQ(w.questions.asked[0].yesText, "Discard");
    EXPECT_TRUE(w.m().shown());
    w.questions.answer = true;
    runDetached(w.m().requestClose());
    w.settle();
    EXPECT_EQ(w.closes, 1);
    EXPECT_FALSE(w.m().shown());
  }
}

TEST(WizardModel, DiscardAndDisposalCancelTheManagersDiscovery) {
  // Discarding during the wizard's own scan cancels it before the wizard closes.
  {
    WizardFixture w;
    w.questions.answer = true;
    w.m().selectBrand(PrinterType::bambu);
    runDetached(w.m().scan());
    int cancelsAtClose = -1;
    QObject::connect(w.model.get(), &AddPrinterWizardModel::closeRequested,
                     [&] { cancelsAtClose = w.count("cancelDiscovery"); });
    runDetached(w.m().requestClose());
    w.settle();
    EXPECT_EQ(cancelsAtClose, 1);
    // The scan's late outcome touches nothing.
    w.fail("discoverPrinters", std::make_exception_ptr(DiscoveryCancelledException()));
    EXPECT_FALSE(w.m().message());
    EXPECT_EQ(w.count("cancelDiscovery"), 1);
  }
  // A discovery the wizard did not start stops too when the wizard goes.
  {
    WizardFixture w;
    w.manager.isDiscovering = true;
    w.model.reset();
    EXPECT_EQ(w.count("cancelDiscovery"), 1);
  }
  // Nothing running: nothing cancelled.
  {
    WizardFixture w;
    runDetached(w.m().requestClose());
    w.settle();
    w.model.reset();
    EXPECT_EQ(w.count("cancelDiscovery"), 0);
  }
}

TEST(WizardModel, ScanMessagesSelectionAndColour) {
  const QString nothing = QStringLiteral(
      "No printers found on your network.\n\n"
      "\u2022 Enter the printer IP above and tap Check IP\n"
      "\u2022 Bambu: Settings \u2192 WLAN \u2192 enable LAN Mode + Developer Mode\n"
      "\u2022 Prusa: Connect \u2192 Settings \u2192 PrusaLink \u2192 Enable \u2192 copy Password\n"
      "\u2022 Elegoo Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode\n"
      "\u2022 Elegoo Neptune 4 / QIDI / Snapmaker U1: just connect it to this network");
  PrinterConfig configured;
  configured.type = PrinterType::bambu;
  configured.ipAddress = found::x1c().ip;
  configured.lanSerial = found::x1c().serial;
  struct Case {
    const char* name;
    QList<DiscoveredDevice> devices;
    int count;
    QString message;
    std::optional<QString> selected;
    bool error;
  };
  const DiscoveredDevice bare2 = device(PrinterType::bambu, "192.168.1.48", "01S00C999900009", QStringLiteral("X1C"));
  const Case cases[] = {
      {"three found, one configured", {found::x1c(), found::p1s(), bare2}, 3,
       "Found 2 printers. Select the one you want, then continue.", found::p1s().deviceKey(), false},
      {"one of another brand too", {found::p1s(), found::mk4()}, 2,
       "Found 1 printer. Select the one you want, then continue.", found::p1s().deviceKey(), false},
      {"one, already configured", {found::x1c()}, 1, "Found 1 printer, but it is already connected.", std::nullopt,
       true},
      {"two, both configured",
       {found::x1c(), device(PrinterType::bambu, "192.168.1.60", found::x1c().serial)},
       2,
       "Found 2 printers, but they are already connected.",
       std::nullopt,
       true},
      {"nothing", {}, 0, nothing, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.manager.printerList = {configured};
    w.m().selectBrand(PrinterType::bambu);
    runDetached(w.m().scan());
    w.settle();
    EXPECT_TRUE(w.m().scanning());
    EXPECT_EQ(w.m().scanButtonText(), "Scanning...");
    EXPECT_TRUE(w.m().formBusy());
    EXPECT_TRUE(w.m().showScanProgress());
    ASSERT_EQ(w.last("discoverPrinters")->args, (QStringList{"bambu", "", "maker"}));
    w.manager.discoveredDevices = c.devices;
    w.complete("discoverPrinters", std::any(c.count));
    EXPECT_FALSE(w.m().scanning());
    EXPECT_TRUE(w.m().hasScanned());
    EXPECT_EQ(w.m().message().value_or(""), c.message);
    EXPECT_EQ(w.m().selectedKey(), c.selected);
    EXPECT_EQ(w.m().messageColor(), c.error ? errorColour : primaryColour);
  }

  // A selection that is still available survives the scan.
  WizardFixture keep;
  keep.pick(PrinterType::bambu, bare2);
  runDetached(keep.m().scan());
  keep.manager.discoveredDevices = {found::p1s(), bare2};
  keep.complete("discoverPrinters", std::any(2));
  EXPECT_EQ(keep.m().selectedKey(), bare2.deviceKey());
}

TEST(WizardModel, ScanCancelFailureAndPrusaSecret) {
  WizardFixture w;
  w.m().selectBrand(PrinterType::prusa);
  EXPECT_FALSE(w.m().scanEnabled()) << "Prusa needs its password before scanning";
  runDetached(w.m().scan());
  EXPECT_EQ(w.count("discoverPrinters"), 0);
  w.m().setCredential(" pw ");
  w.m().setPrusaUsernameField("admin");
  EXPECT_TRUE(w.m().scanEnabled());
  runDetached(w.m().scan());
  w.settle();
  EXPECT_EQ(w.last("discoverPrinters")->args, (QStringList{"prusa", "pw", "admin"}));

  // Cancel scan says so at once; the progress row shows the manager's text meanwhile.
  w.manager.isDiscovering = true;
  w.manager.phaseText = QStringLiteral("Cancelling\u2026");
  w.m().cancelScan();
  EXPECT_EQ(w.count("cancelDiscovery"), 1);
  EXPECT_EQ(w.m().message(), "Scan cancelled. Try entering the printer IP manually.");
  EXPECT_TRUE(w.m().showScanProgress());
  EXPECT_EQ(w.m().scanStatusText(), "Cancelling\u2026");
  w.fail("discoverPrinters", std::make_exception_ptr(DiscoveryCancelledException()));
  EXPECT_EQ(w.m().message(), "Scan cancelled. Try entering the printer IP manually.");
  EXPECT_TRUE(w.m().messageIsError());
  w.manager.isDiscovering = false;
  w.manager.phaseText.clear();
  EXPECT_EQ(w.m().scanStatusText(), "Scanning your network\u2026");

  runDetached(w.m().scan());
  w.settle();
  EXPECT_FALSE(w.m().hasScanned());
  w.fail("discoverPrinters", std::make_exception_ptr(std::runtime_error("socket trouble")));
  EXPECT_EQ(w.m().message(), "Scan failed: socket trouble");
  EXPECT_TRUE(w.m().hasScanned());
  EXPECT_FALSE(w.m().scanning());
}

TEST(WizardModel, CheckIpMessagesByBrandAndDevice) {
  struct Case {
    const char* name;
    PrinterType brand;
    QList<DiscoveredDevice> answer;
    QString message;
    bool error;
  };
  const QString ip = "192.168.1.77";
  const Case cases[] = {
      {"prusa, none", PrinterType::prusa, {},
       "No printer found at 192.168.1.77\n\nConfirm PrusaLink is enabled and the password/username are correct.", true},
      {"elegoo, none", PrinterType::elegoo, {},
       "No Elegoo printer answered at 192.168.1.77\n\nConfirm the printer is on this network and, on a Centauri "
       "Carbon 2, that LAN Only Mode is enabled (Settings \u2192 Network).",
       true},
      {"qidi, none", PrinterType::qidi, {},
       "No QIDI printer answered at 192.168.1.77\n\nConfirm the printer is on and on this network \u2014 the address "
       "is on its screen under Settings \u2192 Network.",
       true},
      {"snapmaker, none", PrinterType::snapmaker, {},
       "No Snapmaker printer answered at 192.168.1.77\n\nConfirm the printer is on and on this network \u2014 the "
       "address is on its screen under Settings \u2192 Network.",
       true},
      {"bambu, none", PrinterType::bambu, {},
       "No printer found at 192.168.1.77\n\nConfirm the printer is on this network and has LAN Mode + Developer Mode "
       "enabled (Settings \u2192 WLAN).",
       true},
      {"bambu", PrinterType::bambu, {found::x1c()}, "Found a Bambu at 192.168.1.40.", false},
      {"centauri carbon", PrinterType::elegoo, {found::cc1()},
       "Found Elegoo Centauri Carbon at 192.168.1.50 via SDCP (UDP :3000).", false},
      {"centauri carbon 2", PrinterType::elegoo, {found::cc2()},
       "Found Elegoo Centauri Carbon 2 at 192.168.1.52 via Elegoo CC2 (UDP :52700).", false},
      {"neptune", PrinterType::elegoo, {found::neptune()}, "Found a Klipper printer at 192.168.1.53.", false},
      {"qidi", PrinterType::qidi, {found::qidi()}, "Found a Klipper printer at 192.168.1.54.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.m().selectBrand(c.brand);
    w.m().setCredential(c.brand == PrinterType::prusa ? "pw" : "");
    w.m().setIp(" " + ip + " ");
    runDetached(w.m().checkIp());
    w.settle();
    EXPECT_TRUE(w.m().checkingIp());
    EXPECT_EQ(w.m().checkIpButtonText(), "Checking...");
    EXPECT_EQ(w.m().checkingText(), "Checking 192.168.1.77 \u2014 this can take a few seconds\u2026");
    EXPECT_FALSE(w.m().showScanProgress());
    const QStringList expectedArgs{ip, valueName(c.brand), c.brand == PrinterType::prusa ? "pw" : "", "maker"};
    ASSERT_EQ(w.last("discoverAtIp")->args, expectedArgs);
    w.manager.discoveredDevices = c.answer;
    w.complete("discoverAtIp", std::any(c.answer));
    if (c.brand == PrinterType::prusa && !c.answer.isEmpty()) w.complete("enrichDiscoveredDevice");
    EXPECT_EQ(w.m().message().value_or(""), c.message);
    EXPECT_EQ(w.m().messageIsError(), c.error);
    EXPECT_FALSE(w.m().checkingIp());
    EXPECT_EQ(w.count("enrichDiscoveredDevice"), 0) << "serial known, or no code: nothing to complete";
    if (!c.answer.isEmpty()) { EXPECT_EQ(w.m().selectedKey(), c.answer.first().deviceKey()); }
  }
}

TEST(WizardModel, CheckIpRefusalsErrorsAndEnrichment) {
  // Refused before the manager is asked.
  {
    WizardFixture w;
    w.m().selectBrand(PrinterType::bambu);
    runDetached(w.m().checkIp());
    EXPECT_EQ(w.m().message(), "Enter an IP address.");
    w.m().back();
    w.m().selectBrand(PrinterType::prusa);
    w.m().setIp("192.168.1.43");
    runDetached(w.m().checkIp());
    EXPECT_EQ(w.m().message(), "Enter the PrusaLink password first \u2014 Prusa needs it to answer.");
    EXPECT_FALSE(w.m().checkingIp());
    EXPECT_EQ(w.count("discoverAtIp"), 0);
  }
  // The manager's invalid-address text as it stands; other errors prefixed. The
  // selection stays.
  {
    WizardFixture w;
    w.pick(PrinterType::qidi, found::qidi());
    w.m().setIp("192.168.1");
    runDetached(w.m().checkIp());
    w.settle();
    w.fail("discoverAtIp", std::make_exception_ptr(std::invalid_argument("Invalid IPv4 address: 192.168.1")));
    EXPECT_EQ(w.m().message(), "Invalid IPv4 address: 192.168.1");
    EXPECT_EQ(w.m().selectedKey(), found::qidi().deviceKey());
    runDetached(w.m().checkIp());
    w.settle();
    w.fail("discoverAtIp", std::make_exception_ptr(StateError("Network is unreachable")));
    EXPECT_EQ(w.m().message(), "Check failed: Network is unreachable");
    EXPECT_FALSE(w.m().checkingIp());
  }
  // A PrusaLink printer that refused the password is reported as such, not as nothing
  // found, and in the error colour.
  {
    WizardFixture w;
    w.pick(PrinterType::prusa, found::mk4());
    w.m().setCredential("wrong");
    w.m().setIp("192.168.1.77");
    runDetached(w.m().checkIp());
    w.settle();
    w.fail("discoverAtIp", std::make_exception_ptr(PrusaLinkCredentialRefused("192.168.1.77")));
    EXPECT_EQ(w.m().message(), "PrusaLink rejected the credential at 192.168.1.77. Check the password/API key and "
                               "username (default: maker).");
    EXPECT_TRUE(w.m().messageIsError());
    EXPECT_FALSE(w.m().selectedKey());
    EXPECT_FALSE(w.m().checkingIp());
  }
  // A Bambu printer without a serial is completed with the code entered.
  {
    WizardFixture w;
    w.m().selectBrand(PrinterType::bambu);
    w.m().setCredential("12345678");
    w.m().setIp(found::bambuBare().ip);
    runDetached(w.m().checkIp());
    w.settle();
    w.manager.discoveredDevices = {found::bambuBare()};
    w.complete("discoverAtIp", std::any(QList<DiscoveredDevice>{found::bambuBare()}));
    ASSERT_EQ(w.last("enrichDiscoveredDevice")->args,
              (QStringList{"12345678", found::bambuBare().deviceKey(), "maker"}));
    EXPECT_TRUE(w.m().checkingIp());
    DiscoveredDevice completed = found::bambuBare();
    completed.serial = "01S00C555500005";
    completed.model = "N2S";
    w.manager.discoveredDevices = {completed};
    w.complete("enrichDiscoveredDevice", std::any(std::optional<DiscoveredDevice>(completed)));
    EXPECT_EQ(w.m().message(), "Found a Bambu at 192.168.1.49.");
    EXPECT_EQ(w.m().serial(), "01S00C555500005");
    EXPECT_EQ(w.m().selectedBambuMake(), "Bambu A1");
  }
  // A configured printer answers: reported and keyed, but neither listed nor filled in.
  {
    WizardFixture w;
    PrinterConfig configured;
    configured.ipAddress = found::x1c().ip;
    w.manager.printerList = {configured};
    w.m().selectBrand(PrinterType::bambu);
    w.m().setIp(found::x1c().ip);
    runDetached(w.m().checkIp());
    w.settle();
    w.manager.discoveredDevices = {found::x1c()};
    w.complete("discoverAtIp", std::any(QList<DiscoveredDevice>{found::x1c()}));
    EXPECT_EQ(w.m().message(), "Found a Bambu at 192.168.1.40.");
    EXPECT_EQ(w.m().selectedKey(), found::x1c().deviceKey());
    EXPECT_TRUE(w.m().availableDevices().isEmpty());
    EXPECT_EQ(w.m().serial(), "");
    EXPECT_FALSE(w.m().canAdd());
  }
  // Prusa devices are always completed; without a serial the message says so.
  {
    WizardFixture w;
    w.m().selectBrand(PrinterType::prusa);
    w.m().setCredential("pw");
    w.m().setIp(found::prusaBare().ip);
    runDetached(w.m().checkIp());
    w.settle();
    w.manager.discoveredDevices = {found::prusaBare()};
    w.complete("discoverAtIp", std::any(QList<DiscoveredDevice>{found::prusaBare()}));
    w.complete("enrichDiscoveredDevice");
    EXPECT_EQ(w.m().message(), "Found a Prusa at 192.168.1.44 but could not read serial \u2014 check password.");
    EXPECT_FALSE(w.m().messageIsError()) << "a selection and no error prefix";
  }
  // With the serial read, the brand is named once.
  {
    WizardFixture w;
    w.m().selectBrand(PrinterType::prusa);
    w.m().setCredential("pw");
    w.m().setIp(found::mk4().ip);
    runDetached(w.m().checkIp());
    w.settle();
    w.manager.discoveredDevices = {found::mk4()};
    w.complete("discoverAtIp", std::any(QList<DiscoveredDevice>{found::mk4()}));
    w.complete("enrichDiscoveredDevice", std::any(std::optional<DiscoveredDevice>(found::mk4())));
    EXPECT_EQ(w.m().message(), "Found Prusa MK4 at 192.168.1.43.");
  }
}

TEST(WizardModel, ReuseOfferOncePerCheckAndPerSelection) {
  SavedLanCredential remembered;
  remembered.lanSerial = "01S00C777700007";
  remembered.ipAddress = found::bambuBare().ip;
  remembered.accessCode = "87654321";

  // Check IP: asked exactly once; "Enter new" changes nothing.
  {
    WizardFixture w;
    w.saved = remembered;
    w.m().selectBrand(PrinterType::bambu);
    w.m().setIp(found::bambuBare().ip);
    runDetached(w.m().checkIp());
    w.settle();
    w.manager.discoveredDevices = {found::bambuBare()};
    w.complete("discoverAtIp", std::any(QList<DiscoveredDevice>{found::bambuBare()}));
    ASSERT_EQ(w.questions.asked.size(), 1);
    const Question& q = w.questions.asked[0];
    EXPECT_EQ(q.title, "Reuse saved access code?");
    EXPECT_EQ(q.text, "This printer was connected before (serial 01S00C777700007). Reuse your previous saved access code?");
    EXPECT_EQ(q.noText, "Enter new");
    EXPECT_EQ(q.yesText, "Reuse saved access code");
    EXPECT_EQ(w.m().credential(), "");
    EXPECT_FALSE(w.m().checkingIp());
    // The banner offers it still.
    EXPECT_EQ(w.m().savedCredentialBanner(), "Saved access code available for 01S00C777700007.");
    w.m().useSavedCredential();
    EXPECT_EQ(w.m().credential(), "87654321");
    EXPECT_EQ(w.m().serial(), "01S00C777700007");
    EXPECT_EQ(w.m().message(), "Using saved access code for 01S00C777700007.");
    EXPECT_FALSE(w.m().savedCredentialBanner());
  }
  // Selecting from the list: once per selection; yes fills the code and the serial.
  {
    WizardFixture w;
    w.saved = remembered;
    w.questions.answer = true;
    w.pick(PrinterType::bambu, found::bambuBare());
    ASSERT_EQ(w.questions.asked.size(), 1);
    EXPECT_EQ(w.m().credential(), "87654321");
    EXPECT_EQ(w.m().serial(), "01S00C777700007");
    EXPECT_EQ(w.m().message(), "Restored saved access code for 01S00C777700007.");
    w.m().applyDeviceSelection(found::bambuBare().deviceKey());
    w.settle();
    EXPECT_EQ(w.questions.asked.size(), 1) << "not asked while a code is entered";
  }
  // Prusa's label; no serial taken over that is not of the Bambu shape.
  {
    WizardFixture w;
    SavedLanCredential prusa = remembered;
    prusa.lanSerial = "CZPX1234X004XK56789";
    prusa.ipAddress = found::mk4().ip;
    w.saved = prusa;
    w.questions.answer = true;
    w.list({found::prusaBare()});
    w.m().selectBrand(PrinterType::prusa);
    w.m().applyDeviceSelection(found::prusaBare().deviceKey());
    w.settle();
    ASSERT_EQ(w.questions.asked.size(), 1);
    EXPECT_EQ(w.questions.asked[0].title, "Reuse saved PrusaLink password?");
    EXPECT_EQ(w.m().serial(), "");
  }
}

TEST(WizardModel, SerialLookup) {
  WizardFixture w;
  w.pick(PrinterType::bambu, found::bambuBare());
  w.m().next();
  runDetached(w.m().lookupSerial());
  EXPECT_EQ(w.m().message(), "Enter the Bambu LAN access code first.");
  EXPECT_EQ(w.count("enrichDiscoveredDevice"), 0);

  w.m().setCredential(" 12345678 ");
  runDetached(w.m().lookupSerial());
  w.settle();
  EXPECT_EQ(w.m().message(), "Looking up Bambu printer details...");
  EXPECT_EQ(w.m().lookupButtonText(), "Looking up...");
  EXPECT_FALSE(w.m().showScanProgress());
  EXPECT_EQ(w.last("enrichDiscoveredDevice")->args, (QStringList{"12345678", found::bambuBare().deviceKey(), "maker"}));
  w.complete("enrichDiscoveredDevice");
  EXPECT_TRUE(w.m().message()->startsWith("Could not read the serial automatically."));
  EXPECT_FALSE(w.m().lookingUpSerial());

  runDetached(w.m().lookupSerial());
  w.settle();
  w.fail("enrichDiscoveredDevice", std::make_exception_ptr(StateError("timeout")));
  EXPECT_EQ(w.m().message(), "Looking up Bambu printer details...");
  EXPECT_FALSE(w.m().lookingUpSerial());

  runDetached(w.m().lookupSerial());
  w.settle();
  DiscoveredDevice completed = found::bambuBare();
  completed.serial = "01S00C555500005";
  w.manager.discoveredDevices = {completed};
  w.complete("enrichDiscoveredDevice", std::any(std::optional<DiscoveredDevice>(completed)));
  EXPECT_EQ(w.m().message(), "Found serial 01S00C555500005.");
  EXPECT_EQ(w.m().serial(), "01S00C555500005");
  EXPECT_TRUE(w.m().nextEnabled());
}

TEST(WizardModel, ModelOverrideQuestionAndNote) {
  WizardFixture w;
  w.pick(PrinterType::bambu, found::p1s());
  EXPECT_EQ(w.m().detectedMake(), "Bambu P1S");
  EXPECT_EQ(w.m().currentModelChoice(), "Bambu P1S");
  EXPECT_EQ(w.m().modelNote().kind, AddPrinterWizardModel::ModelNote::Kind::none);

  runDetached(w.m().pickModel("Bambu X1C"));
  w.settle();
  ASSERT_EQ(w.questions.asked.size(), 1);
  const Question q = w.questions.asked[0];
  EXPECT_EQ(q.title, "Override the detected model?");
  EXPECT_EQ(q.text,
            "Discovery detected this printer as Bambu P1S, but you are choosing Bambu X1C.\n\nThe model determines the "
            "G-code and motion commands Bridge sends. Selecting the wrong model can cause failed prints or physically "
            "damage the printer. Only override if you are certain the detected model is wrong.");
  EXPECT_EQ(q.noText, "Keep Bambu P1S");
  EXPECT_EQ(q.yesText, "Use Bambu X1C");
  EXPECT_EQ(w.m().selectedBambuMake(), "Bambu P1S") << "kept";

  w.questions.answer = true;
  runDetached(w.m().pickModel("Bambu X1C"));
  w.settle();
  EXPECT_EQ(w.m().selectedBambuMake(), "Bambu X1C");
  const auto note = w.m().modelNote();
  EXPECT_EQ(note.kind, AddPrinterWizardModel::ModelNote::Kind::overriding);
  EXPECT_EQ(note.text,
            "Overriding the detected model (Bambu P1S). The wrong model sends incompatible G-code and can fail prints "
            "or damage the printer.");

  // Nothing detected, nothing chosen: the hint; a pick is taken without a question.
  WizardFixture bare;
  bare.pick(PrinterType::bambu, found::bambuBare());
  EXPECT_EQ(bare.m().modelNote().kind, AddPrinterWizardModel::ModelNote::Kind::pickHint);
  runDetached(bare.m().pickModel("Bambu A1"));
  bare.settle();
  EXPECT_TRUE(bare.questions.asked.isEmpty());
  EXPECT_EQ(bare.m().selectedBambuMake(), "Bambu A1");

  // Prusa: the make comes from the host name on selection.
  WizardFixture prusa;
  DiscoveredDevice xl = found::mk4();
  xl.name = "prusa-xl";
  xl.model = std::nullopt;
  prusa.pick(PrinterType::prusa, xl);
  EXPECT_EQ(prusa.m().prusaMake(), "Prusa XL");
}

TEST(WizardModel, TheModelThePrinterNamesIsPreselected) {
  // Klipper printers: the brand's one model, or the make the host name names.
  struct Case {
    const char* name;
    PrinterType brand;
    QString host;
    std::optional<QString> make;
  };
  const Case cases[] = {
      {"snapmaker", PrinterType::snapmaker, "u1", "Snapmaker U1"},
      {"qidi plus 4", PrinterType::qidi, "qidi-plus4-3a1f", "Qidi Plus 4"},
      {"qidi q1 pro", PrinterType::qidi, "Q1_Pro", "Qidi Q1 Pro"},
      {"qidi x-max 3", PrinterType::qidi, "x-max3", "Qidi X-Max 3"},
      {"qidi, name tells nothing", PrinterType::qidi, "mainsailos", std::nullopt},
      {"neptune: four candidates", PrinterType::elegoo, "neptune", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    const auto protocol = c.brand == PrinterType::elegoo ? std::optional(ElegooProtocol::moonraker) : std::nullopt;
    w.pick(c.brand, device(c.brand, "192.168.1.60", "board77", std::nullopt, protocol, c.host));
    EXPECT_EQ(w.m().selectedMoonrakerMake(), c.make);
    EXPECT_EQ(w.m().canAdd(), c.make.has_value());
    // A pick of the user replaces it, and a new selection of the device keeps the pick.
    const QString other = w.m().moonrakerMakeOptions().last();
    w.m().pickMoonrakerMake(other);
    w.m().applyDeviceSelection(w.m().selectedKey().value_or(""), false);
    EXPECT_EQ(w.m().selectedMoonrakerMake(), other);
  }

  // Bambu: the serial lookup that reads the model preselects it, so Register is ready.
  WizardFixture w;
  w.pick(PrinterType::bambu, found::bambuBare());
  w.m().setCredential("12345678");
  w.m().next();
  runDetached(w.m().lookupSerial());
  w.settle();
  DiscoveredDevice completed = found::bambuBare();
  completed.serial = "01P00A456700009";
  completed.model = "C12";
  w.manager.discoveredDevices = {completed};
  w.complete("enrichDiscoveredDevice", std::any(std::optional<DiscoveredDevice>(completed)));
  w.m().next();
  EXPECT_EQ(w.m().currentStep(), Step::confirm);
  EXPECT_EQ(w.m().detectedMake(), "Bambu P1S");
  EXPECT_EQ(w.m().currentModelChoice(), "Bambu P1S");
  EXPECT_TRUE(w.m().registerEnabled());
}

TEST(WizardModel, TextsOfTheCredentialAndConfirmSteps) {
  struct Case {
    const char* name;
    PrinterType brand;
    DiscoveredDevice d;
    QString label;
    AddPrinterWizardModel::ConfirmContent confirm;
    QStringList makes;
  };
  using C = AddPrinterWizardModel::ConfirmContent;
  const QStringList neptunes{"Elegoo Neptune 4", "Elegoo Neptune 4 Pro", "Elegoo Neptune 4 Plus",
                             "Elegoo Neptune 4 Max"};
  const Case cases[] = {
      {"bambu", PrinterType::bambu, found::x1c(), "Bambu LAN Access Code", C::model, {}},
      {"prusa", PrinterType::prusa, found::mk4(), "PrusaLink password / API key", C::model, {}},
      // The Klipper choices follow the brand, not the device.
      {"cc2", PrinterType::elegoo, found::cc2(), "Centauri Carbon 2 access code", C::elegooResult, neptunes},
      {"neptune", PrinterType::elegoo, found::neptune(), "Moonraker API key (only if required)", C::klipper, neptunes},
      {"snapmaker", PrinterType::snapmaker, found::snapmaker(), "Moonraker API key (only if required)", C::klipper,
       {"Snapmaker U1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.pick(c.brand, c.d);
    EXPECT_EQ(w.m().credentialLabel(), c.label);
    EXPECT_EQ(w.m().confirmContent(), c.confirm);
    EXPECT_EQ(w.m().moonrakerMakeOptions(), c.makes);
  }
  WizardFixture w;
  EXPECT_EQ(w.m().credentialLabel(), "LAN credential");
  EXPECT_TRUE(w.m().obscureCredential());
  EXPECT_EQ(w.m().credentialToggleTooltip(), "Show");
  w.m().toggleObscureCredential();
  EXPECT_EQ(w.m().credentialToggleTooltip(), "Hide");

  // The Centauri Carbon's reported rows.
  WizardFixture cc1;
  cc1.pick(PrinterType::elegoo, found::cc1Bare());
  const auto rows = cc1.m().elegooResultRows();
  ASSERT_EQ(rows.size(), 5);
  EXPECT_EQ(rows[3].label, "Serial");
  EXPECT_EQ(rows[3].value, "not reported");
  EXPECT_EQ(rows[4].value, "SDCP (UDP :3000)");
  EXPECT_TRUE(cc1.m().elegooResultNote().startsWith("No access code is needed"));
  EXPECT_FALSE(cc1.m().registerEnabled());
}

TEST(WizardModel, RegistrationArgumentsByFamily) {
  struct Case {
    const char* name;
    PrinterType brand;
    DiscoveredDevice d;
    QString credential;
    QString make;
    QStringList args;  // credential, the family's make, key, serial, user
  };
  const Case cases[] = {
      {"bambu", PrinterType::bambu, found::x1c(), " 12345678 ", "",
       {"12345678", "Bambu X1C", found::x1c().deviceKey(), "01S00C123400001", "maker"}},
      {"prusa", PrinterType::prusa, found::mk4(), "pw", "",
       {"pw", "Prusa MK4", found::mk4().deviceKey(), "CZPX1234X004XK56789", "maker"}},
      {"centauri carbon", PrinterType::elegoo, found::cc1(), "", "",
       {"", "", found::cc1().deviceKey(), "E1CC00010000", "maker"}},
      {"qidi", PrinterType::qidi, found::qidi(), "", "QIDI Q1 Pro",
       {"", "QIDI Q1 Pro", found::qidi().deviceKey(), "qidi-192.168.1.54", "maker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardFixture w;
    w.pick(c.brand, c.d);
    w.m().setCredential(c.credential);
    if (!c.make.isEmpty()) w.m().pickMoonrakerMake(c.make);
    runDetached(w.m().addPrinter(false));
    w.settle();
    ASSERT_EQ(w.count("addPrinter"), 1);
    EXPECT_EQ(w.last("addPrinter")->args, c.args);
    EXPECT_EQ(w.m().registerPrinterText(), "Registering...");
    EXPECT_EQ(w.m().registerAnotherText(), "Registering...");
    EXPECT_FALSE(w.m().cancelEnabled());
    EXPECT_FALSE(w.m().backEnabled());
    EXPECT_FALSE(w.m().registerEnabled());
    // The device stays selected while it leaves the list.
    w.manager.discoveredDevices.clear();
    w.manager.notify();
    EXPECT_EQ(w.m().selected(), c.d);
    w.complete("addPrinter");
    EXPECT_EQ(w.closes, 1);
    EXPECT_TRUE(w.notices.isEmpty());
  }
}

TEST(WizardModel, RegistrationFailureAndAddAnother) {
  WizardFixture w;
  w.pick(PrinterType::bambu, found::x1c());
  w.m().setCredential("12345678");
  w.m().next();
  w.m().next();
  runDetached(w.m().addPrinter(false));
  w.settle();
  w.fail("addPrinter", std::make_exception_ptr(StateError("Access code rejected by the printer.")));
  EXPECT_EQ(w.notices, QStringList{"Access code rejected by the printer."});
  EXPECT_EQ(w.closes, 0);
  EXPECT_EQ(w.m().currentStep(), Step::confirm);
  EXPECT_EQ(w.m().credential(), "12345678");
  EXPECT_TRUE(w.m().registerEnabled());
  EXPECT_EQ(w.m().registerPrinterText(), "Register Printer");

  runDetached(w.m().addPrinter(true));
  w.settle();
  PrinterConfig added;
  added.ipAddress = found::x1c().ip;
  w.manager.printerList = {added};
  w.complete("addPrinter");
  EXPECT_EQ(w.notices.last(), "Bambu X1C registered. Set up the next printer.");
  EXPECT_EQ(w.closes, 0);
  EXPECT_EQ(w.m().currentStep(), Step::find);
  EXPECT_EQ(w.m().ip(), found::x1c().ip);
  EXPECT_EQ(w.m().credential(), "");
  EXPECT_EQ(w.m().serial(), "");
  EXPECT_FALSE(w.m().selectedKey());
  EXPECT_FALSE(w.m().message());
  EXPECT_FALSE(w.m().registering());

  // Prusa goes back to its password step, the user name kept.
  WizardFixture p;
  p.pick(PrinterType::prusa, found::mk4());
  p.m().setCredential("pw");
  p.m().setPrusaUsernameField("admin");
  runDetached(p.m().addPrinter(true));
  p.settle();
  EXPECT_EQ(p.last("addPrinter")->args.last(), "admin");
  p.complete("addPrinter");
  EXPECT_EQ(p.m().currentStep(), Step::credential);
  EXPECT_EQ(p.m().credential(), "");
  EXPECT_EQ(p.m().prusaUsernameField(), "admin");
}

TEST(WizardModel, OutcomesAfterTheWizardClosedAreDropped) {
  // A registration running when the wizard is discarded completes in the manager and
  // shows nothing.
  WizardFixture w;
  w.questions.answer = true;
  w.pick(PrinterType::elegoo, found::cc1());
  runDetached(w.m().addPrinter(false));
  w.settle();
  runDetached(w.m().requestClose());
  w.settle();
  EXPECT_EQ(w.closes, 1);
  w.fail("addPrinter", std::make_exception_ptr(StateError("refused")));
  EXPECT_TRUE(w.notices.isEmpty());
  EXPECT_TRUE(w.m().registering());
  EXPECT_EQ(w.closes, 1);

  // The model deleted while a check and a question wait.
  WizardFixture gone;
  gone.questions.answer = std::nullopt;
  gone.m().selectBrand(PrinterType::bambu);
  gone.m().setIp(found::x1c().ip);
  runDetached(gone.m().checkIp());
  gone.settle();
  gone.saved = SavedLanCredential{"01S00C123400001", found::x1c().ip, "1", {}};
  gone.manager.discoveredDevices = {found::x1c()};
  gone.complete("discoverAtIp", std::any(QList<DiscoveredDevice>{found::x1c()}));
  ASSERT_EQ(gone.questions.pending.size(), 1u);
  gone.model.reset();
  gone.questions.pending.front()->complete(std::any(true));
  gone.settle();
}
