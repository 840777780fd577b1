#include <QPointer>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <stdexcept>

#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/printers/printer_dialog_models.h"

namespace {

PrinterConfig printer(PrinterType type, std::optional<ElegooProtocol> protocol = std::nullopt) {
  PrinterConfig config;
  config.id = QStringLiteral("p1");
  config.type = type;
  config.elegooProtocol = protocol;
  config.lanSerial = QStringLiteral("LAN-1");
  config.ipAddress = QStringLiteral("192.168.1.77");
  return config;
}

// Operations that stay pending until the test ends them, as the fake manager's do.
struct PendingOps {
  std::deque<std::shared_ptr<FakeCall>> calls;

  FakeCall* last() { return calls.empty() ? nullptr : calls.back().get(); }
  template <typename T>
  QCoro::Task<T> start(const QString& name, QStringList args) {
    calls.push_back(std::make_shared<FakeCall>(name, std::move(args)));
    return FakeCall::outcome<T>(calls.back());
  }
  AccessCodeDialogModel::Save save() {
    return [this](QString code) { return start<void>(QStringLiteral("updateAccessCode"), {code}); };
  }
  FindPrinterDialogModel::SetAddress setAddress() {
    return [this](QString address) { return start<void>(QStringLiteral("setPrinterAddress"), {address}); };
  }
  FindPrinterDialogModel::Search search() {
    return [this] { return start<bool>(QStringLiteral("searchForPrinter"), {}); };
  }
  ~PendingOps() {
    for (const auto& call : calls) call->fail(QStringLiteral("test over"));
  }
};

}  // namespace

