#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/fake_manager.h"
#include "support/test_support.h"
#include "ui/theme.h"
#include "ui/widgets/modal_sheet.h"
#include "ui/printers/printer_table.h"

inline PrinterConfig makePrinter(const QString& id, const QString& lanSerial, PrinterType type = PrinterType::bambu) {
  PrinterConfig config;
  config.id = id;
  config.type = type;
  config.lanSerial = lanSerial;
  config.ipAddress = QStringLiteral("192.168.1.") + QString::number(40 + lanSerial.size());
  return config;
}

inline PrinterRuntimeState onLan(bool online = false) {
  PrinterRuntimeState state;
  state.lanConnected = true;
  state.cloudConnected = online;
  state.connection = online ? BridgeConnectionState::online : BridgeConnectionState::lanOnly;
  return state;
}

// A printer table alone in a shown 1100x720 window.
struct TableWindow {
  FakeBridgeManager manager;
  QWidget window;
  QPointer<PrinterTable> table;

  TableWindow() { AppTheme::apply(*qApp); }

  void show() {
    window.resize(1100, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(24, 24, 24, 24);
    table = new PrinterTable(manager, &window);
    layout->addWidget(table);
    window.show();
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
  }

  // The control named `objectName` in the row of printer `id`.
  template <typename T = QAbstractButton>
  T* in(const QString& id, const QString& objectName) const {
    QWidget* row = table ? table->rowWidget(id) : nullptr;
    return row ? row->findChild<T*>(objectName) : nullptr;
  }

  ModalSheet* sheet() const { return ModalSheet::topIn(&window); }
  QString sheetTitle() const {
    ModalSheet* top = sheet();
    QLabel* title = top ? top->content()->findChild<QLabel*>(QStringLiteral("dialogTitle")) : nullptr;
    return title ? title->text() : QString();
  }
  template <typename T = QAbstractButton>
  T* inSheet(const QString& objectName) const {
    ModalSheet* top = sheet();
    return top ? top->content()->findChild<T*>(objectName) : nullptr;
  }
};

// Clicks through the window system, as a person would (a disabled control ignores it).
inline void click(QWidget* widget) {
  ASSERT_NE(widget, nullptr);
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// A click on the dimmed area beside a sheet's card.
inline void clickBarrier(ModalSheet* sheet) {
  ASSERT_NE(sheet, nullptr);
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
}

// Every visible control that takes the focus has a name a screen reader can say.
inline void expectAccessibleNames(QWidget* root, const char* where) {
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root) || widget->focusPolicy() == Qt::NoFocus) continue;
    if (qobject_cast<QLabel*>(widget)) continue;
    const auto* button = qobject_cast<QAbstractButton*>(widget);
    const QString name = !widget->accessibleName().isEmpty() ? widget->accessibleName()
                         : button                             ? button->text()
                                                              : QString();
    EXPECT_FALSE(name.trimmed().isEmpty())
        << where << ": " << widget->metaObject()->className() << " " << widget->objectName().toStdString();
  }
}
