#pragma once

class QAbstractButton;
class QWidget;

// What a screen reader is told about controls whose look says more than their Qt
// class: a checkable button is announced as a check box unless it says otherwise.
namespace accessible_roles {

// A page entry of a page list (the sidebar): a page tab, selected while checked.
void markPageTab(QAbstractButton* button);
// The list that holds page tabs.
void markPageTabList(QWidget* widget);
// A button that opens and closes a section below it: a button, expanded while checked.
void markDisclosure(QAbstractButton* button);
// A checkable button whose name says what a press does ("Show access code" / "Hide
// access code"): a plain push button.
void markPushButton(QAbstractButton* button);

}  // namespace accessible_roles