TEST(AccessCodeDialogModel, TextsByFamily) {
  const QString bambuText = QStringLiteral(
      "The printer refused the saved access code. It changes whenever Developer Mode or LAN Only Mode is toggled. "
      "Read the current code on the printer (Settings \u2192 Network / WLAN).");
  const QString cc2Text = QStringLiteral(
      "The printer refused the saved access code. Read the current code on the printer's LAN Only Mode screen.");
  const QString keyText = QStringLiteral(
      "The printer's Moonraker API now requires a key. Copy the API key from the printer's web page "
      "(http://192.168.1.77) settings.");
  struct Case {
    const char* name;
    PrinterConfig printer;
    QString title, label, explanation;
  };
  const QString rejected = QStringLiteral("Access code rejected");
  const QString keyRequired = QStringLiteral("API key required");
  const Case cases[] = {
      {"bambu", printer(PrinterType::bambu), rejected, "Access code", bambuText},
      {"centauri carbon 2", printer(PrinterType::elegoo, ElegooProtocol::cc2), rejected, "Access code", cc2Text},
      {"centauri carbon", printer(PrinterType::elegoo, ElegooProtocol::cc1), rejected, "Access code", bambuText},
      {"elegoo without protocol", printer(PrinterType::elegoo), rejected, "Access code", bambuText},
      {"elegoo on moonraker", printer(PrinterType::elegoo, ElegooProtocol::moonraker), keyRequired, "API key",
       keyText},
      {"qidi", printer(PrinterType::qidi), keyRequired, "API key", keyText},
      {"snapmaker", printer(PrinterType::snapmaker), keyRequired, "API key", keyText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessCodeDialogModel model(c.printer, {});
    EXPECT_EQ(model.title(), c.title);
    EXPECT_EQ(model.fieldLabel(), c.label);
    EXPECT_EQ(model.explanation(), c.explanation);
  }
  PrinterConfig registered = printer(PrinterType::bambu);
  registered.cloudSerial = QStringLiteral("HC-42");
  EXPECT_EQ(AccessCodeDialogModel(registered, {}).nameLine(), "HC-42 \u00B7 192.168.1.77");
  EXPECT_EQ(AccessCodeDialogModel(printer(PrinterType::bambu), {}).nameLine(), "LAN-1 \u00B7 192.168.1.77");
}

TEST(AccessCodeDialogModel, BusyWhileCheckingThenErrorOrSuccess) {
  PendingOps ops;
  AccessCodeDialogModel model(printer(PrinterType::bambu), ops.save());
  QSignalSpy succeeded(&model, &AccessCodeDialogModel::succeeded);

  runDetached(model.save(QStringLiteral(" 12345678 ")));
  EXPECT_TRUE(model.busy());
  EXPECT_FALSE(model.idle());
  ASSERT_EQ(ops.calls.size(), 1u);
  EXPECT_EQ(ops.last()->args, QStringList{" 12345678 "});  // as typed; the manager trims
  runDetached(model.save(QStringLiteral("again")));        // Enter while busy does nothing
  EXPECT_EQ(ops.calls.size(), 1u);

  ops.last()->fail(QStringLiteral("Enter the access code."));
  ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
  EXPECT_EQ(model.error(), QStringLiteral("Enter the access code."));
  EXPECT_EQ(succeeded.count(), 0);

  // A new try clears the old error while it runs; a plain error shows its text.
  runDetached(model.save(QStringLiteral("87654321")));
  EXPECT_EQ(model.error(), std::nullopt);
  ops.last()->failWith(std::make_exception_ptr(std::runtime_error("Connection refused")));
  ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
  EXPECT_EQ(model.error(), QStringLiteral("Connection refused"));

  runDetached(model.save(QStringLiteral("11223344")));
  ops.last()->complete();
  ASSERT_TRUE(waitUntil([&] { return succeeded.count() == 1; }));
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(model.error(), std::nullopt);
}

TEST(FindPrinterDialogModel, SaveAndSearchShowTheirProgressAndResults) {
  PendingOps ops;
  FindPrinterDialogModel model(printer(PrinterType::bambu), ops.setAddress(), ops.search());
  QSignalSpy succeeded(&model, &FindPrinterDialogModel::succeeded);
  EXPECT_EQ(model.nameLine(), "LAN-1 \u00B7 last seen at 192.168.1.77");
  EXPECT_FALSE(model.busy());

  runDetached(model.saveAddress(QStringLiteral("printer.local")));
  EXPECT_EQ(model.busyLabel(), QStringLiteral("Checking with the printer\u2026"));
  runDetached(model.searchAgain());  // ignored while busy
  EXPECT_EQ(ops.calls.size(), 1u);
  EXPECT_EQ(ops.last()->args, QStringList{"printer.local"});
  ops.last()->fail(QStringLiteral("Enter an address like 192.168.1.50."));
  ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
  EXPECT_EQ(model.error(), QStringLiteral("Enter an address like 192.168.1.50."));

  runDetached(model.searchAgain());
  EXPECT_EQ(model.busyLabel(), QStringLiteral("Searching the network \u2014 this takes up to a minute\u2026"));
  EXPECT_EQ(model.error(), std::nullopt);
  ops.last()->complete(false);
  ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
  EXPECT_EQ(model.error(), QStringLiteral("Still not found. Check the printer is on, or enter its address below."));
  EXPECT_EQ(succeeded.count(), 0);

  runDetached(model.searchAgain());
  ops.last()->complete(true);
  ASSERT_TRUE(waitUntil([&] { return succeeded.count() == 1; }));
  EXPECT_EQ(model.error(), std::nullopt);

  runDetached(model.saveAddress(QStringLiteral("192.168.1.80")));
  ops.last()->complete();
  ASSERT_TRUE(waitUntil([&] { return succeeded.count() == 2; }));
}

TEST(PrinterDialogModels, ResultsAfterTheDialogWentAreDropped) {
  PendingOps ops;
  QPointer<AccessCodeDialogModel> access = new AccessCodeDialogModel(printer(PrinterType::bambu), ops.save());
  QPointer<FindPrinterDialogModel> find =
      new FindPrinterDialogModel(printer(PrinterType::bambu), ops.setAddress(), ops.search());
  runDetached(access->save(QStringLiteral("12345678")));
  runDetached(find->searchAgain());
  delete access;
  delete find;
  ops.calls[0]->fail(QStringLiteral("The printer did not answer."));
  ops.calls[1]->complete(true);
  // Nothing left waiting and nothing touched freed memory (the sanitizers watch).
  ASSERT_TRUE(waitUntil([] { return InFlightWork::count() == 0; }));
}

TEST(ModelPickerModel, ListAndInitialSelectionByFamily) {
  auto with = [](PrinterType type, std::optional<QString> model, std::optional<ElegooProtocol> protocol = {}) {
    PrinterConfig config = printer(type, protocol);
    config.model = model;
    return config;
  };
  const QStringList neptune = {"Elegoo Neptune 4", "Elegoo Neptune 4 Pro", "Elegoo Neptune 4 Plus",
                               "Elegoo Neptune 4 Max"};
  const QStringList centauri = {"Elegoo Centauri Carbon", "Elegoo Centauri Carbon 2"};
  struct Case {
    const char* name;
    PrinterConfig printer;
    int count;
    QString first;
    QString initial;
  };
  const Case cases[] = {
      {"bambu without model", with(PrinterType::bambu, std::nullopt), 13, "Bambu A1 Mini", "Bambu A1 Mini"},
      {"bambu model code starts on its make name", with(PrinterType::bambu, QStringLiteral("C12")), 13,
       "Bambu A1 Mini", "Bambu P1S"},
      {"prusa blank model", with(PrinterType::prusa, QStringLiteral("  ")), 8, "Prusa MK4", "Prusa MK4"},
      {"prusa make name", with(PrinterType::prusa, QStringLiteral("Prusa XL")), 8, "Prusa MK4", "Prusa XL"},
      {"elegoo on moonraker, whatever is stored",
       with(PrinterType::elegoo, QStringLiteral("Elegoo Centauri Carbon"), ElegooProtocol::moonraker), 4,
       "Elegoo Neptune 4", "Elegoo Neptune 4"},
      {"elegoo on moonraker with a Neptune",
       with(PrinterType::elegoo, QStringLiteral("Elegoo Neptune 4 Max"), ElegooProtocol::moonraker), 4,
       "Elegoo Neptune 4", "Elegoo Neptune 4 Max"},
      {"elegoo cc2", with(PrinterType::elegoo, QStringLiteral("CC2"), ElegooProtocol::cc2), 2,
       "Elegoo Centauri Carbon", "Elegoo Centauri Carbon 2"},
      {"elegoo without protocol or model", with(PrinterType::elegoo, std::nullopt), 2, "Elegoo Centauri Carbon",
       "Elegoo Centauri Carbon"},
      {"qidi", with(PrinterType::qidi, std::nullopt), 8, "Qidi Q1 Pro", "Qidi Q1 Pro"},
      {"snapmaker", with(PrinterType::snapmaker, QStringLiteral("U1")), 1, "Snapmaker U1", "Snapmaker U1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelPickerModel picker = ModelPickerModel::forPrinter(c.printer);
    EXPECT_EQ(picker.names.size(), c.count);
    EXPECT_EQ(picker.names.first(), c.first);
    ASSERT_GE(picker.initialIndex, 0);
    EXPECT_EQ(picker.names[picker.initialIndex], c.initial);
  }
  EXPECT_EQ(ModelPickerModel::forPrinter(with(PrinterType::elegoo, {}, ElegooProtocol::moonraker)).names, neptune);
  EXPECT_EQ(ModelPickerModel::forPrinter(with(PrinterType::elegoo, {}, ElegooProtocol::cc1)).names, centauri);
}

TEST(CameraIssueDialogModel, ShowsOnlyTheTextsItHas) {
  PrinterConfig config = printer(PrinterType::bambu);
  config.cloudSerial = QStringLiteral("HC-42");
  const CameraIssueDialogModel bare =
      CameraIssueDialogModel::from(config, CameraHealth{CameraIssueKind::captureFailed, "Camera failed", "", ""});
  EXPECT_EQ(bare.iconColor, QColor(0xE85D5D));
  EXPECT_EQ(bare.title, "Camera failed");
  EXPECT_EQ(bare.nameLine, "HC-42");
  EXPECT_EQ(bare.ipLine, "IP: 192.168.1.77");
  EXPECT_EQ(bare.detail, std::nullopt);
  EXPECT_EQ(bare.hint, std::nullopt);
  const CameraIssueDialogModel full = CameraIssueDialogModel::from(
      config, CameraHealth{CameraIssueKind::liveviewOff, "LiveView is off", "The printer's camera stream is off.",
                           "Turn on LAN Mode Liveview."});
  EXPECT_EQ(full.iconColor, QColor(0xE89B3C));
  EXPECT_EQ(full.detail, QStringLiteral("The printer's camera stream is off."));
  EXPECT_EQ(full.hint, QStringLiteral("Turn on LAN Mode Liveview."));
}
