#include "ui/widgets/accessible_roles.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>

namespace {

// The property that marks a widget, and what it is marked as.
const char* const markProperty = "ventrixAccessibleRole";
enum class Mark { pageTab = 1, pageTabList, disclosure, pushButton };

QAccessible::Role roleOf(Mark mark) {
  switch (mark) {
    case Mark::pageTab:
      return QAccessible::PageTab;
    case Mark::pageTabList:
      return QAccessible::PageTabList;
    case Mark::disclosure:
    case Mark::pushButton:
      return QAccessible::Button;
  }
  return QAccessible::Client;
}

class MarkedWidget : public QAccessibleWidget {
 public:
  MarkedWidget(QWidget* widget, Mark mark) : QAccessibleWidget(widget, roleOf(mark)), _mark(mark) {}

  QString text(QAccessible::Text t) const override {
    QString text = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && text.isEmpty()) {
      if (const QAbstractButton* b = button()) {
        // "&&" is a literal "&"; a single one marks the shortcut letter.
        text = b->text().replace(QStringLiteral("&&"), QStringLiteral("\u0001")).remove(QLatin1Char('&'));
        text.replace(QChar(1), QLatin1Char('&'));
      }
    }
    return text;
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const QAbstractButton* b = button();
    if (!b) return s;
    const bool on = b->isChecked();
    switch (_mark) {
      case Mark::pageTab:
        s.selectable = true;
        s.selected = on;
        break;
      case Mark::disclosure:
        s.expandable = true;
        s.expanded = on;
        s.collapsed = !on;
        break;
      case Mark::pushButton:
        s.pressed = b->isDown();
        break;
      case Mark::pageTabList:
        break;
    }
    return s;
  }

  QStringList actionNames() const override {
    QStringList names;
    if (button() && widget()->isEnabled()) names << pressAction();
    return names + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (name == pressAction()) {
      if (QAbstractButton* b = button(); b && b->isEnabled()) b->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }

  Mark _mark;
};

QAccessibleInterface* markedWidgetFactory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  const QVariant mark = object->property(markProperty);
  if (!mark.isValid()) return nullptr;
  return new MarkedWidget(static_cast<QWidget*>(object), static_cast<Mark>(mark.toInt()));
}

void mark(QWidget* widget, Mark kind) {
  static const bool installed = [] {
    QAccessible::installFactory(markedWidgetFactory);
    return true;
  }();
  (void)installed;
  widget->setProperty(markProperty, static_cast<int>(kind));
  // Setting a name or text may already have made (and cached) the plain interface:
  // drop it, so the next query makes the marked one.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
      made && !dynamic_cast<MarkedWidget*>(made)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
  auto* button = qobject_cast<QAbstractButton*>(widget);
  if (!button || (kind != Mark::pageTab && kind != Mark::disclosure)) return;
  // Qt tells a checked change of a button; these are read as selected or expanded.
  QObject::connect(button, &QAbstractButton::toggled, button, [button, kind] {
    QAccessible::State changed;
    if (kind == Mark::pageTab) {
      changed.selected = true;
    } else {
      changed.expanded = true;
      changed.collapsed = true;
    }
    QAccessibleStateChangeEvent event(button, changed);
    QAccessible::updateAccessibility(&event);
  });
}

}  // namespace

namespace accessible_roles {

void markPageTab(QAbstractButton* button) { mark(button, Mark::pageTab); }
void markPageTabList(QWidget* widget) { mark(widget, Mark::pageTabList); }
void markDisclosure(QAbstractButton* button) { mark(button, Mark::disclosure); }
void markPushButton(QAbstractButton* button) { mark(button, Mark::pushButton); }

}  // namespace accessible_roles
