#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/fake_manager.h"
#include "support/gallery.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/printers/printers_page.h"
#include "ui/theme.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/printers/printer_table.h"

namespace {

PrinterConfig printer(const QString& id, PrinterType type, const QString& lanSerial, const QString& ip,
                      std::optional<QString> model = std::nullopt, std::optional<QString> cloudSerial = std::nullopt) {
  PrinterConfig config;
  config.id = id;
  config.type = type;
  config.lanSerial = lanSerial;
  config.ipAddress = ip;
  config.model = model;
  config.cloudSerial = cloudSerial;
  config.registered = cloudSerial.has_value();
  return config;
}

PrinterRuntimeState state(bool lan, bool cloud, std::optional<QString> error = std::nullopt) {
  PrinterRuntimeState s;
  s.lanConnected = lan;
  s.cloudConnected = cloud;
  s.connection = lan && cloud ? BridgeConnectionState::online
                 : lan        ? BridgeConnectionState::lanOnly
                              : BridgeConnectionState::offline;
  s.cloudError = error;
  s.lastReportAt = QDateTime(QDate(2026, 12, 15), QTime(11, 35), Qt::LocalTime);
  return s;
}

// The shell on the printers page in a 1100x720 window.
struct Window {
  FakeBridgeManager manager;
  QWidget window;
  AppShell* shell = nullptr;

  explicit Window(bool credentials) {
    AppTheme::apply(*qApp);
    if (credentials) manager.storedCredentials = {QStringLiteral("maker@example.org"), QStringLiteral("482913")};
    manager.isCloudConnected = credentials;
    manager.statusSummary = QStringLiteral("Connected to Halcy Cloud (cloud.halcy.example).");
  }

  void show() {
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(AppContext{&manager, nullptr, nullptr}, ShellPages::standard(), &window);
    layout->addWidget(shell);
    window.show();
    QApplication::setActiveWindow(&window);
  }

  // Fills the table with one printer for each state a row can be in.
  void fleet() {
    const QString elegoo = QStringLiteral("E1A2B3C40000000000");
    PrinterConfig x1c = printer("a", PrinterType::bambu, "01S00C123400001", "192.168.1.40", "BL-P001", "HC-2F81K");
    x1c.name = QStringLiteral("Workshop X1C");
    manager.printerList = {
        x1c,
        printer("b", PrinterType::bambu, "01P00A456700002", "192.168.1.41", "Bambu P1S", "HC-7Q2LD"),
        printer("c", PrinterType::elegoo, elegoo, "192.168.1.42", "Elegoo Centauri Carbon 2", elegoo),
        printer("d", PrinterType::prusa, "CZPX1234X004XK56789", "192.168.1.43", "Prusa MK4", "HC-91MZP"),
        printer("e", PrinterType::qidi, "qidi-q1-8821", "192.168.1.44"),
        printer("f", PrinterType::snapmaker, "SM-U1-0042", "192.168.1.45", "Snapmaker U1", "HC-3BX0A"),
        printer("g", PrinterType::bambu, "03W00X998800003", "192.168.1.46", "N2S", "HC-AA1C7"),
    };
    manager.printerList[2].elegooProtocol = ElegooProtocol::cc2;
    manager.runtime["a"] = state(true, true);
    PrinterRuntimeState devOff = state(true, true);
    devOff.developerMode = false;
    devOff.cameraHealth = CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("LiveView is off"),
                                       QStringLiteral("The printer does not stream its camera on the LAN."),
                                       QStringLiteral("On the printer: Settings \u2192 LAN Mode Liveview \u2192 on.")};
    manager.runtime["b"] = devOff;
    PrinterRuntimeState rejected = state(true, false);
    rejected.accessCodeRejected = true;
    manager.runtime["c"] = rejected;
    PrinterRuntimeState elsewhere = state(true, false, QStringLiteral("Registered to another computer"));
    elsewhere.cloudKeyRejected = true;
    manager.runtime["d"] = elsewhere;
    manager.runtime["e"] = PrinterRuntimeState{};
    manager.searchStatus["e"] = PrinterSearchStatus::notFound;
    manager.runtime["f"] = state(false, false);
    manager.searchStatus["f"] = PrinterSearchStatus::searching;
    PrinterRuntimeState camera = state(true, true, QStringLiteral("Upload quota reached"));
    camera.cameraHealth = CameraHealth{CameraIssueKind::captureFailed, QStringLiteral("Camera capture failed"),
                                       QString(), QString()};
    manager.runtime["g"] = camera;
    manager.notify();
  }

  QWidget* row(const QString& id) const {
    auto* page = qobject_cast<PrintersPage*>(shell->page());
    return page && page->table() ? page->table()->rowWidget(id) : nullptr;
  }
  void click(const QString& id, const QString& control) {
    QWidget* r = row(id);
    ASSERT_NE(r, nullptr) << id.toStdString();
    auto* target = r->findChild<QAbstractButton*>(control);
    ASSERT_NE(target, nullptr) << control.toStdString();
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
  }
  template <typename T = QAbstractButton>
  T* inSheet(const QString& name) const {
    ModalSheet* top = ModalSheet::topIn(&window);
    return top ? top->content()->findChild<T*>(name) : nullptr;
  }
  void closeSheet() {
    if (ModalSheet* top = ModalSheet::topIn(&window)) top->done(ModalSheet::dismissed);
    QCoreApplication::processEvents();
  }
  void shoot(const QString& name) { EXPECT_FALSE(gallery::shoot(window, name).isNull()) << name.toStdString(); }
};

}  // namespace

