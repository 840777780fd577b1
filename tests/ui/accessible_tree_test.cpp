// What a screen reader meets on every page and dialog of the window: each control with
// its true role, a name, and the state that tells what it does (selected page, chosen
// printer, open section), read from the accessible tree as assistive technology reads it.

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/shell/app_shell.h"
#include "ui/printers/printers_page.h"
#include "ui/theme.h"
#include "ui/wizard/add_printer_dialog.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/printers/printer_table.h"

// A named namespace: the files of this folder compile together.
namespace accessible_tree {

using Role = QAccessible::Role;

struct Node {
  Role role;
  QString name;
  QAccessible::State state;
};

// The name a screen reader announces. A combo box's own name on Linux is its value;
// its label comes through the labelled-by relation.
QString announcedName(QAccessibleInterface* iface) {
  if (iface->role() == QAccessible::ComboBox) {
    for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
      const QString text = label->text(QAccessible::Name);
      if (!text.isEmpty()) return text;
    }
  }
  return iface->text(QAccessible::Name);
}

void collect(QAccessibleInterface* iface, QList<Node>& out) {
  if (!iface || !iface->isValid() || iface->state().invisible) return;
  out << Node{iface->role(), announcedName(iface), iface->state()};
  if (iface->role() == QAccessible::ComboBox) return;  // its item list, closed
  for (int i = 0; i < iface->childCount(); ++i) collect(iface->child(i), out);
}

QList<Node> treeOf(QWidget* root) {
  QList<Node> nodes;
  collect(QAccessible::queryAccessibleInterface(root), nodes);
  return nodes;
}

QString roleName(Role role) {
  switch (role) {
    case QAccessible::Button: return QStringLiteral("button");
    case QAccessible::CheckBox: return QStringLiteral("check box");
    case QAccessible::RadioButton: return QStringLiteral("radio button");
    case QAccessible::PageTab: return QStringLiteral("page tab");
    case QAccessible::PageTabList: return QStringLiteral("page tab list");
    case QAccessible::ComboBox: return QStringLiteral("combo box");
    case QAccessible::EditableText: return QStringLiteral("text");
    case QAccessible::StaticText: return QStringLiteral("label");
    default: return QStringLiteral("role %1").arg(int(role), 0, 16);
  }
}

QString dump(const QList<Node>& nodes) {
  QStringList lines;
  for (const Node& n : nodes) {
    QStringList flags;
    if (n.state.checked) flags << QStringLiteral("checked");
    if (n.state.selected) flags << QStringLiteral("selected");
    if (n.state.expanded) flags << QStringLiteral("expanded");
    if (n.state.collapsed) flags << QStringLiteral("collapsed");
    if (n.state.disabled) flags << QStringLiteral("disabled");
    lines << roleName(n.role) + QStringLiteral(" '") + n.name + QStringLiteral("' ") + flags.join(u' ');
  }
  return lines.join(u'\n');
}

// Roles a user acts on: each needs a name.
bool interactive(Role role) {
  return role == QAccessible::Button || role == QAccessible::CheckBox || role == QAccessible::RadioButton ||
         role == QAccessible::PageTab || role == QAccessible::ComboBox || role == QAccessible::EditableText ||
         role == QAccessible::ButtonMenu || role == QAccessible::Slider || role == QAccessible::SpinBox;
}

// A flag of the state by its name, for the table below.
bool flag(const QAccessible::State& s, const QString& name) {
  if (name == u"checked") return s.checked;
  if (name == u"checkable") return s.checkable;
  if (name == u"selected") return s.selected;
  if (name == u"selectable") return s.selectable;
  if (name == u"expanded") return s.expanded;
  if (name == u"collapsed") return s.collapsed;
  if (name == u"expandable") return s.expandable;
  if (name == u"disabled") return s.disabled;
  ADD_FAILURE() << "unknown flag " << name.toStdString();
  return false;
}

