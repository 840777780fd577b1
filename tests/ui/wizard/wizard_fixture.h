#pragma once

#include <QScrollArea>
#include <QStringList>
#include <any>
#include <deque>
#include <memory>
#include <optional>

#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/wizard/add_printer_wizard_model.h"
#include "ui/wizard/add_printer_dialog.h"

using Step = AddPrinterWizardModel::Step;
using Question = AddPrinterWizardModel::Question;

inline DiscoveredDevice device(PrinterType brand, const QString& ip, const QString& serial,
                               std::optional<QString> model = std::nullopt,
                               std::optional<ElegooProtocol> protocol = std::nullopt, const QString& name = {}) {
  DiscoveredDevice d;
  d.brand = brand;
  d.ip = ip;
  d.serial = serial;
  d.model = std::move(model);
  d.elegooProtocol = protocol;
  d.name = name;
  return d;
}

// One found printer of each kind the wizard tells apart.
namespace found {
inline DiscoveredDevice x1c() {
  return device(PrinterType::bambu, "192.168.1.40", "01S00C123400001", QStringLiteral("BL-P001"));
}
inline DiscoveredDevice p1s() {
  return device(PrinterType::bambu, "192.168.1.41", "01P00A456700002", QStringLiteral("Bambu P1S"));
}
// A Bambu printer that told neither serial nor model.
inline DiscoveredDevice bambuBare() { return device(PrinterType::bambu, "192.168.1.49", "unknown-192.168.1.49"); }
inline DiscoveredDevice mk4() {
  return device(PrinterType::prusa, "192.168.1.43", "CZPX1234X004XK56789", QStringLiteral("MK4"), std::nullopt,
                QStringLiteral("prusa-mk4"));
}
inline DiscoveredDevice prusaBare() { return device(PrinterType::prusa, "192.168.1.44", "prusa-192.168.1.44"); }
inline DiscoveredDevice cc1() {
  return device(PrinterType::elegoo, "192.168.1.50", "E1CC00010000", QStringLiteral("Centauri Carbon"),
                ElegooProtocol::cc1);
}
inline DiscoveredDevice cc1Bare() {
  return device(PrinterType::elegoo, "192.168.1.51", "elegoo-192.168.1.51", QStringLiteral("Centauri Carbon"),
                ElegooProtocol::cc1);
}
inline DiscoveredDevice cc2() {
  return device(PrinterType::elegoo, "192.168.1.52", "E2CC00020000", QStringLiteral("Centauri Carbon 2"),
                ElegooProtocol::cc2);
}
inline DiscoveredDevice neptune() {
  return device(PrinterType::elegoo, "192.168.1.53", "NEP4BOARD01", std::nullopt, ElegooProtocol::moonraker,
                QStringLiteral("neptune4"));
}
inline DiscoveredDevice qidi() {
  return device(PrinterType::qidi, "192.168.1.54", "qidi-192.168.1.54", std::nullopt, std::nullopt,
                QStringLiteral("q1pro"));
}
inline DiscoveredDevice snapmaker() {
  return device(PrinterType::snapmaker, "192.168.1.55", "snapmaker-192.168.1.55", std::nullopt, std::nullopt,
                QStringLiteral("u1"));
}
}  // namespace found

// The questions the wizard asked; each answers `answer` at once, or stays pending
// (in `pending`) while `answer` is none.
struct Questions {
  std::optional<bool> answer = false;
  QList<Question> asked;
  std::deque<std::shared_ptr<FakeCall>> pending;

  AddPrinterWizardModel::Asker asker() {
    return [this](Question q) -> QCoro::Task<bool> {
      asked << q;
      if (answer) co_return *answer;
      auto call = std::make_shared<FakeCall>(q.title, QStringList{});
      pending.push_back(call);
      co_return co_await FakeCall::outcome<bool>(call);
    };
  }
  ~Questions() {
    for (const auto& call : pending) call->fail(QStringLiteral("test over"));
  }
};

// The model on a fake manager whose remembered-credential lookups answer `saved` at
// once; every other operation waits for the test.
struct WizardFixture {
  FakeBridgeManager manager;
  Questions questions;
  std::optional<SavedLanCredential> saved;
  std::unique_ptr<AddPrinterWizardModel> model;
  int closes = 0;
  QStringList notices;

  WizardFixture() {
    manager.onCall = [this](FakeCall& call) {
      if (call.operation == QStringLiteral("savedLanCredentialFor")) call.complete(std::any(saved));
    };
    model = std::make_unique<AddPrinterWizardModel>(manager);
    model->setAsker(questions.asker());
    QObject::connect(model.get(), &AddPrinterWizardModel::closeRequested, [this] { ++closes; });
    QObject::connect(model.get(), &AddPrinterWizardModel::notice, [this](const QString& t) { notices << t; });
  }
  ~WizardFixture() { model.reset(); }

  AddPrinterWizardModel& m() { return *model; }

  void list(QList<DiscoveredDevice> devices) {
    manager.discoveredDevices = std::move(devices);
    manager.notify();
  }
  // Lists `d`, chooses its brand and selects it.
  void pick(PrinterType brand, const DiscoveredDevice& d) {
    manager.discoveredDevices << d;
    manager.notify();
    model->selectBrand(brand);
    model->applyDeviceSelection(d.deviceKey());
    settle();
  }
  // Lets detached work (lookups, offers) run to its next wait.
  static void settle() { spin(std::chrono::milliseconds(5)); }

  FakeCall* last(const char* operation) { return manager.last(QString::fromLatin1(operation)); }
  // Completes the latest pending `operation` with `value` and lets the wizard go on.
  void complete(const char* operation, std::any value = {}) {
    FakeCall* call = last(operation);
    ASSERT_NE(call, nullptr) << operation;
    call->complete(std::move(value));
    settle();
  }
  void fail(const char* operation, std::exception_ptr error) {
    FakeCall* call = last(operation);
    ASSERT_NE(call, nullptr) << operation;
    call->failWith(std::move(error));
    settle();
  }
  int count(const char* operation) const { return manager.callsTo(QString::fromLatin1(operation)).size(); }
};

// Room left below the current step's lowest control in the wizard's scrolling column:
// negative when the step is cut off.
inline int roomBelowStep(const AddPrinterDialog* dialog) {
  auto* scroll = dialog ? dialog->findChild<QScrollArea*>("wizardScroll") : nullptr;
  QWidget* page = nullptr;
  for (const char* name : {"brandPage", "findPage", "credentialPage", "confirmPage"}) {
    auto* w = dialog ? dialog->findChild<QWidget*>(name) : nullptr;
    if (w && w->isVisibleTo(dialog)) page = w;
  }
  if (!scroll || !page) return -10000;
  int bottom = 0;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(dialog) || w->height() == 0) continue;
    bottom = std::max(bottom, w->mapTo(scroll->widget(), QPoint(0, w->height())).y());
  }
  return scroll->viewport()->height() - bottom;
}