TEST(Gallery, PrintersPage) {
  {
    Window w(false);
    w.show();
    w.shoot(QStringLiteral("printers-empty-no-credentials"));
  }
  {
    Window w(true);
    w.show();
    w.shoot(QStringLiteral("printers-empty"));
    w.fleet();
    ASSERT_TRUE(waitUntil([&] { return w.row("g") != nullptr; }));
    // The README's docs/printers-page.png is a copy of this one.
    w.shoot(QStringLiteral("printers-table"));
  }
  {
    Window w(false);
    w.show();
    w.fleet();
    ASSERT_TRUE(waitUntil([&] { return w.row("g") != nullptr; }));
    w.shoot(QStringLiteral("printers-table-no-credentials"));
  }
}

TEST(Gallery, PrinterDialogs) {
  Window w(true);
  w.show();
  w.fleet();
  ASSERT_TRUE(waitUntil([&] { return w.row("g") != nullptr; }));

  w.click("c", "accessCodeChip");
  w.shoot(QStringLiteral("dialog-access-code-idle"));
  QTest::keyClicks(w.inSheet<QLineEdit>("accessCodeField"), QStringLiteral("41275983"));
  QTest::mouseClick(w.inSheet("accessCodeSave"), Qt::LeftButton);
  w.shoot(QStringLiteral("dialog-access-code-busy"));
  w.manager.last("updateAccessCode")
      ->fail(QStringLiteral("The printer refused the access code. Check the code on the printer's screen and try "
                            "again."));
  ASSERT_TRUE(waitUntil([&] { return w.inSheet<QLineEdit>("accessCodeField")->isEnabled(); }));
  w.shoot(QStringLiteral("dialog-access-code-error"));
  QTest::mouseClick(w.inSheet("accessCodeVisibility"), Qt::LeftButton);
  w.shoot(QStringLiteral("dialog-access-code-shown"));
  w.closeSheet();

  // A Klipper printer is asked for its API key.
  w.manager.printerList[4].model = QStringLiteral("Qidi Q1 Pro");
  PrinterRuntimeState keyed;
  keyed.lanConnected = true;
  keyed.accessCodeRejected = true;
  w.manager.runtime["e"] = keyed;
  w.manager.notify();
  ASSERT_TRUE(waitUntil([&] { return w.row("e")->findChild<QAbstractButton*>("accessCodeChip") != nullptr; }));
  w.click("e", "accessCodeChip");
  w.shoot(QStringLiteral("dialog-api-key-idle"));
  w.closeSheet();
  w.manager.runtime["e"] = PrinterRuntimeState{};
  w.manager.notify();
  ASSERT_TRUE(waitUntil([&] { return w.row("e")->findChild<QAbstractButton*>("findPrinterChip") != nullptr; }));

  w.click("e", "findPrinterChip");
  w.shoot(QStringLiteral("dialog-find-printer-idle"));
  QTest::keyClicks(w.inSheet<QLineEdit>("printerAddressField"), QStringLiteral("192.168.1.60"));
  QTest::mouseClick(w.inSheet("findPrinterSave"), Qt::LeftButton);
  w.shoot(QStringLiteral("dialog-find-printer-checking"));
  w.manager.last("setPrinterAddress")
      ->fail(QStringLiteral("Nothing answered at 192.168.1.60. Check the address on the printer's screen, and that "
                            "the printer is turned on."));
  ASSERT_TRUE(waitUntil([&] { return w.inSheet("findPrinterSearch")->isEnabled(); }));
  w.shoot(QStringLiteral("dialog-find-printer-error"));
  QTest::mouseClick(w.inSheet("findPrinterSearch"), Qt::LeftButton);
  w.shoot(QStringLiteral("dialog-find-printer-searching"));
  w.manager.last("searchForPrinter")->complete(false);
  ASSERT_TRUE(waitUntil([&] { return w.inSheet("findPrinterSearch")->isEnabled(); }));
  w.shoot(QStringLiteral("dialog-find-printer-not-found"));
  w.closeSheet();

  const std::pair<const char*, const char*> others[] = {
      {"a", "modelCell"},          {"e", "modelCell"},        {"a", "unbindButton"}, {"d", "reregisterChip"},
      {"b", "cameraIssueButton"},  {"g", "cameraIssueButton"}, {"b", "devModeChip"},
  };
  const char* names[] = {"dialog-model-picker",  "dialog-model-picker-unset", "dialog-unbind",
                         "dialog-reregister",    "dialog-camera-liveview-off", "dialog-camera-failed",
                         "dialog-dev-mode-help"};
  for (size_t i = 0; i < std::size(others); ++i) {
    w.click(QString::fromLatin1(others[i].first), QString::fromLatin1(others[i].second));
    w.shoot(QString::fromLatin1(names[i]));
    w.closeSheet();
  }
}