PrinterConfig printer(const QString& id, PrinterType type, const QString& lanSerial, const QString& ip,
                      std::optional<QString> model, std::optional<QString> cloudSerial) {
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

// The window with the application's pages, an account and printers whose rows show
// every chip.
struct Window {
  FakeBridgeManager manager;
  ScriptedFdWatchdog watchdog;
  FakeUrlOpener opener;
  QWidget window;
  AppShell* shell = nullptr;

  Window() {
    AppTheme::apply(*qApp);
    manager.storedCredentials = {QStringLiteral("maker@example.org"), QStringLiteral("482913")};
    manager.isCloudConnected = true;
    manager.statusSummary = QStringLiteral("Connected to Halcy Cloud (cloud.halcy.example).");
    manager.printerList = {
        printer("a", PrinterType::bambu, "01S00C123400001", "192.168.1.40", "Bambu X1C", "HC-2F81K"),
        printer("b", PrinterType::elegoo, "E1A2B3C40000000000", "192.168.1.42", "Elegoo Centauri Carbon 2",
                std::nullopt),
        printer("c", PrinterType::prusa, "CZPX1234X004XK56789", "192.168.1.43", "Prusa MK4", "HC-91MZP"),
        printer("d", PrinterType::qidi, "qidi-q1-8821", "192.168.1.44", std::nullopt, std::nullopt),
    };
    manager.printerList[1].elegooProtocol = ElegooProtocol::cc2;
    PrinterRuntimeState online;
    online.lanConnected = online.cloudConnected = true;
    online.connection = BridgeConnectionState::online;
    online.developerMode = false;
    online.cameraHealth = CameraHealth{CameraIssueKind::liveviewOff, QStringLiteral("LiveView is off"), {}, {}};
    manager.runtime["a"] = online;
    PrinterRuntimeState rejected;
    rejected.lanConnected = true;
    rejected.accessCodeRejected = true;
    manager.runtime["b"] = rejected;
    PrinterRuntimeState elsewhere;
    elsewhere.lanConnected = true;
    elsewhere.cloudKeyRejected = true;
    elsewhere.cloudError = QStringLiteral("Registered to another computer");
    manager.runtime["c"] = elsewhere;
    manager.searchStatus["d"] = PrinterSearchStatus::notFound;

    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new AppShell(AppContext{&manager, &watchdog.watchdog, nullptr}, ShellPages::standard(), &window);
    layout->addWidget(shell);
    window.show();
    QApplication::setActiveWindow(&window);
    settle();
  }

  static void settle() { spin(std::chrono::milliseconds(30)); }

  QWidget* sheet() const {
    ModalSheet* top = ModalSheet::topIn(&window);
    return top ? top->content() : nullptr;
  }
  void closeSheets() {
    while (ModalSheet* top = ModalSheet::topIn(&window)) {
      top->done(ModalSheet::dismissed);
      settle();
    }
  }
  void clickInRow(const QString& id, const char* control) {
    auto* page = qobject_cast<PrintersPage*>(shell->page());
    ASSERT_TRUE(page && page->table());
    ASSERT_TRUE(waitUntil([&] { return page->table()->rowWidget(id) != nullptr; }));
    auto* target = page->table()->rowWidget(id)->findChild<QAbstractButton*>(QString::fromLatin1(control));
    ASSERT_NE(target, nullptr) << control;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    settle();
  }
  AddPrinterDialog* wizard() const {
    QWidget* content = sheet();
    if (auto* dialog = qobject_cast<AddPrinterDialog*>(content)) return dialog;
    return content ? content->findChild<AddPrinterDialog*>() : nullptr;
  }
};

DiscoveredDevice found(PrinterType brand, const QString& ip, const QString& serial, std::optional<QString> model,
                       const QString& name = {}) {
  DiscoveredDevice d;
  d.brand = brand;
  d.ip = ip;
  d.serial = serial;
  d.model = std::move(model);
  d.name = name;
  return d;
}

void checkEverySurface() {
  Window w;
  // What to bring up on the window, and which root to read.
  struct Surface {
    const char* name;
    std::function<QWidget*()> show;
  };
  const DiscoveredDevice p1s = found(PrinterType::bambu, "192.168.1.70", "01P00A456700070", QStringLiteral("C12"));
  const DiscoveredDevice qidi =
      found(PrinterType::qidi, "192.168.1.71", "qd8877", std::nullopt, QStringLiteral("qidi-plus4-3a1f"));
  const auto wizardAt = [&](PrinterType brand, const DiscoveredDevice& d, int nexts) {
    w.closeSheets();
    w.manager.discoveredDevices = {d};
    w.shell->openAddPrinter();
    w.settle();
    if (!w.wizard()) return static_cast<QWidget*>(nullptr);
    AddPrinterWizardModel* m = w.wizard()->model();
    m->selectBrand(brand);
    m->applyDeviceSelection(d.deviceKey(), false);
    m->setCredential(QStringLiteral("12345678"));
    for (int i = 0; i < nexts; ++i) m->next();
    w.settle();
    return w.sheet();
  };
  const std::vector<Surface> surfaces = {
      {"printers page", [&] { w.shell->select(1); w.settle(); return &w.window; }},
      {"credentials page", [&] { w.shell->select(0); w.settle(); return &w.window; }},
      {"tools page", [&] { w.shell->select(2); w.settle(); return &w.window; }},
      {"about page", [&] { w.shell->select(3); w.settle(); return &w.window; }},
      {"about page, one answer open",
       [&] {
         QAbstractButton* first = nullptr;
         for (auto* b : w.window.findChildren<QAbstractButton*>()) {
           if (b->accessibleName() == u"How do I connect a Bambu Lab printer?") first = b;
         }
         if (first) QTest::mouseClick(first, Qt::LeftButton);
         w.settle();
         return &w.window;
       }},
      {"wizard brands", [&] { w.shell->select(1); w.shell->openAddPrinter(); w.settle(); return w.sheet(); }},
      {"wizard find", [&] { return wizardAt(PrinterType::bambu, p1s, 0); }},
      {"wizard find, help open",
       [&] {
         if (auto* help = w.sheet()->findChild<QAbstractButton*>(QStringLiteral("setupHelpToggle"))) help->click();
         w.settle();
         return w.sheet();
       }},
      {"wizard access code", [&] { return wizardAt(PrinterType::bambu, p1s, 1); }},
      {"wizard model", [&] { return wizardAt(PrinterType::bambu, p1s, 2); }},
      {"wizard klipper model", [&] { return wizardAt(PrinterType::qidi, qidi, 1); }},
      {"access code dialog", [&] { w.closeSheets(); w.clickInRow("b", "accessCodeChip"); return w.sheet(); }},
      {"find printer dialog", [&] { w.closeSheets(); w.clickInRow("d", "findPrinterChip"); return w.sheet(); }},
      {"model picker", [&] { w.closeSheets(); w.clickInRow("a", "modelCell"); return w.sheet(); }},
      {"unbind dialog", [&] { w.closeSheets(); w.clickInRow("a", "unbindButton"); return w.sheet(); }},
      {"re-register dialog", [&] { w.closeSheets(); w.clickInRow("c", "reregisterChip"); return w.sheet(); }},
      {"camera dialog", [&] { w.closeSheets(); w.clickInRow("a", "cameraIssueButton"); return w.sheet(); }},
      {"developer mode dialog", [&] { w.closeSheets(); w.clickInRow("a", "devModeChip"); return w.sheet(); }},
  };

  // Controls that must be found on a surface: role, announced name, and the state
  // flags that must hold ("!" for must not).
  struct Expected {
    const char* surface;
    Role role;
    QString name;
    QStringList flags;
  };
  const Expected expected[] = {
      {"printers page", QAccessible::PageTabList, "Pages", {}},
      {"printers page", QAccessible::PageTab, "Printers", {"selectable", "selected", "!checked"}},
      {"printers page", QAccessible::PageTab, "Credentials", {"selectable", "!selected"}},
      {"printers page", QAccessible::PageTab, "Tools", {"!selected"}},
      {"printers page", QAccessible::PageTab, "About / FAQ", {"!selected"}},
      {"printers page", QAccessible::Button, "Add Printer", {}},
      {"printers page", QAccessible::Button, "Unbind HC-2F81K from Halcy Cloud", {}},
      {"credentials page", QAccessible::PageTab, "Credentials", {"selected"}},
      {"credentials page", QAccessible::PageTab, "Printers", {"!selected"}},
      {"credentials page", QAccessible::EditableText, "Email", {}},
      {"credentials page", QAccessible::EditableText, "PIN", {}},
      {"tools page", QAccessible::PageTab, "Tools", {"selected"}},
      {"tools page", QAccessible::CheckBox, "Launch at login", {"checkable"}},
      {"about page", QAccessible::PageTab, "About / FAQ", {"selected"}},
      {"about page", QAccessible::Button, "How do I connect a Bambu Lab printer?",
       {"expandable", "collapsed", "!expanded", "!checkable"}},
      {"about page, one answer open", QAccessible::Button, "How do I connect a Bambu Lab printer?",
       {"expanded", "!collapsed"}},
      {"wizard brands", QAccessible::Button, "Bambu Lab", {}},
      {"wizard brands", QAccessible::Button, "Snapmaker", {}},
      {"wizard brands", QAccessible::Button, "Cancel", {}},
      {"wizard find", QAccessible::Button, "How to setup a Bambu printer for Bridge Use",
       {"expandable", "collapsed", "!checkable"}},
      {"wizard find", QAccessible::RadioButton, "Bambu P1S, 192.168.1.70 \u2022 01P00A456700070",
       {"checkable", "checked"}},
      {"wizard find", QAccessible::EditableText, "Printer IP address", {}},
      {"wizard find", QAccessible::Button, "Scan Network", {}},
      {"wizard find", QAccessible::Button, "Check IP", {}},
      {"wizard find, help open", QAccessible::Button, "How to setup a Bambu printer for Bridge Use",
       {"expanded", "!collapsed"}},
      {"wizard find, help open", QAccessible::Button, "Full setup guide", {}},
      {"wizard access code", QAccessible::EditableText, "Bambu LAN Access Code", {}},
      {"wizard access code", QAccessible::Button, "Show credential", {}},
      {"wizard model", QAccessible::ComboBox, "Printer model", {}},
      {"wizard model", QAccessible::Button, "Register Printer", {}},
      {"wizard klipper model", QAccessible::ComboBox, "Printer model", {}},
      {"wizard klipper model", QAccessible::EditableText, "Moonraker API key (only if required)", {}},
      {"access code dialog", QAccessible::EditableText, "Access code", {}},
      {"access code dialog", QAccessible::Button, "Show access code", {"!checkable"}},
      {"find printer dialog", QAccessible::EditableText, "Printer IP address", {}},
      {"model picker", QAccessible::ComboBox, "Halcy Cloud model", {}},
      {"unbind dialog", QAccessible::Button, "Unbind", {}},
      {"re-register dialog", QAccessible::Button, "Re-register here", {}},
      {"camera dialog", QAccessible::Button, "Copy IP", {}},
      {"developer mode dialog", QAccessible::Button, "OK", {}},
  };
  // Real on/off switches; no other control is a check box.
  const QStringList checkBoxes = {QStringLiteral("Launch at login")};

  for (const Surface& surface : surfaces) {
    SCOPED_TRACE(surface.name);
    QWidget* root = surface.show();
    ASSERT_NE(root, nullptr);
    const QList<Node> nodes = treeOf(root);
    const std::string tree = dump(nodes).toStdString();
    for (const Node& n : nodes) {
      if (interactive(n.role)) { EXPECT_FALSE(n.name.trimmed().isEmpty()) << "unnamed " << roleName(n.role).toStdString() << "\n" << tree; }
      if (n.role == QAccessible::CheckBox) { EXPECT_TRUE(checkBoxes.contains(n.name)) << n.name.toStdString(); }
    }
    for (const Expected& e : expected) {
      if (QLatin1String(e.surface) != QLatin1String(surface.name)) continue;
      const Node* match = nullptr;
      for (const Node& n : nodes) {
        if (n.role == e.role && n.name == e.name) match = &n;
      }
      ASSERT_NE(match, nullptr) << "no " << roleName(e.role).toStdString() << " '" << e.name.toStdString() << "'\n"
                                << tree;
      for (QString f : e.flags) {
        const bool want = !f.startsWith(u'!');
        if (!want) f.remove(0, 1);
        EXPECT_EQ(flag(match->state, f), want) << e.name.toStdString() << " " << f.toStdString();
      }
    }
  }
  w.closeSheets();
}

}  // namespace accessible_tree

TEST(AccessibleTree, EveryControlHasItsRoleANameAndItsState) { accessible_tree::checkEverySurface(); }
